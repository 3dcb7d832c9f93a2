/*
 * Turns the XML table of contents into a flat array of entries with shared pools for names, ids
 * and checksums. Parser pulls bytes through xml::Input, keeps the stack of open elements and calls
 * Builder at start and end tags. Builder adds an entry when a file element opens, gathers its
 * values in a PendingFile and settles them when the element closes. Builder::finish runs after the
 * last byte, because hard links may name files that come later. parse_toc does this on one thread,
 * while parse_large_toc inflates on a second one.
 */
#include "engine/formats/xar/toc.hpp"

#include <cstring>
#include <unordered_map>
#include <variant>

#include "engine/base/channel.hpp"
#include "engine/base/utf8.hpp"
#include "engine/formats/xar/xml.hpp"

namespace ombix {

// The ids lie end to end in one string, and id_ends[i] is where id i stops. Ids "12" and "3" give
// "123" with ends 2 and 3, so id(1) is the one character at 2. The view is good only until ids
// grows.
std::string_view XarToc::id(size_t i) const {
    const uint32_t start = i == 0 ? 0 : id_ends[i - 1];
    return std::string_view(ids).substr(start, id_ends[i] - start);
}

// Walks from the entry up to its outermost folder, then joins the names in reverse: for a/b/c the
// chain is c, b, a. The chain array cannot overflow, as the walk stops at kMaxFileDepth, the same
// limit the builder puts on nesting.
std::string XarToc::path(size_t i) const {
    uint32_t chain[xar::kMaxFileDepth];
    size_t n = 0;
    size_t at = i;
    for (;;) {
        chain[n++] = static_cast<uint32_t>(at);
        if (!entries[at].has_parent || n == xar::kMaxFileDepth) break;
        at = entries[at].parent;
    }
    std::string out;
    while (n > 0) {
        out.append(name(chain[--n]));
        if (n > 0) out.push_back('/');
    }
    return out;
}

Digest XarToc::archived(size_t i) const {
    const XarEntry& e = entries[i];
    Digest d{DigestKind(static_cast<DigestKind::Value>(e.checksum_kind))};
    // An entry without a checksum has no bytes in the pool, so its offset must not be used.
    if (d.kind == DigestKind::None) return d;
    std::memcpy(d.bytes.data(), checksums.data() + e.checksum_offset, d.kind.length());
    return d;
}

namespace xar {

namespace {

// What an open element means to the table of contents.
enum Role : uint8_t {
    kFile = 0,
    kName,
    kType,
    kLink,
    kMode,
    kMtime,
    kOffset,
    kLength,
    kSize,
    kEncodingRole,
    kArchivedChecksum,
    kTocOffset,
    kTocSize,
    kIgnored = 13,
};

EngineError toc_error(std::string_view m) { return EngineError::corrupt("table of contents: " + std::string(m)); }
EngineError too_large() { return EngineError::unsupported("XAR table of contents too large"); }

using xml::trim;

// An unsigned number: an optional '+', then digits only, no overflow.
std::optional<uint64_t> number(std::string_view s, unsigned base = 10, uint64_t max = UINT64_MAX) {
    if (!s.empty() && s[0] == '+') s.remove_prefix(1);
    if (s.empty()) return std::nullopt;
    uint64_t v = 0;
    for (char c : s) {
        if (c < '0' || c >= static_cast<char>('0' + base)) return std::nullopt;
        const unsigned d = static_cast<unsigned>(c - '0');
        // Tests before multiplying, so v * base + d cannot pass max or wrap. In base 8, "755" goes
        // 7, 61, 493.
        if (v > (max - d) / base) return std::nullopt;
        v = v * base + d;
    }
    return v;
}

// Reads fixed columns, as in 2024-01-31T12:00:00Z. What follows the seconds is not looked at, and
// the fields are taken as UTC.
std::optional<EntryTime> parse_mtime(std::string_view t) {
    t = trim(t);
    if (t.size() < 19 || t[4] != '-' || t[7] != '-' || t[10] != 'T') return std::nullopt;
    auto y = number(t.substr(0, 4)), mo = number(t.substr(5, 2)), d = number(t.substr(8, 2));
    auto h = number(t.substr(11, 2)), mi = number(t.substr(14, 2)), s = number(t.substr(17, 2));
    if (!y || !mo || !d || !h || !mi || !s) return std::nullopt;
    // Second 60 is let through for leap seconds; civil_to_unix turns it into the first second of
    // the next minute.
    if (*mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 || *s > 60) return std::nullopt;
    return EntryTime::utc(civil_to_unix(static_cast<int64_t>(*y), static_cast<unsigned>(*mo),
                                        static_cast<unsigned>(*d), static_cast<unsigned>(*h),
                                        static_cast<unsigned>(*mi), static_cast<unsigned>(*s)));
}

// One open <file> element that makes an entry.
struct PendingFile {
    std::optional<uint64_t> offset, length, size;
    std::optional<std::string> link_attribute;
    uint8_t encoding = kStored;
    // Set when the encoding style is not in the table. It becomes an error only if the entry turns
    // out to have data.
    std::optional<std::string> unknown_style;
    // An index and not a pointer, since nested files push onto toc.entries and can move it.
    uint32_t entry = 0;
    bool name_seen = false;
    uint8_t type = 4;  // file, hardlink, directory, symlink, other
    std::optional<Digest> checksum;
};

// Turns elements into entries: called at every start tag and at the end
// of every element the parser does not skip.
class Builder {
public:
    explicit Builder(uint64_t heap_start) : heap_start_(heap_start) {}

