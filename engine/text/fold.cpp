#include "engine/text/fold.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>

#include "engine/base/utf8.hpp"

namespace ombix {

namespace {

struct Decomposition {
    char16_t cp, first, second;
};
struct LowerCase {
    char32_t cp, lower;
};

#include "engine/text/fold_tables.inc"

constexpr uint64_t kOnes = 0x0101010101010101ull;
constexpr uint64_t kHigh = 0x8080808080808080ull;

uint64_t load8(const char* p) {
    uint64_t w;
    std::memcpy(&w, p, 8);
    return w;
}

// High bit of every byte of w that is 'A' to 'Z' (w must be ASCII, so the
// sums never carry between bytes).
uint64_t upper_mask(uint64_t w) {
    uint64_t ge_a = w + kOnes * (0x80 - 'A');
    uint64_t gt_z = w + kOnes * (0x80 - 'Z' - 1);
    return ge_a & ~gt_z & kHigh;
}

bool is_ascii(std::string_view s) {
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8)
        if (load8(s.data() + i) & kHigh) return false;
    for (; i < s.size(); ++i)
        if (static_cast<uint8_t>(s[i]) >= 0x80) return false;
    return true;
}

bool has_upper_ascii(std::string_view s) {
    size_t i = 0;
    for (; i + 8 <= s.size(); i += 8)
        if (upper_mask(load8(s.data() + i))) return true;
    for (; i < s.size(); ++i)
        if (s[i] >= 'A' && s[i] <= 'Z') return true;
    return false;
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    char* p = out.data();
    size_t i = 0;
    for (; i + 8 <= out.size(); i += 8) {
        uint64_t w = load8(p + i);
        w |= upper_mask(w) >> 2;  // 0x80 >> 2 is the case bit 0x20
        std::memcpy(p + i, &w, 8);
    }
    for (; i < out.size(); ++i)
        if (p[i] >= 'A' && p[i] <= 'Z') p[i] = static_cast<char>(p[i] + 32);
    return out;
}

template <class Table>
auto find_in(const Table& table, char32_t c) -> const typename Table::value_type* {
    auto it = std::lower_bound(table.begin(), table.end(), c,
                               [](const auto& e, char32_t v) { return static_cast<char32_t>(e.cp) < v; });
    return (it != table.end() && static_cast<char32_t>(it->cp) == c) ? &*it : nullptr;
}

}  // namespace

namespace fold {

void push_folded_char(char32_t c, std::string& out) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
        return;
    }
    if (c >= 0xAC00 && c <= 0xD7A3) {
        char32_t s = c - 0xAC00;
        utf8::append(out, 0x1100 + s / 588);
        utf8::append(out, 0x1161 + (s % 588) / 28);
        if (s % 28 != 0) utf8::append(out, 0x11A7 + s % 28);
        return;
    }
    if (c <= 0xFFFF) {
        if (const Decomposition* d = find_in(kDecompositions, c)) {
            push_folded_char(d->first, out);
            if (d->second != 0) push_folded_char(d->second, out);
            return;
        }
    }
    if (c <= 0xBF) {
        utf8::append(out, c);
        return;
    }
    if (c <= 0xFF) {
        // Capitals left over after decomposition: Æ Ð Ø Þ.
        utf8::append(out, c <= 0xDE && c != 0xD7 ? c + 32 : c);
        return;
    }
    const LowerCase* l = find_in(kLowerCase, c);
    utf8::append(out, l ? l->lower : c);
}

FoldKey key(std::string_view name) {
    if (is_ascii(name)) {
        if (!has_upper_ascii(name)) return FoldKey(name);
        return FoldKey(lower_ascii(name));
    }
    std::string out;
    out.reserve(name.size() + 8);
    for (size_t i = 0; i < name.size();) {
        utf8::Decoded d = utf8::next(name, i);
        if (d.cp == utf8::kInvalid)
            out.push_back(name[i]);  // kept as is, so distinct bytes stay distinct
        else
            push_folded_char(d.cp, out);
        i += d.len;
    }
    return FoldKey(std::move(out));
}

}  // namespace fold
}  // namespace ombix
