// The table-of-contents parser: the XML input layer on awkward reads and
// hostile markup (long tags, deep nesting, entities, unterminated
// constructs), and the schema rules that turn elements into entries
// (names, types, modes, times, data ranges, hard links, limits).
#include <gtest/gtest.h>

#include <cstring>

#include "engine/formats/xar/toc.hpp"
#include "engine/formats/xar/xml.hpp"

namespace ombix {
namespace {

// Hands out at most `step` bytes per read, so markup straddles refills.
class Trickle final : public ByteSource {
public:
    // A step of SIZE_MAX sets no bound of its own, so the reader's buffer alone decides how much
    // each call returns.
    Trickle(std::string data, size_t step) : data_(std::move(data)), step_(step) {}
    IoResult<size_t> read(std::span<uint8_t> buf) override {
        // At the end of the data the last term is 0, so the read returns 0, which is how this
        // source signals end of input. pos_ never passes data_.size(), so the subtraction cannot
        // wrap.
        const size_t n = std::min({buf.size(), step_, data_.size() - pos_});
        std::memcpy(buf.data(), data_.data() + pos_, n);
        pos_ += n;
        return n;
    }

private:
    std::string data_;
    size_t step_;
    size_t pos_ = 0;
};

// `prefix`, then `fill` bytes of filler, then `suffix`, made as it is read.
class Generated final : public ByteSource {
public:
    // Nothing of the filler is stored, so a table of 256 MiB costs no more memory than its prefix
    // and suffix.
    Generated(std::string prefix, uint64_t fill, char filler, std::string suffix)
        : prefix_(std::move(prefix)), suffix_(std::move(suffix)), fill_(fill), filler_(filler) {}
    IoResult<size_t> read(std::span<uint8_t> buf) override {
        const uint64_t total = prefix_.size() + fill_ + suffix_.size();
        size_t n = 0;
        while (n < buf.size() && pos_ < total) {
            // pos_ counts over the three parts as if they were one string. Prefix and suffix go
            // byte by byte, the filler in runs cut at the end of either the buffer or the filler,
            // so one read can cross both seams.
            if (pos_ < prefix_.size()) {
                buf[n++] = static_cast<uint8_t>(prefix_[pos_++]);
            } else if (pos_ < prefix_.size() + fill_) {
                const size_t run = static_cast<size_t>(std::min<uint64_t>(buf.size() - n, prefix_.size() + fill_ - pos_));
                std::memset(buf.data() + n, filler_, run);
                n += run;
                pos_ += run;
            } else {
                // The suffix index is pos_ less the two parts before it: with a prefix of 10 and a
                // fill of 100, position 110 is suffix byte 0.
                buf[n++] = static_cast<uint8_t>(suffix_[pos_++ - prefix_.size() - fill_]);
            }
        }
        return n;
    }

private:
    std::string prefix_, suffix_;
    uint64_t fill_;
    char filler_;
    uint64_t pos_ = 0;
};

// Gives `data`, then fails.
class FailsAfter final : public ByteSource {
public:
    explicit FailsAfter(std::string data) : data_(std::move(data)) {}
    IoResult<size_t> read(std::span<uint8_t> buf) override {
        // The error takes the place of the 0 that would mean a normal end. It comes only once all
        // data was handed out, so the reader has seen every byte before it.
        if (pos_ == data_.size()) return fail(IoError::invalid_data("incorrect header check"));
        const size_t n = std::min(buf.size(), data_.size() - pos_);
        std::memcpy(buf.data(), data_.data() + pos_, n);
        pos_ += n;
        return n;
    }

private:
    std::string data_;
    size_t pos_ = 0;
};

// By default the source is not throttled and the heap starts at 100. That value is added to the
// data offsets of entries, so tests on offsets have to count it in.
Result<XarToc> parse(const std::string& xml, size_t step = SIZE_MAX, uint64_t heap = 100) {
    Trickle src(xml, step);
    return xar::parse_toc(src, heap);
}

// A result that parsed has no error to ask for, so success gets a text of its own. A comparison
// with an expected message then fails readably, and comparing with "(parsed)" asserts success.
std::string error_of(const Result<XarToc>& r) { return r ? std::string("(parsed)") : r.error().text(); }

// `name` goes in as it stands, so the caller passes text that is already encoded, or deliberately
// is not.
std::string file_b64(const std::string& id, const std::string& name, const std::string& inner = "") {
    return "<file id=\"" + id + "\"><name enctype=\"base64\">" + name + "</name>" + inner + "</file>";
}

// The files land at the third level, below xar and toc, which is where the parser accepts entries.
std::string doc(const std::string& files) { return "<?xml version=\"1.0\"?>\n<xar><toc>" + files + "</toc></xar>"; }

// Nothing is escaped here. Callers rely on it to put comments, entities and CDATA sections into a
// name, and `inner` may hold further file elements to make a folder with children.
std::string file(const std::string& id, const std::string& name, const std::string& inner = "") {
    return "<file id=\"" + id + "\"><name>" + name + "</name>" + inner + "</file>";
}

// An unknown or invalid reference is kept letter for letter, never dropped and never an error.
// D800 is a surrogate and 110000 lies above the last code point, 10FFFF, so neither becomes a
// character. The result is not scanned again: "&amp;lt;" gives "&lt;" and stops there.
TEST(XarXml, UnescapeDecodesOnlyNamedAndNumericReferences) {
    const std::pair<std::string, std::string> cases[] = {
        {"&lt;&gt;&amp;&quot;&apos;", "<>&\"'"},
        {"&#65;&#x41;&#X41;&#+65;", "AAAA"},
        {"&#xD800;", "&#xD800;"},
        {"&LT;", "&LT;"},
        {"&copy;", "&copy;"},
        {"a & b", "a & b"},
        {"&#x110000;", "&#x110000;"},
        {"&#xFFFFFFFFF;", "&#xFFFFFFFFF;"},
        {"&#;", "&#;"},
        {"&#xe9;&#233;", "\xC3\xA9\xC3\xA9"},
        {"&amp;lt;", "&lt;"},
        {"&#000000000065;", "&#000000000065;"},  // a body of 12 bytes stays
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(xml::unescape(in), want) << in;
    std::string storage;
    const std::string plain = "no references";
    // With nothing to decode, the two-argument form returns a view of its input and leaves
    // `storage` alone. Comparing the data pointers proves that no copy was made, and it also means
    // the input must outlive the result.
    EXPECT_EQ(xml::unescape(plain, storage).data(), plain.data());
}

TEST(XarXml, FindAttribute) {
    // Blanks around the equals sign and single quotes are both accepted.
    EXPECT_EQ(xml::find_attribute(" x = 'y'", "x"), "y");
    EXPECT_EQ(xml::find_attribute(" x=y", "x"), std::nullopt);
    // A value without quotes ends the search, so even the well-formed z after it is not found.
    EXPECT_EQ(xml::find_attribute(" x=y z=\"w\"", "z"), std::nullopt);
    // Of two attributes with one name the first counts.
    EXPECT_EQ(xml::find_attribute(" a=\"1\" style=\"sha1\" style=\"md5\"", "style"), "sha1");
    EXPECT_EQ(xml::find_attribute(" link=\"a&amp;b\"", "link"), "a&b");
    // Names are compared with their case.
    EXPECT_EQ(xml::find_attribute(" Style=\"x\"", "style"), std::nullopt);
    // A closing angle bracket inside quotes is part of the value and does not end the scan.
    EXPECT_EQ(xml::find_attribute(" a=\"x>y\" id='7'", "id"), "7");
}

TEST(XarXml, MarkupAcrossRefillsAndInQuotes) {
    // Comments, declarations and tags cut at every byte by one-byte reads.
    const std::string xml = doc("<!-- a -- comment --><?pi x?>" +
                                file("1", "a", "<type weird=\"x>y\">file</type >") +
                                "<![CDATA[ignored]]>" + file("2", "b<!-- c -->"));
    // Steps 1, 2, 3 and 7 put the read boundaries at different places in the same markup, and
    // SIZE_MAX gives the undivided reading they must agree with.
    for (size_t step : {size_t(1), size_t(2), size_t(3), size_t(7), SIZE_MAX}) {
        auto r = parse(xml, step);
        ASSERT_TRUE(r) << r.error().text() << " step " << step;
        ASSERT_EQ(r->entries.size(), 2u);
        EXPECT_EQ(r->name(0), "a");
        EXPECT_EQ(r->entries[0].kind, EntryKind::File);
        // The comment within the name adds nothing to its text, and the CDATA section between the
        // two files belongs to no field, so it is dropped.
        EXPECT_EQ(r->name(1), "b");
    }
}

TEST(XarXml, DoctypeEntitiesStayLiteralAndCdataKeepsAmpersands) {
    const std::string xml = "<!DOCTYPE xar [ <!ENTITY boom \"bang\"> ]>" +
                            doc(file("1", "&boom;") + file("2", "<![CDATA[a&amp;b<c]]>"));
    auto r = parse(xml, 5);
    ASSERT_TRUE(r) << r.error().text();
    // The declaration in the DOCTYPE is skipped, not stored, so the reference is as unknown as any
    // other and stays as written. This also rules out growth by nested entities.
    EXPECT_EQ(r->name(0), "&boom;");
    // Inside CDATA neither the ampersand nor the opening angle bracket has a meaning, so
    // unescaping must not be run over this part of the text.
    EXPECT_EQ(r->name(1), "a&amp;b<c");
}

TEST(XarXml, TagLengthsUpToTheWindow) {
    // A start tag of about 1,000,000 bytes fits once the window has grown;
    // one of 1,048,577 does not.
    std::string attr(1000000 - 20, 'v');
    auto ok = parse(doc("<file id=\"1\" pad=\"" + attr + "\"><name>n</name></file>"));
    ASSERT_TRUE(ok) << ok.error().text();
    EXPECT_EQ(ok->name(0), "n");
    // The two bracket bytes bring the tag to 1,048,577 bytes, one more than 1 MiB.
    std::string big(1048577 - 2, 'x');
    EXPECT_EQ(error_of(parse(doc("<" + big + ">"))), "corrupt archive: table of contents: markup too long");
    // A comment of several megabytes is not markup that must fit.
    auto comment = parse(doc("<!--" + std::string(3 << 20, '-') + " -->" + file("1", "c")));
    // The comment is over 3 MiB, three times the longest tag, so it has to be skipped piece by
    // piece while its end is still looked for.
    ASSERT_TRUE(comment) << comment.error().text();
}

TEST(XarXml, MalformedDocumentsFailWithTheirMessage) {
    const std::pair<std::string, std::string> cases[] = {
        {"<xar><toc>", "unterminated element"},
        {"<xar><toc></xar></toc>", "mismatched end tag"},
        {"</xar>", "mismatched end tag"},
        {"<xar></ xar>", "mismatched end tag"},
        {"<xar></>", "mismatched end tag"},
        {"<xar>< toc/></xar>", "empty tag name"},
        {"<xar><>", "empty tag name"},
        {"<xar><toc a=\">", "unterminated start tag"},
        {"<xar></xar", "unterminated end tag"},
        {"<xar><!-- never closed", "unterminated markup"},
        {"<xar><?pi", "unterminated markup"},
        {"<xar><![CDATA[abc", "unterminated markup"},
        {"<!DOCTYPE x [ <!ENTITY a 'b'>", "unterminated markup"},
        {"<xar><toc><file/></toc></xar>", "entry  has no name"},
    };
    // Three-byte reads make many of the constructs break off at a refill, where the end of input
    // must be told apart from a short read. The last case has no id, which is why its message has
    // two blanks after "entry".
    for (const auto& [xml, want] : cases) {
        auto r = parse(xml, 3);
        ASSERT_FALSE(r) << xml;
        EXPECT_EQ(r.error().text(), "corrupt archive: table of contents: " + want) << xml;
    }
    // A blank after the name in an end tag is allowed, while the table above refuses one before
    // it.
    EXPECT_TRUE(parse("<xar></xar >"));
    // Input of no bytes at all is a valid table without entries.
    auto empty = parse("");
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->entries.empty());
}

TEST(XarXml, NestingLimits) {
    // All tags are opened before the first is closed, so the depth reaches n and the end tags
    // match.
    auto nest = [](size_t n, const std::string& tag) {
        std::string s;
        for (size_t i = 0; i < n; ++i) s += "<" + tag + ">";
        for (size_t i = 0; i < n; ++i) s += "</" + tag + ">";
        return s;
    };
    // Below the second level an element nothing reads is passed over with
    // its content, where nesting is only counted.
    EXPECT_TRUE(parse(nest(5000, "e")));
    // 5000 levels pass here although 256 is the limit for files, because the depth is not tied to
    // a stack of entries.
    EXPECT_TRUE(parse("<xar><toc><ignored>" + nest(5000, "e") + "</ignored></toc></xar>"));
    // 256 nested file entries are accepted, the innermost path has 256
    // names; the 257th fails.
    auto files = [](size_t n) {
        std::string s;
        for (size_t i = 0; i < n; ++i) s += "<file id=\"" + std::to_string(i) + "\"><name>d</name>";
        for (size_t i = 0; i < n; ++i) s += "</file>";
        return doc(s);
    };
    auto deep = parse(files(256));
    ASSERT_TRUE(deep) << deep.error().text();
    // Entries are numbered in the order of their start tags, so the innermost of 256 is index 255.
    // Its path is 256 times "d" with 255 slashes between.
    std::string want = "d";
    for (int i = 1; i < 256; ++i) want += "/d";
    EXPECT_EQ(deep->path(255), want);
    EXPECT_EQ(error_of(parse(files(257))), "corrupt archive: table of contents: folders nested too deeply");
}

TEST(XarXml, TextLimits) {
    // One byte over 256 KiB. This limit acts while text is being collected, so its message names
    // the element. The smaller limits below apply to a finished entry, and their messages name its
    // id.
    const std::string long_text(262145, 'n');
    EXPECT_EQ(error_of(parse(doc(file("1", long_text)))), "corrupt archive: table of contents: <name> is too long");
    EXPECT_EQ(error_of(parse(doc(file("1", "a", "<link>" + long_text + "</link>")))),
              "corrupt archive: table of contents: <link> is too long");
    // The same text in an element nothing reads is dropped.
    EXPECT_TRUE(parse(doc(file("1", "a", "<user>" + long_text + "</user>"))));
    // A name may have 4096 bytes: 4097 fail here, and exactly 4096 pass in the check after it.
    EXPECT_EQ(error_of(parse(doc(file("7", std::string(4097, 'n'))))),
              "corrupt archive: table of contents: entry 7 has a name too long");
    EXPECT_TRUE(parse(doc(file("7", std::string(4096, 'n')))));
    // 65537 is 64 KiB plus one, well under the limit for collected text, so it is the entry's own
    // rule for links that refuses it.
    EXPECT_EQ(error_of(parse(doc(file("8", "a", "<link>" + std::string(65537, 'l') + "</link>")))),
              "corrupt archive: table of contents: entry 8 has a link too long");
}

TEST(XarXml, SizeLimitComesBeforeTheParseError) {
    // Exactly 256 MiB of table is read; one byte more is too large, even
    // when the cut leaves the XML broken.
    const std::string head = doc(file("1", "a")) + "<!--";
    const std::string tail = "-->";
    // The filler is sized so that head, fill and tail add up to kMaxToc exactly. It sits in a
    // comment, so it yields no entries and only the byte count matters.
    const uint64_t fill = xar::kMaxToc - head.size() - tail.size();
    Generated exact(head, fill, ' ', tail);
    auto r = xar::parse_toc(exact, 0);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->entries.size(), 1u);
    // With one more blank the final bracket falls beyond the limit. What was read then ends in an
    // open comment, which alone would be reported as unterminated markup, yet the size must be
    // what the user is told.
    Generated over(head, fill + 1, ' ', tail);
    auto big = xar::parse_toc(over, 0);
    ASSERT_FALSE(big);
    EXPECT_EQ(big.error().text(), "unsupported: XAR table of contents too large");
}

TEST(XarToc, SchemaFields) {
    const std::string xml = doc(
        "<checksum style=\"sha1\"><offset>0</offset><size>20</size></checksum>"
        "<file id=\"1\"><name>dir</name><type>directory</type><mode>040755</mode>"
        "<mtime>2024-02-30T10:00:00Z</mtime>" +
        file("2", " spaced ",
             "<type>file</type><mode>0100644</mode><mtime>2024-13-01T00:00:00Z</mtime>"
             "<data><offset>10</offset><length>5</length><size>9</size>"
             "<encoding style=\"application/x-gzip\"/>"
             "<archived-checksum style=\"sha1\">0102030405060708090a0b0c0d0e0f1011121314</archived-checksum>"
             "<extracted-checksum style=\"md5\">00</extracted-checksum></data>") +
        "</file>" +
        file_b64("3", " bGluaw== ", "<type>symlink</type><link>target&amp;x</link>") +
        file("4", "nodata", "<type>file</type><data><offset>1</offset></data>") +
        file("5", "enc", "<data><offset>0</offset><length>1</length><encoding/></data>") +
        file("6", "n1", "<name>n2</name><mode>zz</mode><mtime>2024-01-01 00:00:00</mtime>") +
        "<file id=\"7\"><name>x</name><type>fifo</type></file>");
    // The heap starts at 1000 here so that an offset which was not rebased would show.
    auto r = parse(xml, 4, 1000);
    ASSERT_TRUE(r) << r.error().text();
    const XarToc& t = *r;
    ASSERT_EQ(t.entries.size(), 7u);
    EXPECT_EQ(t.checksum_offset, 0u);
    EXPECT_EQ(t.checksum_size, 20u);
    EXPECT_EQ(t.checksum_style, "sha1");

    EXPECT_EQ(t.entries[0].kind, EntryKind::Folder);
    // The file type bits of 040755 are dropped and only the permissions remain.
    EXPECT_EQ(t.entries[0].mode, 0755);
    // February 2024 has 29 days, so day 30 runs over into the next month instead of being refused.
    EXPECT_EQ(t.entries[0].time, EntryTime::utc(1709287200));  // 1 March 2024 10:00:00
    EXPECT_FALSE(t.entries[0].has_data());

    const XarEntry& f = t.entries[1];
    // Blanks at either end of a plain name belong to it, and the path is built from the names of
    // the enclosing file elements.
    EXPECT_EQ(t.path(1), "dir/ spaced ");
    EXPECT_EQ(f.kind, EntryKind::File);
    EXPECT_EQ(f.mode, 0644);
    // A month of 13 does not run over as a day does: the entry just has no time, and the parse
    // goes on.
    EXPECT_TRUE(f.time.is_none());
    // The heap start of 1000 plus the entry's offset of 10.
    EXPECT_EQ(f.data_offset, 1010u);
    EXPECT_EQ(f.data_length, 5u);
    EXPECT_EQ(f.data_size, 9u);
    EXPECT_EQ(f.encoding, xar::kZlib);
    // The digest comes from archived-checksum, and the md5 of the extracted data next to it must
    // not replace it. Its 40 hex digits give 20 bytes, from 01 to 14.
    Digest d = t.archived(1);
    EXPECT_EQ(d.kind, DigestKind::Sha1);
    EXPECT_EQ(d.bytes[0], 1);
    EXPECT_EQ(d.bytes[19], 0x14);

    // The blanks around the base64 text are ignored, unlike those of a plain name.
    EXPECT_EQ(t.name(2), "link");
    EXPECT_EQ(t.entries[2].kind, EntryKind::Symlink);
    EXPECT_EQ(t.link(2), "target&x");
    EXPECT_FALSE(t.entries[3].has_data());  // offset without length
    // An encoding element without a style counts as stored data.
    EXPECT_EQ(t.entries[4].encoding, xar::kStored);
    // No type element at all leaves the kind at Other, as does a type that is not known, like the
    // fifo below.
    EXPECT_EQ(t.entries[4].kind, EntryKind::Other);
    // When an element is repeated the later one wins.
    EXPECT_EQ(t.name(5), "n2");
    EXPECT_EQ(t.text.find("n1"), std::string::npos);  // the replaced name left no copy
    // "zz" is not octal, so the mode is absent rather than 0. The time is absent as well, since it
    // lacks the T and the Z.
    EXPECT_FALSE(t.entries[5].has_mode);
    EXPECT_TRUE(t.entries[5].time.is_none());
    EXPECT_EQ(t.entries[6].kind, EntryKind::Other);
}

TEST(XarToc, EntriesOnlyInsideTocOrFile) {
    auto r = parse("<xar><file id=\"0\"><name>out</name></file><toc><x><file id=\"1\"><name>in-x</name></file></x>" +
                   file("2", "ok") + "</toc><name>stray</name></xar>");
    ASSERT_TRUE(r) << r.error().text();
    // The first file sits directly in xar and the second in an unknown element within toc, so both
    // are passed over with their names. Only a file whose parent is toc or another file counts.
    ASSERT_EQ(r->entries.size(), 1u);
    EXPECT_EQ(r->name(0), "ok");
}

TEST(XarToc, Base64NamesAndChecksums) {
    auto r = parse(doc(file_b64("1", "/w==") + file_b64("2", "!!") +
                       file("3", "c", "<data><offset>0</offset><length>1</length>"
                                      "<archived-checksum style=\"sha256\">" + std::string(63, 'a') +
                                      "</archived-checksum></data>")));
    ASSERT_TRUE(r) << r.error().text();
    // The text decodes to the single byte FF, which is not UTF-8, so the replacement character
    // U+FFFD stands in for it.
    EXPECT_EQ(r->name(0), "\xEF\xBF\xBD");
    // No character here is in the base64 alphabet, so the name is empty. It was still given, so
    // this is not the error for an entry without a name.
    EXPECT_EQ(r->name(1), "");
    // SHA-256 takes 64 hex digits. With 63 the checksum is treated as absent and the archive still
    // opens.
    EXPECT_EQ(r->archived(2).kind, DigestKind::None);
    EXPECT_EQ(xar::decode_base64("aGVs bG8="), "hello");
}

TEST(XarToc, HardLinks) {
    auto r = parse(doc(file("1", "target", "<type>file</type>") + file("2", "dir", "<type>directory</type>") +
                       file("3", "orig", "<type link=\"original\">hardlink</type>") +
                       file("4", "to-missing", "<type link=\"99\">hardlink</type>") +
                       file("5", "to-dir", "<type link=\"2\">hardlink</type>") +
                       file("6", "to-link", "<type link=\"7\">hardlink</type>") +
                       file("7", "good", "<type link=\"1\">hardlink</type>") +
                       file("1", "same-id", "<type>file</type>")));
    ASSERT_TRUE(r) << r.error().text();
    const auto& e = r->entries;
    // "original" marks the file that others point to, so the entry is a plain file and not a link.
    EXPECT_EQ(e[2].kind, EntryKind::File);
    EXPECT_FALSE(e[2].is_hard_link);
    EXPECT_EQ(e[3].kind, EntryKind::Other);
    EXPECT_EQ(e[4].kind, EntryKind::Other);
    // Its target, id 7, is itself a hard link. Chains are not followed, even though that link
    // resolves.
    EXPECT_EQ(e[5].kind, EntryKind::Other);
    EXPECT_TRUE(e[6].is_hard_link);
    // link_target is an index into the entries, not an id. Index 7 comes after this entry, so
    // links can only be settled once the whole table is read.
    EXPECT_EQ(e[6].link_target, 7u);  // the later entry of id 1
}

TEST(XarToc, DataRangesAndEncodings) {
    auto offset = [](const std::string& off) {
        return doc(file("1", "f", "<data><offset>" + off + "</offset><length>10</length></data>"));
    };
    // The offset is 2^64 - 16 and fits 64 bits, even with the length of 10 added. Only adding the
    // heap start of 100 overflows, so that sum has to be checked too.
    EXPECT_EQ(error_of(parse(offset("18446744073709551600"))), "corrupt archive: table of contents: f: bad data offset");
    EXPECT_EQ(error_of(parse(offset("18446744073709551616"))), "(parsed)");  // unreadable: no data
    // The message carries the full path, d/f, not just the name of the entry.
    EXPECT_EQ(error_of(parse(doc("<file id=\"1\"><name>d</name>" +
                                 file("2", "f", "<data><offset>0</offset><length>1</length>"
                                                "<encoding style=\"application/x-compress\"/></data>") +
                                 "</file>"))),
              "unsupported: d/f: XAR encoding application/x-compress");
    // An unknown style without data is no error.
    EXPECT_TRUE(parse(doc(file("1", "f", "<data><encoding style=\"application/x-compress\"/></data>"))));
}

TEST(XarToc, PathBudget) {
    std::string name(4000, 'p');
    std::string s;
    for (int i = 0; i < 17; ++i) s += "<file id=\"" + std::to_string(i) + "\"><name>" + name + "</name>";
    for (int i = 0; i < 17; ++i) s += "</file>";
    // Sixteen names of 4000 bytes with 15 slashes make 64,015 bytes and pass, and the seventeenth
    // brings the path to 68,016. Each name alone is below the limit for names.
    EXPECT_EQ(error_of(parse(doc(s))), "corrupt archive: table of contents: entry 16 has a path too long");
}

TEST(XarToc, ThreadedParseMatchesAndForwardsErrors) {
    std::string files;
    for (int i = 0; i < 20000; ++i) files += file(std::to_string(i), "file" + std::to_string(i));
    const std::string xml = doc(files);
    // Reading uses a source up, so each parse gets its own over the same bytes. The document is
    // about 898,000 bytes, more than three chunks of 262,144.
    io::MemorySource one(std::vector<uint8_t>(xml.begin(), xml.end()));
    auto a = xar::parse_toc(one, 0);
    io::MemorySource two(std::vector<uint8_t>(xml.begin(), xml.end()));
    auto b = xar::parse_large_toc(two, 0);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->entries.size(), b->entries.size());
    // Equal text shows that names came over whole even where a chunk ended inside one.
    EXPECT_EQ(a->text, b->text);
    // An exact multiple of the chunk size ends with the empty marker.
    std::string exact = doc("") + std::string(4 * 262144 - doc("").size(), ' ');
    // Blanks after the closing tag pad the document to 4 times 262,144 bytes, so no short chunk
    // marks the end.
    io::MemorySource three(std::vector<uint8_t>(exact.begin(), exact.end()));
    EXPECT_TRUE(xar::parse_large_toc(three, 0));
    // A decoder error after half the document reaches the parse.
    FailsAfter broken(xml.substr(0, xml.size() / 2));
    // The XML is also cut in the middle here, so a parser that took the failure for an end of
    // input would report unterminated markup instead of the source's own words.
    auto c = xar::parse_large_toc(broken, 0);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().text(), "corrupt archive: table of contents: incorrect header check");
}

TEST(XarToc, CivilTime) {
    EXPECT_EQ(xar::civil_to_unix(1970, 1, 1, 0, 0, 0), 0);
    EXPECT_EQ(xar::civil_to_unix(2000, 3, 1, 0, 0, 0), 951868800);
    // One second before the epoch: the division into days has to work for negative values too.
    EXPECT_EQ(xar::civil_to_unix(1969, 12, 31, 23, 59, 59), -1);
    // The day is not checked against the month. April has 30 days, so day 31 is 1 May.
    EXPECT_EQ(xar::civil_to_unix(2024, 4, 31, 0, 0, 0), xar::civil_to_unix(2024, 5, 1, 0, 0, 0));
}

}  // namespace
}  // namespace ombix
