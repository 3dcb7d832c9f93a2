/*
 * Orders and filters the nodes of an archive listing, handling them as indices. folder_rows copies
 * a folder's children and search scans the nodes after the root; both pass their indices to
 * sort_rows, which applies RowOrder in a stable sort. RowOrder compares folder state, then the
 * column, then the names through natural. Sorting and searching lower-case by the same rules, so
 * names that match without regard to case also sort together.
 */
#include "app/core/rows.hpp"

#include <algorithm>
#include <clocale>
#include <cwctype>

#include "engine/base/utf8.hpp"

namespace ombix::app::browse {

namespace {

bool digit(char c) { return c >= '0' && c <= '9'; }
char lower_ascii(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
bool ascii(std::string_view s) {
    for (char c : s)
        if (static_cast<unsigned char>(c) >= 0x80) return false;
    return true;
}

// The C library's Unicode case tables, independent of the process locale.
locale_t utf8_locale() {
    // Made once, on first use, and kept for the life of the process. It is null when the C library
    // cannot supply the locale; lower_char then leaves characters outside ASCII as they are, apart
    // from U+0130.
    static const locale_t loc = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
    return loc;
}

// The lower-case form of one character: at most three characters (only
// U+0130 needs two).
struct Lowered {
    char32_t c[3];
    int n;
};
Lowered lower_char(char32_t c) {
    if (c < 0x80) return {{static_cast<char32_t>(lower_ascii(static_cast<char>(c)))}, 1};
    // towlower_l returns a single character, so this two-character form (i and a combining dot
    // above) is written out by hand.
    if (c == 0x130) return {{U'i', 0x307}, 2};
    locale_t loc = utf8_locale();
    char32_t l = loc ? static_cast<char32_t>(towlower_l(static_cast<wint_t>(c), loc)) : c;
    return {{l}, 1};
}

std::string_view name_of(const ArchiveListing& l, uint32_t node) {
    return Tree::node_name(l.tree.nodes, l.table, node);
}

bool folder(const ArchiveListing& l, uint32_t node) { return l.tree.nodes[node].is_folder != 0; }

const Entry* entry_ptr(const ArchiveListing& l, uint32_t node) {
    uint32_t e = l.tree.nodes[node].entry;
    // A node can lack an entry of its own. Null tells stored_seconds that there is no time, which
    // sorts below any time.
    if (e == TreeNode::kNone || e >= l.table.size()) return nullptr;
    return &l.table.entry(e);
}

// Walks both names in step and returns at the first difference. For "file9" and "file10" the
// letters agree, then the digit runs have lengths 1 and 2, so "file9" comes first. With
// bytes_decide false, names that differ only in case or leading zeros yield 0, leaving the tie to
// the caller.
int natural(std::string_view a, std::string_view b, bool bytes_decide) {
    size_t i = 0, j = 0;
    while (true) {
        if (j >= b.size()) {
            if (i < a.size()) return 1;
            break;
        }
        if (i >= a.size()) return -1;
        if (digit(a[i]) && digit(b[j])) {
            size_t si = i, sj = j;
            while (si < a.size() && a[si] == '0') ++si;
            while (sj < b.size() && b[sj] == '0') ++sj;
            size_t ei = si, ej = sj;
            while (ei < a.size() && digit(a[ei])) ++ei;
            while (ej < b.size() && digit(b[ej])) ++ej;
            // With leading zeros skipped, the longer run is the larger number, and runs of equal
            // length compare as text in the order of their values. Nothing is converted to an
            // integer, so a run of any length cannot overflow. "007" and "7" both reduce to "7"
            // and count as equal here.
            if (ei - si != ej - sj) return ei - si < ej - sj ? -1 : 1;
            if (int c = a.substr(si, ei - si).compare(b.substr(sj, ej - sj)); c != 0) return c < 0 ? -1 : 1;
            i = ei;
            j = ej;
            continue;
        }
        unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[j]);
        if (x < 0x80 && y < 0x80) {
            char lx = lower_ascii(static_cast<char>(x)), ly = lower_ascii(static_cast<char>(y));
            if (lx != ly) return static_cast<unsigned char>(lx) < static_cast<unsigned char>(ly) ? -1 : 1;
            ++i;
            ++j;
            continue;
        }
        utf8::Decoded da = utf8::next(a, i), db = utf8::next(b, j);
        // An invalid byte stands for itself.
        Lowered la = da.cp == utf8::kInvalid ? Lowered{{static_cast<char32_t>(x)}, 1} : lower_char(da.cp);
        Lowered lb = db.cp == utf8::kInvalid ? Lowered{{static_cast<char32_t>(y)}, 1} : lower_char(db.cp);
        for (int k = 0; k < std::min(la.n, lb.n); ++k)
            if (la.c[k] != lb.c[k]) return la.c[k] < lb.c[k] ? -1 : 1;
        // One form is the beginning of the other: "i" against U+0130 agrees on the i, then length
        // 1 sorts before length 2.
        if (la.n != lb.n) return la.n < lb.n ? -1 : 1;
        // At least one byte is consumed even if the decoder reports a length of 0, otherwise the
        // loop would not end.
        i += da.len ? da.len : 1;
        j += db.len ? db.len : 1;
    }
    if (!bytes_decide) return 0;
    // Reached when the names are equal apart from case or leading zeros: "A.txt" goes before
    // "a.txt", as 0x41 is less than 0x61.
    int c = a.compare(b);
    return c < 0 ? -1 : c > 0 ? 1 : 0;
}

// Takes what follows the last dot, without the dot: "a.tar.gz" gives "gz", ".profile" gives
// "profile", and a name with no dot gives an empty text.
std::string_view extension(std::string_view name) {
    size_t dot = name.rfind('.');
    return dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
}

// The stored seconds, as stored (local times are not converted): none when
// the entry has no time.
std::optional<int64_t> stored_seconds(const Entry* e) {
    if (!e) return std::nullopt;
    EntryTime t = e->time();
    if (t.is_none()) return std::nullopt;
    return t.seconds;
}

template <class T>
int three_way(const std::optional<T>& x, const std::optional<T>& y) {
    if (!x || !y) return x ? 1 : y ? -1 : 0;  // having none is smaller
    return *x < *y ? -1 : *x > *y ? 1 : 0;
}

}  // namespace

SortColumn column_for(std::string_view id) {
    if (id == "size") return SortColumn::Size;
    if (id == "packed") return SortColumn::Packed;
    if (id == "kind") return SortColumn::Kind;
    if (id == "modified") return SortColumn::Modified;
    return SortColumn::Name;
}

int natural_compare(std::string_view a, std::string_view b) { return natural(a, b, true); }

bool RowOrder::operator()(uint32_t a, uint32_t b) const {
    const ArchiveListing& l = *listing;
    bool fa = folder(l, a), fb = folder(l, b);
    if (fa != fb) return fa;
    std::string_view na = name_of(l, a), nb = name_of(l, b);
    int c = 0;
    switch (column) {
    // c stays 0, so the name comparison after the switch decides.
    case SortColumn::Name: break;
    case SortColumn::Size: {
        uint64_t x = Tree::entry_size(l.tree, l.table, a), y = Tree::entry_size(l.tree, l.table, b);
        c = x < y ? -1 : x > y ? 1 : 0;
        break;
    }
    case SortColumn::Packed:
        c = three_way(Tree::packed_size(l.tree, l.table, a), Tree::packed_size(l.tree, l.table, b));
        break;
    // Bytes must not decide here: "JPG" and "jpg" have to tie so that the full names order them,
    // instead of all "JPG" rows coming before all "jpg" rows.
    case SortColumn::Kind: c = natural(extension(na), extension(nb), false); break;
    case SortColumn::Modified: c = three_way(stored_seconds(entry_ptr(l, a)), stored_seconds(entry_ptr(l, b))); break;
    }
    if (c == 0) c = natural_compare(na, nb);
    // Search results of one name in many folders show their paths: those
    // decide, not the order the archive happened to store them in.
    if (c == 0 && a != b)
        c = natural_compare(Tree::node_path(l.tree.nodes, l.table, a), Tree::node_path(l.tree.nodes, l.table, b));
    // Equal rows must give false in both directions, because std::stable_sort needs a strict
    // order. Negating the ascending result would break that.
    return ascending ? c < 0 : c > 0;
}

void sort_rows(const ArchiveListing& l, std::vector<uint32_t>& rows, SortColumn column, bool ascending) {
    if (rows.size() < 2) return;
    // Rows that still compare equal keep their order ascending and take it
    // reversed descending, so one direction is always the other's mirror.
    if (!ascending) std::reverse(rows.begin(), rows.end());
    std::stable_sort(rows.begin(), rows.end(), RowOrder{&l, column, ascending});
}

std::vector<uint32_t> children(const ArchiveListing& l, uint32_t f) {
    if (f >= l.tree.nodes.size()) return {};
    auto kids = Tree::children(l.tree, f);
    return std::vector<uint32_t>(kids.begin(), kids.end());
}

std::vector<uint32_t> folder_rows(const ArchiveListing& l, uint32_t f, SortColumn column, bool ascending) {
    std::vector<uint32_t> rows = children(l, f);
    sort_rows(l, rows, column, ascending);
    return rows;
}

std::string lower(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size();) {
        unsigned char b = static_cast<unsigned char>(s[i]);
        if (b < 0x80) {
            out.push_back(lower_ascii(static_cast<char>(b)));
            ++i;
            continue;
        }
        utf8::Decoded d = utf8::next(s, i);
        if (d.cp == utf8::kInvalid) {
            out.push_back(s[i]);
            ++i;
            continue;
        }
        Lowered l = lower_char(d.cp);
        for (int k = 0; k < l.n; ++k) utf8::append(out, l.c[k]);
        i += d.len;
    }
    return out;
}