    Result<uint8_t> start(std::string_view name, std::string_view attrs, std::string_view parent,
                          std::string_view grandparent) {
        // One slot serves all elements: it holds the attribute of the latest start tag until that
        // element's end uses it, so each start tag must clear it first.
        attr_.reset();
        if (name == "name") attr_ = xml::find_attribute(attrs, "enctype");
        else if (name == "type") attr_ = xml::find_attribute(attrs, "link");
        else if (name == "checksum" || name == "encoding" || name == "archived-checksum")
            attr_ = xml::find_attribute(attrs, "style");

        if (name == "file" && (parent == "file" || parent == "toc")) {
            if (files_.size() >= kMaxFileDepth) return fail(toc_error("folders nested too deeply"));
            if (toc.entries.size() >= 4294967296ull) return fail(toc_error("too many entries"));
            XarEntry e;
            if (parent == "file" && !files_.empty()) {
                // The innermost pending file is the enclosing folder. Its entry was pushed
                // earlier, so a parent's index is smaller than its child's, which finish() relies
                // on.
                e.has_parent = 1;
                e.parent = files_.back().entry;
            }
            toc.entries.push_back(e);
            // A missing id is stored as an empty one, so that id_ends keeps one element per entry.
            toc.ids.append(xml::find_attribute(attrs, "id").value_or(""));
            toc.id_ends.push_back(static_cast<uint32_t>(toc.ids.size()));
            PendingFile f;
            f.entry = static_cast<uint32_t>(toc.entries.size() - 1);
            files_.push_back(std::move(f));
            return kFile;
        }
        // Saved now, because the checksum element itself gets the role kIgnored and its end does
        // nothing; only its offset and size children have roles.
        if (name == "checksum" && parent == "toc") toc.checksum_style = attr_;

        // False inside a file element that made no entry because it stood neither in toc nor in
        // another file; its children are then ignored as well.
        const bool open = !files_.empty();
        if (parent == "file" && open) {
            if (name == "name") return kName;
            if (name == "type") return kType;
            if (name == "link") return kLink;
            if (name == "mode") return kMode;
            if (name == "mtime") return kMtime;
        }
        if (parent == "data" && grandparent == "file" && open) {
            if (name == "offset") return kOffset;
            if (name == "length") return kLength;
            if (name == "size") return kSize;
            if (name == "encoding") return kEncodingRole;
            if (name == "archived-checksum") return kArchivedChecksum;
        }
        if (parent == "checksum" && grandparent == "toc" && !open) {
            if (name == "offset") return kTocOffset;
            if (name == "size") return kTocSize;
        }
        return kIgnored;
    }

