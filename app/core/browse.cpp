/*
 * Turns a listing's tree and a view's row numbers into what a browser window shows and acts on:
 * type keys, sizes, status line, path bar, folder history, remembered selections and the entry
 * indices for a job. Nothing here keeps state between calls except the constant unit tables; the
 * listing, rows and memo are passed in, and the history changes only its own two stacks. Row and
 * node numbers may be older than the current tree, so they are checked against it before the tree
 * is read. A selection crosses a tree change by going through remember with the old tree and then
 * restore with the new one.
 */
#include "app/core/browse.hpp"

#include <algorithm>
#include <array>
#include <cstdio>
#include <set>

#include "app/core/l10n.hpp"
#include "engine/base/utf8.hpp"
#include "engine/extract/appledouble.hpp"

namespace ombix::app::browse {

namespace {

// ASCII only: bytes of multi-byte UTF-8 characters pass unchanged, so a name is never broken but
// "É" keeps its case.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view name_of(const ArchiveListing& l, uint32_t node) {
    return Tree::node_name(l.tree.nodes, l.table, node);
}

// The limit is tested before adding, because an unsigned sum would wrap round to a small number;
// UINT64_MAX - 1 plus 5 gives UINT64_MAX.
uint64_t saturating_add(uint64_t a, uint64_t b) { return a > UINT64_MAX - b ? UINT64_MAX : a + b; }

std::string number(uint64_t n) { return std::to_string(n); }

}  // namespace

// "a.tar.GZ" gives "gz", ".profile" gives "profile", and both "README" and "notes." give an empty
// key.
std::string type_key(std::string_view name, bool folder) {
    if (folder) return "/";
    size_t dot = name.rfind('.');
    if (dot == std::string_view::npos || dot + 1 == name.size()) return {};
    std::string key(name.substr(dot + 1));
    for (char& c : key) c = lower(c);
    return key;
}

// Indexes the tree without a check, so the caller must have compared the node with nodes.size()
// first; the same holds for entry_of.
bool is_folder(const ArchiveListing& l, uint32_t node) { return l.tree.nodes[node].is_folder != 0; }

// Gives nothing both for a node marked as having no entry and for an index past the end of the
// table, so a result can be used on the table directly.
std::optional<uint32_t> entry_of(const ArchiveListing& l, uint32_t node) {
    uint32_t e = l.tree.nodes[node].entry;
    if (e == TreeNode::kNone || e >= l.table.size()) return std::nullopt;
    return e;
}

// The sign is tested before the cast to unsigned. The node found is then tested too, since the
// rows may have been built for another tree.
std::optional<uint32_t> node_of_row(const ArchiveListing& l, std::span<const uint32_t> rows, int64_t row) {
    if (row < 0 || static_cast<uint64_t>(row) >= rows.size()) return std::nullopt;
    uint32_t node = rows[static_cast<size_t>(row)];
    if (node >= l.tree.nodes.size()) return std::nullopt;
    return node;
}

// Rows whose node is outside the tree add nothing, and the sum stops at the largest value instead
// of wrapping.
uint64_t rows_size(const ArchiveListing& l, std::span<const uint32_t> rows) {
    uint64_t total = 0;
    for (uint32_t n : rows)
        if (n < l.tree.nodes.size()) total = saturating_add(total, Tree::entry_size(l.tree, l.table, n));
    return total;
}