bool name_matches(std::string_view name, std::string_view needle) {
    if (needle.empty()) return true;
    // A cheap way out before any lower-casing. Comparing plain sizes would be wrong, since a
    // lower-case form can be longer: U+0130 takes two bytes and becomes three.
    if (needle.size() > name.size() * 3) return false;
    // Avoids building a lower-case copy. The name has to be ASCII too, because an ASCII needle can
    // match other characters: "i" is found in the lower-case form of U+0130.
    if (ascii(name) && ascii(needle)) {
        if (needle.size() > name.size()) return false;
        for (size_t at = 0; at + needle.size() <= name.size(); ++at) {
            size_t k = 0;
            while (k < needle.size() && lower_ascii(name[at + k]) == needle[k]) ++k;
            if (k == needle.size()) return true;
        }
        return false;
    }
    return lower(name).find(needle) != std::string::npos;
}

std::optional<std::vector<uint32_t>> search(const ArchiveListing& l, std::string_view text, const CancelFlag& cancel,
                                            SortColumn column, bool ascending) {
    const std::string needle = lower(text);
    std::vector<uint32_t> found;
    const size_t count = l.tree.nodes.size();
    // Node 0 is the root and is left out. An empty text matches every other node.
    for (size_t n = 1; n < count; ++n) {
        if (n % 4096 == 0 && cancel.is_set()) return std::nullopt;
        if (name_matches(name_of(l, static_cast<uint32_t>(n)), needle)) found.push_back(static_cast<uint32_t>(n));
    }
    // Catches a flag set since the last check, and is the only check for listings of up to 4,096
    // nodes. The sort that follows does not look at the flag.
    if (cancel.is_set()) return std::nullopt;
    sort_rows(l, found, column, ascending);
    return found;
}

}  // namespace ombix::app::browse