    // raw is the text with entities still in it. It is made valid UTF-8 first and unescaped after
    // that, and the two storage strings must outlive text, which may view either of them.
    Status end(uint8_t role, std::string_view raw) {
        if (role == kIgnored) return {};
        if (role == kFile) return finish_entry();
        std::string lossy_storage, unescaped_storage;
        std::string_view text = raw;
        if (!utf8::valid(raw)) {
            lossy_storage = utf8::lossy(raw);
            text = lossy_storage;
        }
        text = xml::unescape(text, unescaped_storage);
        if (files_.empty() && role < kTocOffset) return {};
        PendingFile* f = files_.empty() ? nullptr : &files_.back();
        switch (role) {
        case kName: {
            std::string decoded;
            if (attr_ && *attr_ == "base64") {
                // Text that is not base64 becomes an empty name, which still counts as a name.
                decoded = utf8::lossy(decode_base64(trim(text)).value_or(""));
                text = decoded;
            }
            XarEntry& e = toc.entries[f->entry];
            if (text.size() > kMaxNameBytes) return fail(entry_error(f->entry, "has a name too long"));
            OMBIX_ASSIGN(std::tie(e.name_offset, e.name_length), store_text(e.name_offset, e.name_length, text));
            f->name_seen = true;
            break;
        }
        case kType: {
            static constexpr std::string_view kTypes[] = {"file", "hardlink", "directory", "symlink"};
            f->type = 4;
            for (uint8_t t = 0; t < 4; ++t)
                if (trim(text) == kTypes[t]) f->type = t;
            // Holds "original" or the id of the file linked to; finish_entry tells them apart for
            // hard links.
            f->link_attribute = attr_;
            break;
        }
        case kLink: {
            XarEntry& e = toc.entries[f->entry];
            if (text.size() > kMaxLinkBytes) return fail(entry_error(f->entry, "has a link too long"));
            OMBIX_ASSIGN(std::tie(e.link_offset, e.link_length), store_text(e.link_offset, e.link_length, text));
            break;
        }
        case kMode: {
            XarEntry& e = toc.entries[f->entry];
            std::optional<uint64_t> m = number(trim(text), 8, UINT32_MAX);
            e.has_mode = m ? 1 : 0;
            // Only the permission and special bits are kept: "0100644" is 33188 in decimal, and
            // masking leaves 0644.
            e.mode = m ? static_cast<uint16_t>(*m & 07777) : 0;
            break;
        }
        case kMtime: toc.entries[f->entry].time = parse_mtime(text).value_or(EntryTime::none()); break;
        // A number that does not parse is the same as a missing one, so the entry ends up without
        // data instead of failing the table.
        case kOffset: f->offset = number(trim(text)); break;
        case kLength: f->length = number(trim(text)); break;
        case kSize: f->size = number(trim(text)); break;
        case kEncodingRole: {
            static constexpr std::pair<std::string_view, uint8_t> kStyles[] = {
                {"application/octet-stream", kStored}, {"application/x-gzip", kZlib},
                {"application/x-bzip2", kBzip2},       {"application/x-xz", kXz},
                {"application/x-lzma", kXz}};
            const std::string style = attr_.value_or("application/octet-stream");
            // Assumes an unknown style and takes that back on a match. A missing style attribute
            // counts as application/octet-stream, which means stored.
            f->unknown_style = style;
            for (const auto& [name, code] : kStyles) {
                if (style == name) {
                    f->encoding = code;
                    f->unknown_style.reset();
                }
            }
            break;
        }
        case kArchivedChecksum: {
            f->checksum.reset();
            DigestKind kind = DigestKind::parse(attr_.value_or(""));
            // An unknown digest name leaves the entry without a checksum and is no error.
            if (kind != DigestKind::None) f->checksum = Digest::from_hex(kind, text);
            break;
        }
        case kTocOffset: toc.checksum_offset = number(trim(text)); break;
        case kTocSize: toc.checksum_size = number(trim(text)); break;
        default: break;
        }
        attr_.reset();
        return {};
    }

