// Kind collisions, per-name archive order and the path hashes they use.
#include <bit>
#include <cstring>
#include <random>

#include "engine/text/fold.hpp"
#include "engine/io/fsx.hpp"
#include "engine/catalog/names.hpp"
#include "engine/extract/output.hpp"
#include "engine/base/utf8.hpp"

namespace ombix {

namespace output {

namespace {

// The four state words of SipHash. Each line of round() uses results of the one before, so the
// order of the steps is part of the hash.
struct Sip {
    uint64_t v0, v1, v2, v3;
    void round() {
        v0 += v1, v1 = std::rotl(v1, 13), v1 ^= v0, v0 = std::rotl(v0, 32);
        v2 += v3, v3 = std::rotl(v3, 16), v3 ^= v2;
        v0 += v3, v3 = std::rotl(v3, 21), v3 ^= v0;
        v2 += v1, v1 = std::rotl(v1, 17), v1 ^= v2, v2 = std::rotl(v2, 32);
    }
};

// Reads up to 8 bytes, lowest first, with the same result on any byte order; n = 0 gives 0. The
// inner cast stops a char of 0x80 or more from sign-extending over the higher bytes.
uint64_t load_le(const char* p, size_t n) {
    uint64_t w = 0;
    for (size_t i = 0; i < n; ++i) w |= static_cast<uint64_t>(static_cast<uint8_t>(p[i])) << (8 * i);
    return w;
}

}  // namespace

// SipHash with one round per 8-byte word and three at the end. The result depends on both keys, so
// values made under different keys cannot be compared.
uint64_t keyed_hash(uint64_t k0, uint64_t k1, std::string_view bytes) {
    Sip s{k0 ^ 0x736f6d6570736575ull, k1 ^ 0x646f72616e646f6dull, k0 ^ 0x6c7967656e657261ull,
          k1 ^ 0x7465646279746573ull};
    const size_t n = bytes.size();
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t m = load_le(bytes.data() + i, 8);
        s.v3 ^= m;
        s.round();
        s.v0 ^= m;
    }
    // At most 7 bytes remain, so they never reach the top byte, which holds the length modulo 256.
    // For 11 bytes, the loop takes 8, three fill bits 0 to 23, and 11 goes into the top byte.
    uint64_t last = (static_cast<uint64_t>(n) << 56) | load_le(bytes.data() + i, n - i);
    s.v3 ^= last;
    s.round();
    s.v0 ^= last;
    s.v2 ^= 0xff;
    s.round(), s.round(), s.round();
    return s.v0 ^ s.v1 ^ s.v2 ^ s.v3;
}

void random_keys(uint64_t& k0, uint64_t& k1) {
    static std::mutex lock;
    // Seeded once per process, on the first call. The generator changes its state with each draw,
    // so the lock must cover both draws.
    static std::mt19937_64 gen{[] {
        std::random_device rd;
        std::seed_seq seq{rd(), rd(), rd(), rd()};
        return std::mt19937_64(seq);
    }()};
    std::lock_guard g(lock);
    k0 = gen();
    k1 = gen();
}

std::vector<std::string_view> path_components(std::string_view path) {
    std::vector<std::string_view> out;
    names::each_component(path, [&](std::string_view c) {
        // Drops ".." without resolving it: "a/../b" gives a and b, not b alone. The views point
        // into path, which add_folder relies on.
        if (!c.empty() && c != "." && c != "..") out.push_back(c);
        return true;
    });
    return out;
}

namespace {

constexpr uint64_t mix(uint64_t h, uint64_t b) { return (std::rotl(h, 5) ^ b) * 0x517CC1B727220A95ull; }

bool in(char32_t c, char32_t lo, char32_t hi) { return c >= lo && c <= hi; }

bool combining(char32_t c) {
    return in(c, 0x300, 0x36F) || in(c, 0x483, 0x489) || in(c, 0x591, 0x5C7) || in(c, 0x610, 0x61A) ||
           in(c, 0x64B, 0x65F) || in(c, 0x900, 0x903) || in(c, 0x93A, 0x94F) || in(c, 0x1160, 0x11FF) ||
           in(c, 0x1AB0, 0x1AFF) || in(c, 0x1DC0, 0x1DFF) || in(c, 0x20D0, 0x20FF) || in(c, 0x3099, 0x309A) ||
           in(c, 0xFE20, 0xFE2F);
}

// Characters that may also be spelled as a base plus a combining mark. Whole ranges are taken, so
// some members have no such spelling; that only adds hash collisions.
bool composable(char32_t c) {
    if (in(c, 0xC0, 0x24F) || in(c, 0x370, 0x3FF) || in(c, 0x4C1, 0x4FF) || in(c, 0x1100, 0x115F) ||
        in(c, 0x1E00, 0x1FFF) || in(c, 0x3040, 0x30FF) || in(c, 0xAC00, 0xD7A3))
        return true;
    switch (c) {
    case 0x400: case 0x401: case 0x403: case 0x407: case 0x40C: case 0x40D: case 0x40E: case 0x419:
    case 0x439: case 0x450: case 0x451: case 0x453: case 0x457: case 0x45C: case 0x45D: case 0x45E:
    case 0x476: case 0x477:
        return true;
    default: return false;
    }
}

char32_t coarse_fold(char32_t c) {
    if (c >= 'A' && c <= 'Z') return c + 32;
    // Any composed letter becomes the same placeholder that fold_hashes gives a base followed by a
    // mark. Different accented letters therefore share a hash, and equal hashes do not prove equal
    // names.
    if (composable(c)) return 0xFFFD;
    if (c < 0x100) return c;
    // First character of the lower-case form.
    std::string tmp;
    fold::push_folded_char(c, tmp);
    if (tmp.empty()) return c;
    utf8::Decoded d = utf8::next(tmp, 0);
    return d.cp == utf8::kInvalid ? c : d.cp;
}

// Always four mixing steps per character: two low bytes, the remaining high bits and a zero.
uint64_t emit(uint64_t h, char32_t v) {
    h = mix(h, v & 0xFF);
    h = mix(h, (v >> 8) & 0xFF);
    h = mix(h, v >> 16);
    return mix(h, 0);
}

}  // namespace

uint64_t fold_hash(std::string_view path) { return fold_hashes(path).path; }

FoldHashes fold_hashes(std::string_view path) {
    uint64_t h = 0, folder = 0;
    for (std::string_view comp : path_components(path)) {
        // Saves the hash as it stood before this component, so after the loop it covers the
        // parent. For "a/b/c" it equals the path hash of "a/b"; for a single component it is 0.
        folder = h;
        bool ascii = true;
        for (char ch : comp)
            if (static_cast<uint8_t>(ch) >= 0x80) ascii = false;
        if (ascii) {
            for (char ch : comp) {
                uint8_t b = static_cast<uint8_t>(ch);
                h = mix(h, b >= 'A' && b <= 'Z' ? b + 32 : b);
            }
        } else {
            // A character is held back until the next one is known, because a following mark turns
            // it into the placeholder. "e" plus U+0301 and the single U+00E9 both emit one 0xFFFD,
            // and further marks add nothing.
            std::optional<char32_t> pending;
            for (size_t i = 0; i < comp.size();) {
                utf8::Decoded d = utf8::next(comp, i);
                i += d.len;
                // A byte that starts no character stands for itself.
                char32_t x = d.cp == utf8::kInvalid ? 0xDC00 + static_cast<uint8_t>(comp[i - 1]) : d.cp;
                if (d.cp != utf8::kInvalid && combining(x)) {
                    pending = 0xFFFD;
                    continue;
                }
                if (pending) h = emit(h, *pending);
                pending = d.cp == utf8::kInvalid ? x : coarse_fold(x);
            }
            if (pending) h = emit(h, *pending);
        }
        // Closes the component, so "ab/c" and "a/bc" feed different sequences into the hash.
        h = mix(h, 0x2F);
    }
    return {h, folder};
}

}  // namespace output