namespace {

// How a language writes file sizes: its decimal separator, what stands
// between number and unit, its unit words and its word for bytes (one and
// other; Russian and Polish also few and many).
struct SizeWords {
    const char* point;
    const char* space;
    std::array<const char*, 6> units;
    const char* byte_one;
    const char* byte_few;
    const char* byte_many;
    const char* byte_other;
    const char* zero;  // none: "0" and the first unit
};

// The tables are static, so the returned reference stays valid. They are filled by position and
// must follow the field order of SizeWords; a language without separate few and many forms repeats
// another form there, so whichever plural category comes up finds a word.
const SizeWords& size_words(l10n::Language l) {
    using L = l10n::Language;
    static const std::array<const char*, 6> kLatin = {"KB", "MB", "GB", "TB", "PB", "EB"};
    static const SizeWords kEnglish{".", " ", kLatin, "byte", "bytes", "bytes", "bytes", "Zero KB"};
    static const SizeWords kGerman{",", " ", kLatin, "Byte", "Byte", "Byte", "Byte", "Null KB"};
    // The no-break space keeps the number and its unit on one line when the text wraps; Russian
    // uses it too.
    static const SizeWords kFrench{",", "\u00A0", {"Ko", "Mo", "Go", "To", "Po", "Eo"},
                                   "octet", "octets", "octets", "octets", "Zéro\u00A0Ko"};
    static const SizeWords kSpanish{",", " ", kLatin, "byte", "bytes", "bytes", "bytes", nullptr};
    static const SizeWords kPortuguese{",", " ", kLatin, "byte", "bytes", "bytes", "bytes", nullptr};
    static const SizeWords kItalian{",", " ", kLatin, "byte", "byte", "byte", "byte", nullptr};
    static const SizeWords kDutch{",", " ", kLatin, "byte", "bytes", "bytes", "bytes", nullptr};
    static const SizeWords kNordic{",", " ", kLatin, "byte", "byte", "byte", "byte", nullptr};
    static const SizeWords kDanish{",", " ", kLatin, "byte", "bytes", "bytes", "bytes", nullptr};
    static const SizeWords kFinnish{",", " ", {"kt", "Mt", "Gt", "Tt", "Pt", "Et"},
                                    "tavu", "tavua", "tavua", "tavua", nullptr};
    static const SizeWords kRussian{",", "\u00A0", {"КБ", "МБ", "ГБ", "ТБ", "ПБ", "ЭБ"},
                                    "байт", "байта", "байт", "байта", nullptr};
    static const SizeWords kPolish{",", " ", kLatin, "bajt", "bajty", "bajtów", "bajta", nullptr};
    static const SizeWords kJapanese{".", " ", kLatin, "バイト", "バイト", "バイト", "バイト", nullptr};
    static const SizeWords kChineseS{".", " ", kLatin, "字节", "字节", "字节", "字节", nullptr};
    static const SizeWords kChineseT{".", " ", kLatin, "位元組", "位元組", "位元組", "位元組", nullptr};
    static const SizeWords kKorean{".", " ", kLatin, "바이트", "바이트", "바이트", "바이트", nullptr};
    switch (l) {
    case L::English: return kEnglish;
    case L::NorwegianBokmal: return kNordic;
    case L::German: return kGerman;
    case L::Spanish: return kSpanish;
    case L::French: return kFrench;
    case L::Japanese: return kJapanese;
    case L::Russian: return kRussian;
    case L::ChineseSimplified: return kChineseS;
    case L::Italian: return kItalian;
    case L::PortugueseBrazil: return kPortuguese;
    case L::Dutch: return kDutch;
    case L::Swedish: return kNordic;
    case L::Danish: return kDanish;
    case L::Finnish: return kFinnish;
    case L::Polish: return kPolish;
    case L::Korean: return kKorean;
    case L::ChineseTraditional: return kChineseT;
    }
    // Reached only by a value outside the enumeration; English then stands in.
    return kEnglish;
}

}  // namespace

std::string size_text(uint64_t bytes) { return size_text(bytes, l10n::current_language()); }

std::string size_text(uint64_t bytes, l10n::Language language) {
    const SizeWords& w = size_words(language);
    // Zero is answered first: "Zero KB" where the language has a phrase, otherwise built from the
    // parts, as in "0 KB".
    if (bytes == 0) return w.zero ? std::string(w.zero) : std::string("0") + w.space + w.units[0];
    if (bytes < 1000) {
        const char* word = w.byte_other;
        switch (l10n::plural_category(language, bytes)) {
        case l10n::Plural::One: word = w.byte_one; break;
        case l10n::Plural::Few: word = w.byte_few; break;
        case l10n::Plural::Many: word = w.byte_many; break;
        case l10n::Plural::Other: break;
        }
        return number(bytes) + w.space + word;
    }
    double v = static_cast<double>(bytes) / 1000.0;
    int unit = 0;
    // The limit is 999.5, not 1000, because whole KB are rounded: 999,499 bytes stay "999 KB",
    // while 999,500 would print as "1000 KB" and so become 0.9995 MB, shown as "1 MB". Unit 5 is
    // the last in the table; the largest 64-bit size is about 18.45 of it.
    while (v >= 999.5 && unit < 5) {
        v /= 1000.0;
        ++unit;
    }
    // KB whole, MB with one decimal, larger units with two; no trailing zeros.
    int decimals = unit == 0 ? 0 : unit == 1 ? 1 : 2;
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.*f", decimals, v);
    std::string s(buf);
    // Zeros are stripped only behind a decimal point, so "100" KB stays whole while "3.40" becomes
    // "3.4" and "2.00" becomes "2". The point is swapped for the language's own last, since the
    // search relies on ".".
    if (size_t dot = s.find('.'); dot != std::string::npos) {
        while (s.back() == '0') s.pop_back();
        if (s.back() == '.') s.pop_back();
        else s.replace(dot, 1, w.point);
    }
    return s + w.space + w.units[unit];
}