    // Does the checks that need the whole table, then moves the table out, so the builder is used
    // up afterwards.
    Result<XarToc> finish(uint64_t total) {
        if (total > kMaxToc) return fail(too_large());
        const size_t n = toc.entries.size();
        std::vector<uint64_t> lengths(n);
        uint64_t sum = 0;
        // Long folder names repeated in many paths could add up to far more than the XML itself,
        // so the sum may exceed the bytes read by at most 64 MiB.
        const uint64_t budget = total + 67108864;
        for (size_t i = 0; i < n; ++i) {
            const XarEntry& e = toc.entries[i];
            // Computes the length of path(i) without building it: "usr" is 3, and "bin" inside it
            // is 3 + 1 + 3 = 7. The parent's length is ready because parents come first.
            lengths[i] = e.has_parent ? lengths[e.parent] + 1 + e.name_length : e.name_length;
            if (lengths[i] > kMaxPath) return fail(entry_error(i, "has a path too long"));
            sum += lengths[i];
            if (sum > budget) return fail(toc_error("the paths are too long in total"));
        }
        if (!hard_links_.empty()) {
            std::unordered_map<std::string_view, uint32_t> by_id;
            // The keys view toc.ids, which no longer grows here. If two entries share an id, the
            // later one is found.
            for (size_t i = 0; i < n; ++i) by_id[toc.id(i)] = static_cast<uint32_t>(i);
            for (const auto& [entry, target] : hard_links_) {
                XarEntry& e = toc.entries[entry];
                if (auto it = by_id.find(target); it != by_id.end()) {
                    e.is_hard_link = 1;
                    e.link_target = it->second;
                } else {
                    e.kind = EntryKind::Other;
                }
            }
            // Needs all links resolved first. Leaves only links that point straight at a regular
            // file. In a loop of two links, the first becomes Other because its target is a link,
            // and the second follows because its target is now Other. A link to itself fails the
            // same test.
            for (XarEntry& e : toc.entries) {
                if (!e.is_hard_link) continue;
                if (e.link_target >= n || toc.entries[e.link_target].is_hard_link ||
                    toc.entries[e.link_target].kind != EntryKind::File) {
                    e.is_hard_link = 0;
                    e.kind = EntryKind::Other;
                }
            }
        }
        // An offset without a size, or the reverse, is of no use, so the pair is kept whole or
        // dropped.
        if (!toc.checksum_offset || !toc.checksum_size) {
            toc.checksum_offset.reset();
            toc.checksum_size.reset();
        }
        return std::move(toc);
    }

    XarToc toc;

private:
    EngineError entry_error(size_t i, std::string_view what) const {
        return toc_error("entry " + std::string(toc.id(i)) + " " + std::string(what));
    }

    // Appends to the text pool; a replaced text that is the pool's last is
    // cut away first.
    Result<std::pair<uint32_t, uint32_t>> store_text(uint32_t offset, uint32_t length, std::string_view t) {
        // Replacing "ab" at offset 10 of a 12-byte pool cuts the pool to 10 and puts the new text
        // there. The sum is taken in 64 bits so that it cannot wrap.
        if (length != 0 && uint64_t(offset) + length == toc.text.size()) toc.text.resize(offset);
        if (toc.text.size() + t.size() > UINT32_MAX) return fail(toc_error("too many names"));
        const uint32_t at = static_cast<uint32_t>(toc.text.size());
        toc.text.append(t);
        return std::pair{at, static_cast<uint32_t>(t.size())};
    }

    Status finish_entry() {
        PendingFile f = std::move(files_.back());
        files_.pop_back();
        XarEntry& e = toc.entries[f.entry];
        if (!f.name_seen) return fail(entry_error(f.entry, "has no name"));
        // Without both values the entry has no data, and its encoding and checksum are dropped.
        if (f.offset && f.length) {
            uint64_t at = 0, end = 0;
            // Offsets count from the start of the heap. Start and end are both checked for
            // overflow, so later code can add data_length to data_offset.
            if (__builtin_add_overflow(heap_start_, *f.offset, &at) || __builtin_add_overflow(at, *f.length, &end))
                return fail(toc_error(toc.path(f.entry) + ": bad data offset"));
            if (f.unknown_style)
                return fail(EngineError::unsupported(toc.path(f.entry) + ": XAR encoding " + *f.unknown_style));
            if (f.checksum) {
                if (toc.checksums.size() > UINT32_MAX) return fail(toc_error("too many checksums"));
                e.checksum_kind = f.checksum->kind;
                e.checksum_offset = static_cast<uint32_t>(toc.checksums.size());
                auto bytes = f.checksum->view();
                toc.checksums.insert(toc.checksums.end(), bytes.begin(), bytes.end());
            }
            e.data_offset = at;
            e.data_length = *f.length;
            // Without a stated size, the decoded size is taken to be the stored length.
            e.data_size = f.size.value_or(*f.length);
            e.encoding = f.encoding;
        }
        static constexpr EntryKind kKinds[] = {EntryKind::File, EntryKind::File, EntryKind::Folder,
                                               EntryKind::Symlink, EntryKind::Other};
        // Indexed by PendingFile::type. A hard link starts out as a file, and one marked
        // "original" stays that way, with its own data; the others are resolved in finish().
        e.kind = kKinds[f.type];
        if (f.type == 1 && f.link_attribute && *f.link_attribute != "original")
            hard_links_.emplace_back(f.entry, std::move(*f.link_attribute));
        return {};
    }