CollisionTables::CollisionTables(size_t lanes) : tickets(lanes, 0), done_counts(lanes, 0) {
    output::random_keys(key0_, key1_);
}

// Each prefix's hash keys the hash of the next component, so a path costs
// time linear in its length however deep it is. Prefixes longer than any
// path the file system takes are not registered: no item can exist there,
// and a hostile name would add tens of thousands of them.
uint64_t CollisionTables::prefix_hash(uint64_t previous, std::string_view component) const {
    return output::keyed_hash(previous, key1_, component);
}

// Registers each prefix of the path as a folder and returns a message at the first one known as a
// file. Prefixes registered before that stay. With a check, the callback decides what counts as a
// file; without one, file_hashes_ does.
std::optional<std::string_view> CollisionTables::add_folder(std::string_view path, const FileCheck* check) {
    static constexpr std::string_view kFileFirst = "a file with the name of its folder comes first in the archive";
    // Files of one folder often follow each other, so a repeated parent costs one comparison. The
    // name is stored only after a run without conflict, so a refused folder is tested again.
    if (path == last_folder_) return std::nullopt;
    uint64_t h = key0_;
    uint64_t bytes = 0;
    for (std::string_view comp : output::path_components(path)) {
        bytes += comp.size() + 1;
        if (bytes > fsx::kMaxPath) break;
        h = prefix_hash(h, comp);
        if (check) {
            // A folder met before was never a file: files of a folder's
            // name are refused.
            if (folder_hashes_.contains(h)) continue;
            // The path from its start through this component, as the archive spells it: "a/b" at
            // the second step of "a/b/c".
            const std::string_view spelled(path.data(), static_cast<size_t>(comp.data() + comp.size() - path.data()));
            if ((*check)(spelled, h)) return kFileFirst;
        } else if (file_hashes_.contains(h)) {
            return kFileFirst;
        }
        folder_hashes_.insert(h);
    }
    last_folder_ = path;
    return std::nullopt;
}

// Chains the hashes just as add_folder does, so a file and a folder of the same path get the same
// key. An empty or overlong path has no key, whereas add_folder keeps the prefixes that fit.
std::optional<uint64_t> CollisionTables::file_key(std::string_view path) const {
    auto comps = output::path_components(path);
    if (comps.empty()) return std::nullopt;
    uint64_t h = key0_;
    uint64_t bytes = 0;
    for (std::string_view c : comps) {
        bytes += c.size() + 1;
        if (bytes > fsx::kMaxPath) return std::nullopt;
        h = prefix_hash(h, c);
    }
    return h;
}

std::optional<std::string_view> CollisionTables::add_file(std::string_view path, const FileCheck* check) {
    size_t slash = path.rfind('/');
    std::string_view parent = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    // The parents are registered first, so a conflict higher up is reported before the file's own
    // name is looked at. A name without a slash has an empty parent, which registers nothing.
    if (auto m = add_folder(parent, check)) return m;
    const std::optional<uint64_t> h = file_key(path);
    if (!h) return std::nullopt;
    if (folder_hashes_.contains(*h)) return "a folder with this name comes first in the archive";
    // Only the mode without a check records files here. Meeting the same file name twice is no
    // conflict in this function.
    if (!check) file_hashes_.insert(*h);
    return std::nullopt;
}

void CollisionTables::note_unmade(std::string_view path) {
    if (const std::optional<uint64_t> h = file_key(path)) unmade_.insert(*h);
}

}  // namespace ombix