// The tail stays apart from the text because the lock sign is drawn between them; it is filled
// only while the listing is incomplete and counts table entries, not rows.
StatusLine status_line(const ArchiveListing& l, uint64_t row_count, uint64_t size, uint64_t selected,
                       uint64_t selected_size) {
    const std::string sep = "  \u2014  ";
    std::string out = number(row_count) + " " + std::string(l10n::counted(l10n::msg::kItems, row_count)) + ", " + size_text(size);
    if (selected > 0)
        out += sep + number(selected) + " " + std::string(l10n::text(l10n::msg::kSelected)) + ", " +
               size_text(selected_size);
    std::string format(format_name(l.format));
    for (char& c : format)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    out += sep + format;
    StatusLine line{std::move(out), l.encrypted(), {}};
    if (!l.complete)
        line.tail = sep + number(l.table.size()) + " " +
                    std::string(l10n::counted(l10n::msg::kEntriesRead, l.table.size())) + " \u2026";
    return line;
}

std::vector<std::string> path_titles(const ArchiveListing& l, std::string_view archive_path, uint32_t folder,
                                     bool searching) {
    std::vector<std::string> titles;
    size_t slash = archive_path.rfind('/');
    titles.push_back(utf8::lossy(slash == std::string_view::npos ? archive_path : archive_path.substr(slash + 1)));
    if (searching) {
        titles.emplace_back(l10n::text(l10n::msg::kSearchResults));
        return titles;
    }
    std::vector<std::string> up;
    // Climbs from the folder to node 0, the root, which gets no title as the archive name stands
    // for it. The names come out deepest first and are inserted in reverse: folder "a/b" collects
    // b, a and shows archive, a, b. A folder number outside the tree leaves just the archive name.
    for (uint32_t n = folder; n != 0 && n < l.tree.nodes.size(); n = l.tree.nodes[n].parent)
        up.push_back(utf8::lossy(name_of(l, n)));
    titles.insert(titles.end(), up.rbegin(), up.rend());
    return titles;
}

// With back {0, 3} and current 7 this returns 3, leaving back {0} and 7 on top of forward, so
// go_forward can undo it. On an empty stack nothing changes, and the caller should stay where it
// is.
std::optional<uint32_t> History::go_back(uint32_t current) {
    if (back.empty()) return std::nullopt;
    uint32_t to = back.back();
    back.pop_back();
    forward.push_back(current);
    return to;
}

std::optional<uint32_t> History::go_forward(uint32_t current) {
    if (forward.empty()) return std::nullopt;
    uint32_t to = forward.back();
    forward.pop_back();
    back.push_back(current);
    return to;
}

// Folders are kept by path because node numbers belong to one tree.
SelectionMemo remember(const ArchiveListing& l, std::span<const uint32_t> selected_nodes) {
    SelectionMemo m;
    for (uint32_t n : selected_nodes) {
        if (n >= l.tree.nodes.size()) continue;
        if (is_folder(l, n))
            m.folders.emplace_back(Tree::node_path(l.tree.nodes, l.table, n));
        else if (auto e = entry_of(l, n))
            m.entries.push_back(*e);
    }
    // restore searches both lists by bisection, which needs them sorted. Duplicates are dropped so
    // that the list sizes add up to the number of items to find.
    std::sort(m.entries.begin(), m.entries.end());
    m.entries.erase(std::unique(m.entries.begin(), m.entries.end()), m.entries.end());
    std::sort(m.folders.begin(), m.folders.end());
    m.folders.erase(std::unique(m.folders.begin(), m.folders.end()), m.folders.end());
    return m;
}