    uint64_t heap_start_;
    std::vector<PendingFile> files_;
    std::optional<std::string> attr_;
    std::vector<std::pair<uint32_t, std::string>> hard_links_;
};

bool starts(std::span<const uint8_t> p, std::string_view s) {
    return p.size() >= s.size() && std::memcmp(p.data(), s.data(), s.size()) == 0;
}

// The pull parser: markup, the stack of open elements and the text of
// the innermost one, driving the builder.
class Parser {
public:
    Parser(ByteSource& source, Builder& builder) : in_(source), b_(builder) {}

    Status run() {
        for (;;) {
            // A flag and not an inner loop, as a CDATA section can reach over many refills.
            if (cdata_) {
                OMBIX_TRY(cdata_step());
                continue;
            }
            std::span<const uint8_t> p = in_.pending();
            if (p.empty()) {
                OMBIX_ASSIGN(bool more, refill());
                if (more) continue;
                // Input may end only when every element has been closed.
                if (!roles_.empty()) return fail(toc_error("unterminated element"));
                return {};
            }
            if (p[0] != '<') {
                const void* lt = std::memchr(p.data(), '<', p.size());
                const size_t n = lt ? static_cast<size_t>(static_cast<const uint8_t*>(lt) - p.data()) : p.size();
                append_text(p.first(n), false);
                in_.advance(n);
                continue;
            }
            OMBIX_ASSIGN(std::span<const uint8_t> head, lookahead());
            // Must come before the "<!" test, which would match too and throw the text away.
            if (starts(head, "<![CDATA[")) {
                in_.advance(9);
                cdata_ = true;
            } else if (starts(head, "</")) {
                OMBIX_TRY(end_tag());
            } else if (starts(head, "<?") || starts(head, "<!")) {
                OMBIX_TRY(skip_markup(head));
            } else {
                OMBIX_TRY(start_tag());
            }
        }
    }

    uint64_t total_read() const { return in_.total_read(); }

private:
    EngineError convert(xml::Error e) {
        if (e.io) return EngineError::with_name(EngineError::from_io(*e.io), "table of contents");
        return toc_error(e.message);
    }
    template <class T>
    Result<T> lift(xml::XResult<T> r) {
        if (!r) return fail(convert(std::move(r).error()));
        if constexpr (std::is_void_v<T>) return {};
        else return std::move(*r);
    }
    Result<bool> refill() { return lift(in_.refill()); }

    // At '<': at least nine bytes, unless the input ends first.
    Result<std::span<const uint8_t>> lookahead() {
        // Nine bytes are the length of "<![CDATA[", the longest opening that has to be told apart.
        while (in_.pending().size() < 9) {
            OMBIX_ASSIGN(bool more, refill());
            if (!more) break;
        }
        return in_.pending();
    }

    // Processing instructions, comments, CDATA (while skipping) and
    // declarations.
    Status skip_markup(std::span<const uint8_t> head) {
        if (starts(head, "<?")) {
            in_.advance(2);
            return lift(in_.skip_past("?>"));
        }
        // Comments and CDATA go before the general case, since all three begin with "<!" but end
        // differently.
        if (starts(head, "<!--")) {
            in_.advance(4);
            return lift(in_.skip_past("-->"));
        }
        if (starts(head, "<![CDATA[")) {
            in_.advance(9);
            return lift(in_.skip_past("]]>"));
        }
        in_.advance(2);
        return lift(in_.skip_declaration());
    }

    void append_text(std::span<const uint8_t> bytes, bool in_cdata) {
        for (size_t i = 0; i < bytes.size();) {
            // Reached only with bytes left over, so text of exactly kMaxText bytes is no overflow.
            // Further text is dropped, and end_tag decides whether that is an error.
            if (text_.size() >= kMaxText) {
                overflow_ = true;
                return;
            }
            // Builder::end unescapes the whole text once, so a '&' from CDATA is escaped here to
            // survive it: "&lt;" in CDATA is kept as "&amp;lt;" and comes out as "&lt;" again.
            if (in_cdata) {
                const void* amp = std::memchr(bytes.data() + i, '&', bytes.size() - i);
                const size_t run = amp ? static_cast<size_t>(static_cast<const uint8_t*>(amp) - bytes.data()) - i
                                       : bytes.size() - i;
                const size_t take = std::min(run, kMaxText - text_.size());
                text_.append(reinterpret_cast<const char*>(bytes.data() + i), take);
                i += take;
                if (take < run) continue;
                if (amp) {
                    // The five bytes go in whole or not at all, so the text cannot end in half an
                    // entity.
                    if (text_.size() + 5 > kMaxText) {
                        overflow_ = true;
                        return;
                    }
                    text_.append("&amp;");
                    ++i;
                }
            } else {
                const size_t take = std::min(bytes.size() - i, kMaxText - text_.size());
                text_.append(reinterpret_cast<const char*>(bytes.data() + i), take);
                i += take;
            }
        }
    }

    Status cdata_step() {
        std::span<const uint8_t> p = in_.pending();
        std::string_view v(reinterpret_cast<const char*>(p.data()), p.size());
        if (size_t at = v.find("]]>"); at != std::string_view::npos) {
            append_text(p.first(at), true);
            in_.advance(at + 3);
            cdata_ = false;
            return {};
        }
        // The last two bytes stay in the input, as they may be the start of a "]]>" that the next
        // refill completes.
        if (p.size() > 2) {
            append_text(p.first(p.size() - 2), true);
            in_.advance(p.size() - 2);
        }
        OMBIX_ASSIGN(bool more, refill());
        if (!more && in_.pending().size() <= 2) return fail(toc_error("unterminated markup"));
        return {};
    }

    // The names of open elements lie end to end in names_, with their ends in ends_. from_top 0 is
    // the innermost; the caller must make sure that the element exists.
    std::string_view open_name(size_t from_top) const {
        const size_t i = ends_.size() - 1 - from_top;
        const uint32_t start = i == 0 ? 0 : ends_[i - 1];
        return std::string_view(names_).substr(start, ends_[i] - start);
    }

    Status start_tag() {
        OMBIX_ASSIGN(xml::StartTag tag, lift(in_.scan_start_tag()));
        const std::string_view name = in_.view(tag.name);
        // Text before a child element is dropped here and the child's own in end_element, so an
        // element's text is what follows its last child.
        text_.clear();
        overflow_ = false;
        const std::string_view parent = roles_.size() >= 1 ? open_name(0) : std::string_view();
        const std::string_view grandparent = roles_.size() >= 2 ? open_name(1) : std::string_view();
        OMBIX_ASSIGN(uint8_t role, b_.start(name, in_.view(tag.attributes), parent, grandparent));
        if (roles_.size() >= kMaxElementDepth) return fail(toc_error("nested too deeply"));
        // Ignored elements are passed over whole, except the two outermost levels, the toc
        // checksum and a file's data, whose children have roles. This is worked out before names_
        // grows, because parent is a view into it.
        const bool skip = role == kIgnored && roles_.size() >= 2 && !(name == "checksum" && parent == "toc") &&
                          !(name == "data" && parent == "file");
        names_.append(name);
        ends_.push_back(static_cast<uint32_t>(names_.size()));
        roles_.push_back(role);
        // Comes before the skip, as a self-closing element has no end tag to look for.
        if (tag.self_closing) return end_element();
        if (skip) return skip_content();
        return {};
    }

    Status end_tag() {
        OMBIX_ASSIGN(xml::Range r, lift(in_.scan_end_tag()));
        if (roles_.empty() || in_.view(r) != open_name(0)) return fail(toc_error("mismatched end tag"));
        const std::string_view name = open_name(0);
        // A cut name or link would give a wrong path, so it is an error; other texts that are too
        // long are used as cut.
        if ((name == "name" || name == "link") && overflow_ && roles_.size() >= 2 && open_name(1) == "file")
            return fail(toc_error("<" + std::string(name) + "> is too long"));
        return end_element();
    }

    Status end_element() {
        // The builder needs the role and the text, so it is called before they are taken off the
        // stack.
        OMBIX_TRY(b_.end(roles_.back(), text_));
        text_.clear();
        overflow_ = false;
        roles_.pop_back();
        ends_.pop_back();
        names_.resize(ends_.empty() ? 0 : ends_.back());
        return {};
    }