std::vector<size_t> restore(const ArchiveListing& l, std::span<const uint32_t> rows, const SelectionMemo& memo) {
    std::vector<size_t> chosen;
    const size_t target = memo.entries.size() + memo.folders.size();
    // Stops as soon as as many rows are chosen as the memo has items; an empty memo ends it at
    // once. Items without a row here are passed over.
    for (size_t r = 0; r < rows.size() && chosen.size() < target; ++r) {
        uint32_t n = rows[r];
        if (n >= l.tree.nodes.size()) continue;
        if (is_folder(l, n)) {
            if (memo.folders.empty()) continue;
            std::string p(Tree::node_path(l.tree.nodes, l.table, n));
            if (std::binary_search(memo.folders.begin(), memo.folders.end(), p)) chosen.push_back(r);
        } else if (auto e = entry_of(l, n)) {
            if (std::binary_search(memo.entries.begin(), memo.entries.end(), *e)) chosen.push_back(r);
        }
    }
    return chosen;
}

std::vector<uint32_t> entries_for_nodes(const ArchiveListing& l, std::span<const uint32_t> nodes, bool merge) {
    std::vector<uint32_t> out;
    std::vector<std::string> folders;
    bool root = false;
    for (uint32_t n : nodes) {
        if (n >= l.tree.nodes.size()) continue;
        if (is_folder(l, n)) {
            std::string p(Tree::node_path(l.tree.nodes, l.table, n));
            // An empty path is the root, which stands for the whole archive.
            if (p.empty()) root = true;
            folders.push_back(std::move(p));
        } else if (auto e = entry_of(l, n)) {
            out.push_back(*e);
        }
    }
    const uint32_t count = static_cast<uint32_t>(l.table.size());
    if (root) {
        // Overwrites the file entries gathered so far, so the full list holds each index once.
        out.resize(count);
        for (uint32_t i = 0; i < count; ++i) out[i] = i;
    } else if (!folders.empty()) {
        std::sort(folders.begin(), folders.end());
        folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
        // Only prefixes at depths some chosen folder has are looked up.
        std::vector<bool> depth_used(64, false);
        // Depth is the number of slashes in a path, capped at 63, so slot 63 means 63 or more.
        size_t deepest = 0;
        for (const std::string& f : folders) {
            size_t d = std::min<size_t>(std::count(f.begin(), f.end(), '/'), 63);
            depth_used[d] = true;
            deepest = std::max(deepest, d);
        }
        auto chosen = [&](std::string_view p) { return std::binary_search(folders.begin(), folders.end(), p); };
        for (uint32_t i = 0; i < count; ++i) {
            std::string_view path = l.table.path(i);
            size_t slashes = 0;
            bool hit = false;
            // Tests the prefixes ending at a slash or at the end of the path, so folder "a/b"
            // takes "a/b/c.txt" and its own entry "a/b", but not "a/bc". With only "a/b" chosen,
            // prefix "a" is skipped because depth 0 is unused.
            for (size_t k = 0; k <= path.size() && !hit; ++k) {
                if (k < path.size() && path[k] != '/') continue;
                if (depth_used[std::min<size_t>(slashes, 63)] && chosen(path.substr(0, k))) hit = true;
                // Nothing deeper than the deepest chosen folder can match. At the cap the true
                // depth is unknown, so the path is then read to its end.
                if (++slashes > deepest && deepest < 63) break;
            }
            if (hit) out.push_back(i);
        }
    }
    if (merge) {
        // A first pass looks for a single companion, so that archives without one are spared
        // building the set of paths.
        bool any_companion = false;
        std::string target;
        for (uint32_t i = 0; i < count && !any_companion; ++i)
            any_companion = appledouble::companion_path(l.table.path(i), target);
        if (any_companion) {
            // The set is filled before companions are appended, so only the items chosen above
            // draw theirs in. Its views point into the listing's table, which must not change
            // meanwhile.
            std::set<std::string_view> paths;
            for (uint32_t i : out) paths.insert(l.table.path(i));
            for (uint32_t i = 0; i < count; ++i)
                if (appledouble::companion_path(l.table.path(i), target) && paths.count(target)) out.push_back(i);
        }
    }
    return out;
}

}  // namespace ombix::app::browse