    // Passes over everything inside an ignored element, counting nesting
    // only; its own end tag ends it.
    Status skip_content() {
        // Starts at 1 for the ignored element itself. Inner end tags only lower the count; just
        // the one that brings it to 0 is compared by name. Self-closing tags do not raise it.
        size_t depth = 1;
        for (;;) {
            std::span<const uint8_t> p = in_.pending();
            if (p.empty()) {
                OMBIX_ASSIGN(bool more, refill());
                if (!more) return fail(toc_error("unterminated element"));
                continue;
            }
            if (p[0] != '<') {
                const void* lt = std::memchr(p.data(), '<', p.size());
                in_.advance(lt ? static_cast<size_t>(static_cast<const uint8_t*>(lt) - p.data()) : p.size());
                continue;
            }
            OMBIX_ASSIGN(std::span<const uint8_t> head, lookahead());
            if (starts(head, "</")) {
                OMBIX_ASSIGN(xml::Range r, lift(in_.scan_end_tag()));
                if (--depth > 0) continue;
                if (in_.view(r) != open_name(0)) return fail(toc_error("mismatched end tag"));
                text_.clear();
                return end_element();
            }
            if (starts(head, "<?") || starts(head, "<!")) {
                OMBIX_TRY(skip_markup(head));
                continue;
            }
            OMBIX_ASSIGN(xml::StartTag tag, lift(in_.scan_start_tag()));
            if (!tag.self_closing) ++depth;
        }
    }

    xml::Input in_;
    Builder& b_;
    std::string names_;
    std::vector<uint32_t> ends_;
    std::vector<uint8_t> roles_;
    std::string text_;
    bool overflow_ = false;
    bool cdata_ = false;
};

// At most `limit` bytes of the source, then its end.
class Limited final : public ByteSource {
public:
    Limited(ByteSource& inner, uint64_t limit) : inner_(inner), left_(limit) {}
    IoResult<size_t> read(std::span<uint8_t> buf) override {
        if (left_ == 0 || buf.empty()) return size_t{0};
        OMBIX_ASSIGN(size_t n, inner_.read(buf.first(std::min<uint64_t>(buf.size(), left_))));
        left_ -= n;
        return n;
    }

private:
    ByteSource& inner_;
    uint64_t left_;
};

// The inflated table of contents handed from the decoding thread: a chunk
// (empty at the end) or the decoder's error.
using TocChunk = std::variant<std::vector<uint8_t>, IoError>;
constexpr size_t kTocChunk = 256 * 1024;

class ThreadedTocReader final : public ByteSource {
public:
    ThreadedTocReader(Channel<TocChunk>& filled, Channel<std::vector<uint8_t>>& empty)
        : filled_(filled), empty_(empty) {}
    IoResult<size_t> read(std::span<uint8_t> buf) override {
        for (;;) {
            if (pos_ < current_.size()) {
                const size_t n = std::min(buf.size(), current_.size() - pos_);
                std::memcpy(buf.data(), current_.data() + pos_, n);
                pos_ += n;
                return n;
            }
            if (ended_ || buf.empty()) return size_t{0};
            // Hands the used buffer back without waiting, so the parser is not held up if the
            // queue cannot take it.
            if (current_.capacity() != 0) empty_.try_send(current_);
            current_ = {};
            pos_ = 0;
            std::optional<TocChunk> msg = filled_.receive();
            // The channel closed without an empty chunk or an error, so the table is not complete
            // and this must not look like its end.
            if (!msg) return fail(IoError::other("table of contents decoding stopped"));
            if (auto* e = std::get_if<IoError>(&*msg)) return fail(std::move(*e));
            current_ = std::move(std::get<std::vector<uint8_t>>(*msg));
            if (current_.empty()) ended_ = true;
        }
    }

private:
    Channel<TocChunk>& filled_;
    Channel<std::vector<uint8_t>>& empty_;
    std::vector<uint8_t> current_;
    size_t pos_ = 0;
    bool ended_ = false;
};

// Inflates into 256 KiB chunks until the end, an error, or the parser has
// gone.
void toc_decoder_thread(ByteSource& inflater, Channel<TocChunk>& filled, Channel<std::vector<uint8_t>>& empty) {
    for (;;) {
        std::vector<uint8_t> buf = empty.try_receive().value_or(std::vector<uint8_t>());
        buf.resize(kTocChunk);
        size_t got = 0;
        std::optional<IoError> error;
        // Fills the chunk as far as it can, since an empty chunk is the end mark. A table of 600
        // KiB is sent as 256, 256, 88 and then 0 KiB.
        while (got < buf.size()) {
            IoResult<size_t> n = inflater.read(std::span(buf).subspan(got));
            if (!n) {
                error = std::move(n).error();
                break;
            }
            if (*n == 0) break;
            got += *n;
        }
        buf.resize(got);
        if (error) {
            // Bytes decoded before the error go first, so the parser sees them in order and may
            // stop on its own error or limit before it.
            if (got != 0 && !filled.send(TocChunk(std::move(buf)))) break;
            filled.send(TocChunk(std::move(*error)));
            break;
        }
        const bool end = got == 0;
        if (!filled.send(TocChunk(std::move(buf))) || end) break;
    }
    filled.close();
}

Result<XarToc> parse_with(ByteSource& xml, uint64_t heap_start) {
    // One byte over the limit is let through: a table of exactly kMaxToc bytes is accepted, and
    // reading one more proves that it is too large.
    Limited limited(xml, kMaxToc + 1);
    Builder builder(heap_start);
    Parser parser(limited, builder);
    if (auto r = parser.run(); !r) {
        // A table cut at the size limit is reported as too large, not as
        // the broken XML the cut makes.
        if (parser.total_read() > kMaxToc) return fail(too_large());
        return fail(std::move(r).error());
    }
    return builder.finish(parser.total_read());
}

}  // namespace

Result<XarToc> parse_toc(ByteSource& xml, uint64_t heap_start) { return parse_with(xml, heap_start); }

Result<XarToc> parse_large_toc(ByteSource& inflater, uint64_t heap_start) {
    Channel<TocChunk> filled(4);
    // Up to four chunks are queued, one is being filled and one parsed, so six places are enough
    // for the buffers in use.
    Channel<std::vector<uint8_t>> empty(6);
    // The thread works on references to the inflater and to both local channels, so it must be
    // joined before this function returns.
    std::thread decoder = start_thread("ombix-xar-toc", [&] { toc_decoder_thread(inflater, filled, empty); });
    Result<XarToc> r = [&] {
        ThreadedTocReader reader(filled, empty);
        return parse_with(reader, heap_start);
    }();
    // If parsing stopped early, the decoder may be waiting to send into a full queue. Dropping the
    // receiver makes that send fail, so the join can finish.
    filled.drop_receiver();
    empty.close();
    decoder.join();
    return r;
}

// Spaces, line breaks and '=' are passed over wherever they stand; any other foreign character
// gives nullopt. Each character adds six bits, and a byte leaves as soon as eight are there.
// "TWE=" has the values 19, 22 and 4 and gives 77 and 97, "Ma"; the last two bits are dropped.
std::optional<std::string> decode_base64(std::string_view text) {
    std::string out;
    out.reserve(text.size() / 4 * 3);
    uint32_t bits = 0;
    int count = 0;
    for (char c : text) {
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '+') v = 62;
        else if (c == '/') v = 63;
        else if (c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '=') continue;
        else return std::nullopt;
        bits = (bits << 6) | static_cast<uint32_t>(v);
        count += 6;
        if (count >= 8) {
            count -= 8;
            out.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    return out;
}

// Counts years from March, so that the leap day is the last day of a year. The fields must already
// be in range. For 1970-01-01, y is 1969, era 4, yoe 369 and doy 306, which adds up to 719468
// days, and subtracting 719468 gives 0.
int64_t civil_to_unix(int64_t year, unsigned month, unsigned day, unsigned hour, unsigned minute, unsigned second) {
    const int64_t y = month <= 2 ? year - 1 : year;
    // Division rounds towards zero, so negative years are shifted to round down: January of year 0
    // has y = -1 and must fall in era -1.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t mp = month > 2 ? month - 3 : month + 9;
    // Days before the month, counted from March: mp 1 (April) gives 155 / 5 = 31, and mp 2 (May)
    // gives 308 / 5 = 61.
    const int64_t doy = (153 * mp + 2) / 5 + day - 1;
    const int64_t days = era * 146097 + yoe * 365 + yoe / 4 - yoe / 100 + doy - 719468;
    return days * 86400 + int64_t(hour) * 3600 + int64_t(minute) * 60 + second;
}

}  // namespace xar
}  // namespace ombix
