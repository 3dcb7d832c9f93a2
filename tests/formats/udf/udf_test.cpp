// The UDF catalogue on hand-made volumes: every structure the reader
// follows (anchors, partitions, metadata partitions and their mirror, file
// entries, allocation chains, embedded data, holes, links, names, times),
// and hostile values that must end within the budgets with a clear error.
#include <gtest/gtest.h>

#include <ctime>
#include <cstdlib>
#include <functional>
#include <random>

#include "engine/archive/archive.hpp"
#include "engine/base/bytes.hpp"
#include "engine/extract/options.hpp"
#include "engine/formats/udf/udf.hpp"
#include "formats/cdimage/disc_builder.hpp"
#include "formats/udf/udf_builder.hpp"
#include "support/mutation.hpp"

namespace ombix::udf_test {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using B = test::UdfBuilder;
using Bytes = B::Bytes;

// The expected times are built with timegm, which reads the fields as UTC, so the tests don't
// depend on the machine's time zone. struct tm counts years from 1900 and months from 0, hence the
// two subtractions.
int64_t utc(int year, int month, int day, int hour, int minute, int second) {
    std::tm t{};
    t.tm_year = year - 1900, t.tm_mon = month - 1, t.tm_mday = day;
    t.tm_hour = hour, t.tm_min = minute, t.tm_sec = second;
    return ::timegm(&t);
}

// The volume goes to one fixed name, so a second call in the same directory replaces the first
// volume.
Result<cdimage::ImageCatalogue> mount(const TempDir& dir, const Bytes& image) {
    test::write_file(dir / "v.udf", image);
    return test::mount(dir / "v.udf");
}

// The same length and seed must give the same bytes: the 7-Zip comparison checks a volume from one
// make_sample call against the contents recorded by another.
std::string text(size_t n, uint32_t seed) {
    const auto b = test::text_bytes(n, seed);
    return {b.begin(), b.end()};
}

// A descriptor block of further allocation descriptors.
void allocation_extent(B& b, uint32_t block, const Bytes& ads) {
    // The block is cleared first, then the descriptors' byte count goes to offset 20 and the
    // descriptors themselves start at 24. The tag comes last because it is computed over those 24
    // + ads.size() bytes. Header and descriptors together have to fit in one block.
    uint8_t* d = b.at(block);
    std::memset(d, 0, B::kBlock);
    B::put32(d + 20, static_cast<uint32_t>(ads.size()));
    std::memcpy(d + 24, ads.data(), ads.size());
    B::tag(d, 258, block, 24 + ads.size());
}

// A file whose descriptors go through `links` allocation extent
// descriptors, the last holding its one recorded extent.
uint32_t chained_file(B& b, int links, const std::string& content) {
    // With links = 2 the chain reads: file entry, aed[0], aed[1], data. With links = 0 the entry
    // points straight at the data.
    const uint32_t data = b.data(Bytes(content.begin(), content.end()));
    const uint32_t fe = b.alloc();
    std::vector<uint32_t> aed(links);
    // All the blocks are reserved before one is written, since each extent must name the block of
    // the next.
    for (auto& a : aed) a = b.alloc();
    // Extent type 3 in a descriptor means that more descriptors follow at that block, not file
    // data. Every link but the last holds just such a pointer.
    for (int i = 0; i < links; ++i)
        allocation_extent(b, aed[i], i + 1 < links ? B::short_ad(B::kBlock, aed[i + 1], 3)
                                                   : B::short_ad(static_cast<uint32_t>(content.size()), data));
    // The entry's fields are the file type (5 is a plain file), the permissions, the size, the
    // descriptor form (0 short, 1 long, 2 extended, 3 data embedded in the entry) and the
    // descriptors or data.
    b.file_entry(fe, {5, 0644, content.size(), 0, links ? B::short_ad(B::kBlock, aed[0], 3)
                                                      : B::short_ad(static_cast<uint32_t>(content.size()), data)});
    return fe;
}

// Folders nested `levels` deep below the root, each named "d".
Bytes nested(int levels) {
    B b(1024);
    // One entry more than there are levels, because fe[0] is the root. The root is not listed
    // itself, so nested(256) yields 256 catalogue entries.
    std::vector<uint32_t> fe(levels + 1);
    // Parent and child name each other's blocks, so every entry gets its block before a folder is
    // written.
    for (auto& f : fe) f = b.alloc();
    for (int i = 0; i <= levels; ++i) {
        // The root is its own parent, as UDF has it.
        std::vector<Bytes> fids = {B::parent_fid(i ? fe[i - 1] : fe[0])};
        // The value 2 is the identifier's folder flag. The deepest folder gets no child and ends
        // the chain.
        if (i < levels) fids.push_back(B::fid(B::d8("d"), fe[i + 1], 2));
        b.folder(fids, fe[i]);
    }
    return b.finish(fe[0]);
}

// The paths are the ones the catalogue reports, not the stored names, so they can be used directly
// to find the extracted files. Folders and the link are left out and checked separately.
struct Sample {
    Bytes image;
    std::map<std::string, std::string> files;  // path -> content
};

// Root: a.txt (0640, zoned time with fractions), sub/ with deep.txt, an
// embedded file, a file with a hole in an extended entry with long
// descriptors, a file continued in an allocation extent, a link, a UTF-16
// name and a name with a slash (both sharing a.txt's entry), a deleted
// name, a file without a time.
// 7-Zip reads no allocation extents, unrecorded extents or links: `peer`
// records the file's parts in its entry and the hole, and has no link.
Sample make_sample(bool peer = false) {
    B b;
    Sample s;
    // Both folders need their blocks now, since the identifiers refer to them, but are written
    // last, when the entries they list exist.
    const uint32_t root = b.alloc(), sub = b.alloc();

    const uint32_t a = b.alloc();
    const uint32_t a_data = b.data(Bytes{'h', 'e', 'l', 'l', 'o', '\n'});
    // The stamp is 05:06:07 in a zone 60 minutes ahead of UTC, so 04:06:07 UTC. The last three
    // values are hundredths of a second, hundreds of microseconds and microseconds: 12, 3 and 4
    // make 120,000 + 300 + 4 = 120,304 microseconds.
    b.file_entry(a, {5, 0640, 6, 0, B::short_ad(6, a_data), false, B::stamp(60, 2021, 3, 4, 5, 6, 7, 12, 3, 4)});
    s.files["a.txt"] = "hello\n";

    const uint32_t embedded = b.alloc();
    // With descriptor form 3 the six bytes sit where the descriptors would be, so the file has no
    // data block of its own.
    b.file_entry(embedded, {5, 0600, 6, 3, Bytes{'i', 'n', 'l', 'i', 'n', 'e'}});
    s.files["embedded"] = "inline";

    // The part before the hole fills whole blocks (4096 is two), as an extent that is not the last
    // must. Only the final part may end inside a block. The total is 4096 + 2048 + 100 = 6244.
    const std::string p1 = text(4096, 1), p3 = text(100, 2);
    const uint32_t d1 = b.data(Bytes(p1.begin(), p1.end())), d3 = b.data(Bytes(p3.begin(), p3.end()));
    const uint32_t holey = b.alloc();
    // Type 1 marks an extent with no recorded data, which reads as zeros. The peer volume records
    // 2048 real zeros instead, so both variants have the same content.
    const Bytes hole = peer ? B::long_ad(2048, b.data(Bytes(2048, 0)), 0) : B::long_ad(2048, 0, 0, 1);
    b.file_entry(holey, {5, 0644, 4096 + 2048 + 100, 1, B::cat({B::long_ad(4096, d1, 0), hole, B::long_ad(100, d3, 0)}),
                         true});
    s.files["holey"] = p1 + std::string(2048, '\0') + p3;

    // Two full blocks and a tail of 500 bytes: 4596 in all. The first is named by the file entry,
    // the other two by the allocation extent.
    const std::string c1 = text(2048, 3), c2 = text(2048, 4), c3 = text(500, 5);
    const uint32_t e1 = b.data(Bytes(c1.begin(), c1.end())), e2 = b.data(Bytes(c2.begin(), c2.end())),
                   e3 = b.data(Bytes(c3.begin(), c3.end()));
    const uint32_t chained = b.alloc(), aed = b.alloc();
    allocation_extent(b, aed, B::cat({B::short_ad(2048, e2), B::short_ad(500, e3)}));
    if (!peer)
        b.file_entry(chained, {5, 0644, 4596, 0, B::cat({B::short_ad(2048, e1), B::short_ad(B::kBlock, aed, 3)})});
    else
        b.file_entry(chained, {5, 0644, 4596, 0, B::cat({B::short_ad(2048, e1), B::short_ad(2048, e2), B::short_ad(500, e3)})});
    s.files["chained"] = c1 + c2 + c3;

    const uint32_t notime = b.alloc();
    // Day 0 is not a date, so the catalogue must report no time instead of a normalised one.
    b.file_entry(notime, {5, 0644, 0, 0, {}, false, B::stamp(0, 2021, 3, 0, 0, 0, 0)});
    s.files["notime"] = "";

    const uint32_t deep = b.file("deep\n");
    s.files["sub/deep.txt"] = "deep\n";
    // The key is the UTF-8 form of the name that is stored below as 16-bit characters.
    s.files["F\xC3\xA9\xD0\xB6\xCE\x98"] = "hello\n";
    // The stored name is "x/y". The slash becomes an underscore, so one name can't turn into a
    // folder and a file.
    s.files["x_y"] = "hello\n";

    // An empty element adds no bytes to the folder, which is how the peer volume goes without the
    // link.
    const Bytes link = peer ? Bytes{} : B::fid(B::d8("link"), b.link(B::link_path({"..", "lib", "x"})));
    // The order of these identifiers is the order the catalogue test expects. The value 4 on
    // "gone" is the deleted flag, so that name must not be listed.
    b.folder({B::parent_fid(root), B::fid(B::d8("a.txt"), a), B::fid(B::d8("sub"), sub, 2),
              B::fid(B::d8("embedded"), embedded), B::fid(B::d8("holey"), holey),
              B::fid(B::d8("chained"), chained), link,
              B::fid(B::d16(u"F\u00e9\u0436\u0398"), a), B::fid(B::d8("gone"), a, 4), B::fid(B::d8("x/y"), a),
              B::fid(B::d8("notime"), notime)},
             root);
    b.folder({B::parent_fid(root), B::fid(B::d8("deep.txt"), deep)}, sub, 0700);
    s.image = b.finish(root);
    return s;
}

TEST(UdfCatalogue, ListsEveryStructureOfTheSample) {
    TempDir dir;
    const Sample s = make_sample();
    auto cat = mount(dir, s.image);
    ASSERT_TRUE(cat) << cat.error().text();
    std::vector<std::string> order;
    for (const auto& e : cat->entries) order.push_back(e.path);
    // The root's own names come first, in their stored order, and the contents of "sub" follow
    // after the last of them, not directly after "sub".
    EXPECT_EQ(order, (std::vector<std::string>{"a.txt", "sub", "embedded", "holey", "chained", "link",
                                               "F\xC3\xA9\xD0\xB6\xCE\x98", "x_y", "notime", "sub/deep.txt"}));
    auto m = test::by_path(cat->entries);
    // The mode carries the POSIX file type bits above the permissions: 0100000 for a file, 040000
    // for a folder, 0120000 for a link.
    EXPECT_EQ(m["a.txt"].mode, 0100640u);
    // 120,304 microseconds are 120,304,000 nanoseconds, and the hour is one less than stored
    // because of the 60 minute offset.
    EXPECT_EQ(m["a.txt"].time, EntryTime::utc(utc(2021, 3, 4, 4, 6, 7), 120'304'000));
    EXPECT_EQ(m["sub"].kind, EntryKind::Folder);
    EXPECT_EQ(m["sub"].mode, 040700u);
    EXPECT_EQ(m["embedded"].mode, 0100600u);
    EXPECT_EQ(m["holey"].size, 6244u);
    EXPECT_EQ(m["chained"].size, 4596u);
    EXPECT_EQ(m["link"].kind, EntryKind::Symlink);
    EXPECT_EQ(m["link"].link, "../lib/x");
    EXPECT_EQ(m["link"].mode, 0120777u);
    // The target is held in the link field, and its stored path doesn't count as file size.
    EXPECT_EQ(m["link"].size, 0u);
    EXPECT_EQ(m["notime"].time, EntryTime::none());
    // No stamp was given for this file, so this is the builder's own default time.
    EXPECT_EQ(m["sub/deep.txt"].time, EntryTime::utc(utc(2021, 3, 4, 5, 6, 7)));
    // Embedded data lies in its file entry's own sector.
    for (const auto& e : cat->entries) {
        if (e.path != "embedded") continue;
        ASSERT_EQ(e.extents.size(), 1u);
        // The fixed part of a plain file entry is 176 bytes long. Without extended attributes the
        // embedded data starts right behind it.
        EXPECT_EQ(e.extents[0].byte_offset, 176u);
    }
}

// The sample is opened through the general archive interface, so this covers detection of the
// format, extraction and the test run as well as the catalogue.
TEST(UdfCatalogue, SampleExtractsItsBytes) {
    TempDir dir;
    const Sample s = make_sample();
    test::write_file(dir / "v.udf", s.image);
    auto reader = archive::open(dir / "v.udf", OpenOptions{});
    ASSERT_TRUE(reader) << reader.error().text();
    CancelFlag cancel;
    Progress progress(cancel);
    auto out = (*reader)->extract(dir / "out", ExtractOptions{}, progress);
    ASSERT_TRUE(out) << out.error().text();
    for (const auto& [path, content] : s.files) EXPECT_EQ(test::read_text(dir / "out" / path), content) << path;
    EXPECT_EQ(fs::read_symlink(dir / "out/link"), "../lib/x");
    // Testing gets a progress object of its own, because the first one has already counted the
    // extraction.
    Progress tp(cancel);
    ASSERT_TRUE((*reader)->test(ExtractOptions{}, tp));

    // 7-Zip reads the same bytes from the hand-made volume.
    if (!test::have_tool("7zz")) return;
    // The peer volume has the same file contents laid out differently, so s.files from the first
    // sample still says what 7-Zip must produce.
    test::write_file(dir / "v.udf", make_sample(true).image);
    auto r = test::run("7zz x -y -bd -o" + test::sh_quote((dir / "peer").string()) + " " +
                       test::sh_quote((dir / "v.udf").string()));
    ASSERT_EQ(r.status, 0) << r.output;
    for (const auto& [path, content] : s.files) {
        if (path == "x_y") continue;  // 7-Zip keeps the slash
        EXPECT_EQ(test::read_text(dir / "peer" / path), content) << path;
    }
}

// Sound volumes at the edges of the rules.
TEST(UdfCatalogue, VolumesAtTheLimitsMount) {
    TempDir dir;
    {
        SCOPED_TRACE("only the anchor at the last sector");
        B b;
        const uint32_t root = b.alloc();
        b.folder({B::parent_fid(root), B::fid(B::d8("f"), b.file("x"))}, root);
        B::Options o;
        // Sector 256 is the usual place of the anchor. Without it the reader has to find the copy
        // in the last sector.
        o.anchor_256 = false;
        auto cat = mount(dir, b.finish(root, o));
        ASSERT_TRUE(cat) << cat.error().text();
        EXPECT_EQ(cat->entries.size(), 1u);
    }
    {
        SCOPED_TRACE("16 chained allocation extents");
        B b;
        const uint32_t root = b.alloc();
        b.folder({B::parent_fid(root), B::fid(B::d8("f"), chained_file(b, 16, "chained"))}, root);
        auto cat = mount(dir, b.finish(root));
        ASSERT_TRUE(cat) << cat.error().text();
        EXPECT_EQ(cat->entries[0].size, 7u);
    }
    {
        SCOPED_TRACE("256 folder levels");
        auto cat = mount(dir, nested(256));
        ASSERT_TRUE(cat) << cat.error().text();
        EXPECT_EQ(cat->entries.size(), 256u);
    }
    {
        SCOPED_TRACE("descriptors covering more than the size are trimmed");
        B b;
        const uint32_t root = b.alloc(), fe = b.alloc(), d = b.data(Bytes(3000, 'z'));
        // The descriptors cover 3000 + 2048 bytes for a file of 10. The first extent is cut to 10
        // bytes and the hole behind it disappears, which leaves one extent.
        b.file_entry(fe, {5, 0644, 10, 0, B::cat({B::short_ad(3000, d), B::short_ad(2048, 0, 1)})});
        b.folder({B::parent_fid(root), B::fid(B::d8("f"), fe)}, root);
        auto cat = mount(dir, b.finish(root));
        ASSERT_TRUE(cat) << cat.error().text();
        ASSERT_EQ(cat->entries[0].extents.size(), 1u);
        EXPECT_EQ(cat->entries[0].extents[0].length, 10u);
    }
}

// A volume whose root holds the given identifiers (after the parent's).
Bytes with_root(B& b, std::vector<Bytes> fids, const B::Options& o = {}, uint32_t root = 0) {
    // Zero means that the caller has no root yet. Cases whose other structures must name the root
    // reserve it themselves and pass it in.
    if (!root) root = b.alloc();
    fids.insert(fids.begin(), B::parent_fid(root));
    b.folder(fids, root);
    return b.finish(root, o);
}

// A type 2 partition map is 64 bytes: type, length, then an identifier whose text starts at offset
// 5 behind a flags byte. That text field has 23 bytes, which "*UDF Metadata Partition" fills
// exactly. The rest stays zero unless the caller sets it.
Bytes map_type2(const char* id) {
    Bytes m(64, 0);
    m[0] = 2, m[1] = 64;
    std::memcpy(m.data() + 5, id, std::strlen(id));
    return m;
}

// The image is built by a function, so each volume exists only while its case runs. The error is
// compared whole, kind and text, so rewording a message in the reader means changing it here too.
struct HostileCase {
    const char* name;
    std::function<Bytes()> build;
    EngineError error;
};

// Each case must leave intact what the reader checks before it reaches the damage, or an earlier
// error would hide the one under test. That is why many cases write a fresh tag after changing a
// field.
const HostileCase kHostile[] = {
    {"folder loop",
     [] {
         B b;
         // The root's block is reserved here because "sub" has to name it, which closes the loop
         // root, sub, root.
         const uint32_t root = b.alloc(), sub = b.alloc();
         b.folder({B::parent_fid(root), B::fid(B::d8("again"), root, 2)}, sub);
         return with_root(b, {B::fid(B::d8("sub"), sub, 2)}, {}, root);
     },
     EngineError::corrupt("folder loop in the image")},
    {"257 folder levels", [] { return nested(257); }, EngineError::corrupt("folders nested too deep")},
    {"17 chained allocation extents",
     [] {
         B b;
         const uint32_t f = chained_file(b, 17, "x");
         return with_root(b, {B::fid(B::d8("f"), f)});
     },
     EngineError::corrupt("UDF allocation chain too long")},
    {"size beyond the descriptors",
     [] {
         B b;
         const uint32_t fe = b.alloc(), d = b.data(Bytes(6, 'x'));
         // The size claims 10^12 bytes while one descriptor covers 6. The message must give both
         // numbers.
         b.file_entry(fe, {5, 0644, 1'000'000'000'000, 0, B::short_ad(6, d)});
         return with_root(b, {B::fid(B::d8("f"), fe)});
     },
     EngineError::corrupt("UDF file shorter than its size (6 of 1000000000000 bytes recorded)")},
    {"extent outside the partition",
     [] {
         B b;
         const uint32_t fe = b.alloc();
         // The extent starts in the last block of the partition and is two blocks long, so only
         // its second block lies outside.
         b.file_entry(fe, {5, 0644, 4096, 0, B::short_ad(4096, b.part_length() - 1)});
         return with_root(b, {B::fid(B::d8("f"), fe)});
     },
     EngineError::corrupt("UDF block outside the partition")},
    {"extent past the image",
     [] {
         B b;
         const uint32_t fe = b.alloc();
         b.file_entry(fe, {5, 0644, 2048, 0, B::short_ad(2048, b.part_length() + 50)});
         B::Options o;
         // The partition is declared 100 blocks longer than it is. Block +50 then passes the
         // partition check, and the check against the image size has to catch it.
         o.pd_length = b.part_length() + 100;
         return with_root(b, {B::fid(B::d8("f"), fe)}, o);
     },
     EngineError::corrupt("UDF extent past the end of the image")},
    {"file entry checksum",
     [] {
         B b;
         const uint32_t f = b.file("x");
         // Byte 4 of a tag is its checksum, the sum of the other 15 bytes modulo 256. Flipping one
         // bit there is enough for a mismatch.
         b.at(f)[4] ^= 1;
         return with_root(b, {B::fid(B::d8("f"), f)});
     },
     EngineError::corrupt("UDF descriptor tag checksum mismatch")},
    {"not a file entry",
     [] {
         B b;
         const uint32_t f = b.file("x");
         // The new tag is valid in itself, so the checksum passes and just the identifier is
         // wrong: a file entry has 261, or 266 in its extended form.
         B::tag(b.at(f), 262, f, 512);
         return with_root(b, {B::fid(B::d8("f"), f)});
     },
     EngineError::corrupt("UDF file entry expected")},
    {"not a file identifier",
     [] {
         B b;
         Bytes fid = B::fid(B::d8("f"), b.file("x"));
         B::tag(fid.data(), 261, 0, fid.size());
         return with_root(b, {fid});
     },
     EngineError::corrupt("UDF file identifier expected")},
    {"file identifier past the folder end",
     [] {
         B b;
         Bytes fid = B::fid(B::d8("f"), b.file("x"));
         // Byte 19 is the length of the name. The identifier now claims 38 + 200 bytes, far more
         // than the folder's data has left. The tag is then written again so that the length gets
         // read at all.
         fid[19] = 200;
         B::tag(fid.data(), 257, 0, fid.size());
         return with_root(b, {fid});
     },
     EngineError::corrupt("UDF file identifier past the folder end")},
    {"embedded data too long",
     [] {
         B b;
         const uint32_t fe = b.alloc();
         b.file_entry(fe, {5, 0644, 100, 3, Bytes(10, 'x')});
         return with_root(b, {B::fid(B::d8("f"), fe)});
     },
     EngineError::corrupt("UDF embedded data too long")},
    {"file entry larger than a block",
     [] {
         B b;
         const uint32_t fe = b.alloc();
         B::Entry e{5, 0644, 8, 0, B::short_ad(8, 1)};
         // The fixed 176 bytes and 1900 of attributes make 2076, already past the 2048 of a block
         // before the descriptor is counted.
         e.ea_length = 1900;
         b.file_entry(fe, e);
         return with_root(b, {B::fid(B::d8("f"), fe)});
     },
     EngineError::corrupt("UDF file entry larger than a block")},
    {"extended allocation descriptors",
     [] {
         B b;
         const uint32_t fe = b.alloc();
         b.file_entry(fe, {5, 0644, 8, 2, Bytes(20, 0)});
         return with_root(b, {B::fid(B::d8("f"), fe)});
     },
     EngineError::unsupported("UDF extended allocation descriptors")},
    {"allocation extent expected",
     [] {
         B b;
         const uint32_t fe = b.alloc(), other = b.file("x");
         // The type 3 descriptor leads to another file's entry. Its tag is sound but is not that
         // of an allocation extent.
         b.file_entry(fe, {5, 0644, 100, 0, B::short_ad(B::kBlock, other, 3)});
         return with_root(b, {B::fid(B::d8("f"), fe)});
     },
     EngineError::corrupt("UDF allocation extent expected")},
    {"partition reference out of range",
     [] {
         B b;
         // The last argument is the partition reference, an index into the volume's partition
         // maps. The volume has one map, so only 0 is valid.
         return with_root(b, {B::fid(B::d8("f"), b.file("x"), 0, 3)});
     },
     EngineError::corrupt("UDF partition reference out of range")},
    {"partition past the image",
     [] {
         B b;
         B::Options o;
         o.pd_start = 5000;
         return with_root(b, {}, o);
     },
     EngineError::corrupt("UDF partition past the end of the image")},
    {"partition missing",
     [] {
         B b;
         B::Options o;
         // A type 1 map: type, length 6, a 16-bit volume sequence number, then a 16-bit partition
         // number. It asks for partition 7, while the volume's descriptor describes partition 0.
         o.maps = {1, 6, 1, 0, 7, 0};
         return with_root(b, {}, o);
     },
     EngineError::corrupt("UDF partition missing")},
    {"sparable partition",
     [] {
         B b;
         B::Options o;
         o.maps = map_type2("*UDF Sparable Partition");
         return with_root(b, {}, o);
     },
     EngineError::unsupported("UDF sparable partitions (CD-RW and DVD-RW packet writing)")},
    {"virtual partition",
     [] {
         B b;
         B::Options o;
         // A virtual partition lies on top of a physical one, so the ordinary map comes first and
         // the count goes up to two.
         o.maps = B::cat({{1, 6, 1, 0, 0, 0}, map_type2("*UDF Virtual Partition")});
         o.map_count = 2;
         return with_root(b, {}, o);
     },
     EngineError::unsupported("UDF virtual partitions (CD-R and DVD-R packet writing)")},
    {"unknown partition map",
     [] {
         B b;
         B::Options o;
         o.maps = map_type2("*UDF Whatever Partition");
         return with_root(b, {}, o);
     },
     EngineError::unsupported("UDF partition map type not supported")},
    {"partition map table too long",
     [] {
         B b;
         const uint32_t root = b.alloc();
         Bytes img = with_root(b, {}, {}, root);
         // The logical volume descriptor is the second sector of the sequence. Its map table
         // length is at offset 264 and the table starts at 440, so 440 + 1609 = 2049 is one byte
         // past the sector.
         uint8_t* lv = img.data() + (B::kVds + 1) * B::kBlock;
         B::put32(lv + 264, 1609);
         B::tag(lv, 6, B::kVds + 1, 512);
         return img;
     },
     EngineError::corrupt("bad UDF partition map")},
    {"more maps than the table holds",
     [] {
         B b;
         B::Options o;
         // The table still holds the bytes of one map, so reading the second would run past its
         // end.
         o.map_count = 2;
         return with_root(b, {}, o);
     },
     EngineError::corrupt("bad UDF partition map")},
    {"block size 4096",
     [] {
         B b;
         B::Options o;
         o.block_size = 4096;
         return with_root(b, {}, o);
     },
     EngineError::unsupported("UDF block size other than 2048")},
    {"no anchor",
     [] {
         B b;
         B::Options o;
         o.anchor_256 = o.anchor_last = false;
         return with_root(b, {}, o);
     },
     EngineError::corrupt("UDF anchor not found")},
    {"descriptor sequence too short",
     [] {
         B b;
         B::Options o;
         // One byte short of a sector, so the sequence holds no whole descriptor and the logical
         // volume is never found.
         o.vds_length = 2047;
         return with_root(b, {}, o);
     },
     EngineError::corrupt("UDF logical volume missing")},
    {"damaged logical volume descriptor",
     [] {
         B b;
         Bytes img = with_root(b, {});
         // A damaged descriptor must be reported as damaged. Skipping it would end in the less
         // helpful "logical volume missing" of the next case.
         img[(B::kVds + 1) * B::kBlock + 4] ^= 1;
         return img;
     },
     EngineError::corrupt("UDF descriptor tag checksum mismatch")},
    {"no logical volume descriptor",
     [] {
         B b;
         Bytes img = with_root(b, {});
         // The descriptor gets a valid tag of another kind, so the reader passes over it and
         // reaches the end of the sequence without a logical volume.
         B::tag(img.data() + (B::kVds + 1) * B::kBlock, 7, B::kVds + 1, 512);
         return img;
     },
     EngineError::corrupt("UDF logical volume missing")},
    {"file set descriptor expected",
     [] {
         B b;
         const uint32_t root = b.alloc();
         B::Options o;
         // The volume says that the file set is at the root's file entry, while the real one is
         // written elsewhere. The reader finds a sound tag of the wrong kind.
         o.fsd_block = root;
         o.fsd_at = b.alloc();
         return with_root(b, {}, o, root);
     },
     EngineError::corrupt("UDF file set descriptor expected")},
    {"folder too large",
     [] {
         B b;
         const uint32_t sub = b.alloc();
         // The size is one byte over 64 MiB. An extent length has 30 bits, so 2^30 - 2048 is the
         // longest whole number of blocks. That one hole covers the size, so the error can't be
         // about missing descriptors.
         b.file_entry(sub, {4, 0755, (64u << 20) + 1, 0, B::short_ad((1u << 30) - 2048, 0, 1)});
         return with_root(b, {B::fid(B::d8("sub"), sub, 2)});
     },
     EngineError::corrupt("UDF folder too large")},
    {"folders larger than the image",
     [] {
         B b;  // 1 MiB: room for 3 MiB of folder data
         const uint32_t sub = b.alloc();
         // A hole takes no space in the image, so a few bytes can claim 4 MiB of folder data. This
         // stays below the limit for one folder and must fail on the total instead.
         b.file_entry(sub, {4, 0755, 4u << 20, 0, B::short_ad(4u << 20, 0, 1)});
         return with_root(b, {B::fid(B::d8("sub"), sub, 2)});
     },
     EngineError::corrupt("folders overlap: more folder data than the image holds")},
    {"thousands of names for one entry of many holes",
     [] {
         B b;
         Bytes ads;
         // 234 short descriptors of 8 bytes are 1872 bytes, and with the 176 before them they fill
         // the block exactly.
         for (int i = 0; i < 234; ++i) ads = B::cat({ads, B::short_ad((1u << 30) - 2048, 0, 1)});
         const uint32_t fe = b.alloc();
         b.file_entry(fe, {5, 0644, 234ull * ((1u << 30) - 2048), 0, ads});
         // Every name lists the same entry's extents again: 4600 names times 234 extents would be
         // 1,076,400 extents from a very small volume.
         std::vector<Bytes> fids(4600, B::fid(B::d8("f"), fe));
         return with_root(b, fids);
     },
     EngineError::corrupt("files overlap: more extents than the image holds")},
};

TEST(UdfCatalogue, HostileVolumesEndWithTheirErrors) {
    TempDir dir;
    for (const auto& c : kHostile) {
        SCOPED_TRACE(c.name);
        auto cat = mount(dir, c.build());
        // A volume that mounts stops the whole test here, while a wrong error below is recorded
        // and the next case still runs.
        ASSERT_FALSE(cat);
        EXPECT_EQ(cat.error(), c.error) << cat.error().text();
    }
}

// The metadata partition (UDF 2.50): file entries and folders in blocks of
// the metadata file, whose two extents lie out of order in the physical
// partition; a mirror holds the same blocks elsewhere.
struct MetadataVolume {
    // Two builders are at work: this one is the real volume with its physical partition, and the
    // scratch builder in the constructor holds the metadata blocks under their own numbers. For
    // example, metadata block 5 ends up in partition block 41 and, for the mirror, in 101.
    B b{1024};
    uint32_t main_fe = 0, mirror_fe = 0;
    Bytes image;

    // Metadata block -> partition block: 0-3 at 60, 4-7 at 40 (the mirror
    // at 80 and 100).
    static uint32_t main_block(uint32_t m) { return m < 4 ? 60 + m : 40 + (m - 4); }
    // Both mappings must agree with the extents that the constructor gives the two metadata files.
    static uint32_t mirror_block(uint32_t m) { return m < 4 ? 80 + m : 100 + (m - 4); }

    MetadataVolume() {
        b.alloc(120);  // partition blocks 1-120 are placed by hand
        main_fe = 1, mirror_fe = 2;
        // File types 250 and 251 mark the main metadata file and its mirror. Each has eight blocks
        // in two extents of four, the main file's second extent lying before its first.
        b.file_entry(main_fe, {250, 0, 8 * B::kBlock, 0, B::cat({B::short_ad(4 * B::kBlock, 60), B::short_ad(4 * B::kBlock, 40)})});
        b.file_entry(mirror_fe, {251, 0, 8 * B::kBlock, 0, B::cat({B::short_ad(4 * B::kBlock, 80), B::short_ad(4 * B::kBlock, 100)})});
        // Metadata blocks: 0 file set, 1 root, 5 sub, 6 sub/file; data in
        // the physical partition (long descriptors, reference 0).
        const std::string hello = "metadata\n";
        const uint32_t data = b.data(Bytes(hello.begin(), hello.end()));
        // A tag records the number of its block. Building at the metadata block number gives a tag
        // that is right within the metadata partition, so the same bytes serve both copies.
        B scratch(1024);  // entries are built here and copied into both copies
        scratch.file_entry(6, {5, 0644, hello.size(), 1, B::long_ad(static_cast<uint32_t>(hello.size()), data, 0)});
        // The first identifier is the parent's: no name, and flags 0x0A for parent (8) and folder
        // (2). The final 1 says that the block numbers count in the metadata partition.
        const Bytes sub_fids = B::cat({B::fid({}, 1, 0x0A, 1), B::fid(B::d8("file"), 6, 0, 1)});
        const uint32_t sub_data = b.data(sub_fids);
        scratch.file_entry(5, {4, 0755, sub_fids.size(), 1, B::long_ad(static_cast<uint32_t>(sub_fids.size()), sub_data, 0)});
        const Bytes root_fids = B::cat({B::fid({}, 1, 0x0A, 1), B::fid(B::d8("sub"), 5, 2, 1)});
        // The root's identifiers are embedded in its entry. The last case of the test below relies
        // on this when it edits them in place.
        scratch.file_entry(1, {4, 0755, root_fids.size(), 3, root_fids});
        B::Options o;
        // The order of the maps sets the reference numbers: 0 is the physical partition, 1 the
        // metadata partition.
        o.maps = B::cat({{1, 6, 1, 0, 0, 0}, metadata_map()});
        o.map_count = 2;
        o.fsd_ref = 1;
        o.fsd_block = 0;
        o.fsd_at = 119;  // written there, then copied into metadata block 0
        image = b.finish(1, o);
        // The file set points at root block 1 in the metadata partition.
        Bytes fsd(b.at(119), b.at(119) + B::kBlock);
        // Offset 408 is the partition reference in the file set's pointer to the root. The tag is
        // then written again for block 0, where this copy will lie.
        B::put16(fsd.data() + 408, 1);
        B::tag(fsd.data(), 256, 0, 512);
        std::memcpy(scratch.at(0), fsd.data(), B::kBlock);
        // Only these four metadata blocks are used. Both copies get the same bytes, so a test can
        // damage one and read the other.
        for (uint32_t m : {0u, 1u, 5u, 6u}) {
            std::memcpy(b.at(main_block(m)), scratch.at(m), B::kBlock);
            std::memcpy(b.at(mirror_block(m)), scratch.at(m), B::kBlock);
        }
        // The image returned by finish was made before the blocks were copied, so it is taken
        // again.
        image = b.bytes();
    }
    static Bytes metadata_map() {
        Bytes m = map_type2("*UDF Metadata Partition");
        // Offset 38 names the physical partition that holds the metadata files. The two blocks
        // after it must match main_fe and mirror_fe.
        B::put16(m.data() + 38, 0);
        B::put32(m.data() + 40, 1);  // main metadata file entry
        B::put32(m.data() + 44, 2);  // mirror
        return m;
    }
    // The start is widened before the sum and product, so the byte offset is computed in size_t.
    size_t at(uint32_t partition_block) const { return (size_t{b.part_start()} + partition_block) * B::kBlock; }
};

TEST(UdfCatalogue, MetadataPartitionAndItsMirror) {
    TempDir dir;
    MetadataVolume v;
    // The assertions return from this lambda only, so a failed case doesn't keep the later ones
    // from running.
    auto expect_tree = [&](const Bytes& img) {
        auto cat = mount(dir, img);
        ASSERT_TRUE(cat) << cat.error().text();
        auto m = test::by_path(cat->entries);
        ASSERT_EQ(m.size(), 2u);
        EXPECT_EQ(m["sub"].kind, EntryKind::Folder);
        EXPECT_EQ(m["sub/file"].size, 9u);
    };
    {
        SCOPED_TRACE("main");
        expect_tree(v.image);
    }
    {
        SCOPED_TRACE("main metadata file damaged");
        Bytes img = v.image;
        // The main metadata file can't be opened at all, so everything has to come through the
        // mirror.
        img[v.at(v.main_fe) + 4] ^= 1;
        expect_tree(img);
    }
    {
        SCOPED_TRACE("a folder in the main copy damaged");
        Bytes img = v.image;
        // Here the main metadata file opens well and the damage shows only when "sub" is read, so
        // the switch to the mirror has to work in the middle of the listing too.
        img[v.at(MetadataVolume::main_block(5)) + 4] ^= 1;
        expect_tree(img);
    }
    {
        SCOPED_TRACE("both copies damaged: the main copy's error");
        Bytes img = v.image;
        img[v.at(MetadataVolume::main_block(5)) + 4] ^= 1;
        // Byte 27 is the file type in the entry. With type 5 and a fresh tag the mirror is a sound
        // entry but not a metadata file. The error reported must still be the one from the main
        // copy.
        img[v.at(v.mirror_fe) + 27] = 5;
        B::tag(img.data() + v.at(v.mirror_fe), 261, v.mirror_fe, 512);
        auto cat = mount(dir, img);
        ASSERT_FALSE(cat);
        EXPECT_EQ(cat.error(), EngineError::corrupt("UDF descriptor tag checksum mismatch"));
    }
    {
        SCOPED_TRACE("mirror is not a metadata file");
        Bytes img = v.image;
        img[v.at(v.main_fe) + 4] ^= 1;
        img[v.at(v.mirror_fe) + 27] = 5;
        B::tag(img.data() + v.at(v.mirror_fe), 261, v.mirror_fe, 512);
        auto cat = mount(dir, img);
        ASSERT_FALSE(cat);
        EXPECT_EQ(cat.error(), EngineError::corrupt("UDF descriptor tag checksum mismatch"));
    }
    {
        SCOPED_TRACE("metadata block beyond its runs");
        Bytes img = v.image;
        // The root's "sub" now names metadata block 9, which no run holds.
        const size_t root = v.at(MetadataVolume::main_block(1)), mroot = v.at(MetadataVolume::mirror_block(1));
        // Both copies get the same change. With one left as it was, the mirror would deliver the
        // good tree and no error would appear.
        for (size_t r : {root, mroot}) {
            // The root's embedded identifiers start at 176, and the parent's takes 40 bytes, so
            // this is "sub". Its entry's block number is at offset 24.
            const size_t fid2 = r + 176 + 40;
            B::put32(img.data() + fid2 + 24, 9);
            // The identifier's tag is written before the entry's, because the entry's 176 + 84
            // bytes include it. The 84 are the parent's 40 and the 44 of "sub".
            B::tag(img.data() + fid2, 257, 0, 44);
            B::tag(img.data() + r, 261, 1, 176 + 84);
        }
        auto cat = mount(dir, img);
        ASSERT_FALSE(cat);
        // The metadata file has blocks 0 to 7, so block 9 belongs to neither extent.
        EXPECT_EQ(cat.error(), EngineError::corrupt("UDF block outside the partition"));
    }
}

TEST(UdfNames, DstringsAndLinkPaths) {
    using udf::decode_dstring;
    using udf::decode_symlink;
    EXPECT_EQ(decode_dstring({}), "");
    // The first byte of a name says how its characters are stored: 8 for one byte each, 16 for two
    // bytes, high byte first. The result is UTF-8, so E9 becomes C3 A9.
    EXPECT_EQ(decode_dstring(B::d8("caf\xE9")), "caf\xC3\xA9");
    EXPECT_EQ(decode_dstring(B::d16(u"a\u4e2d")), "a\xE4\xB8\xAD");
    // Half of a surrogate pair is no character. It becomes U+FFFD and the characters around it are
    // kept.
    EXPECT_EQ(decode_dstring(B::d16(std::u16string(u"x") + char16_t(0xD800) + u"y")), "x\xEF\xBF\xBDy");
    EXPECT_EQ(decode_dstring(Bytes{16, 0, 'a', 0}), "a");  // odd last byte dropped
    // A first byte that is neither 8 nor 16 gives an empty name.
    EXPECT_EQ(decode_dstring(Bytes{9, 'a'}), "");

    // A component is a type, a length, two version bytes and a name. For the builder an empty
    // string means the root, which must give one leading slash and not two.
    EXPECT_EQ(decode_symlink(B::link_path({"..", "lib", "x"})), "../lib/x");
    EXPECT_EQ(decode_symlink(B::link_path({"", "etc", "hosts"})), "/etc/hosts");
    EXPECT_EQ(decode_symlink(B::link_path({""})), "/");
    EXPECT_EQ(decode_symlink(B::link_path({".", "a"})), "./a");
    // The final 8 only announces one-byte characters and none follow, so the second component adds
    // nothing to the path.
    EXPECT_EQ(decode_symlink(Bytes{1, 0, 0, 0, 5, 1, 0, 0, 8}), "/");  // a root with an identifier, an empty name
    // Not a component sequence: the bytes as text.
    EXPECT_EQ(decode_symlink(Bytes{'a', '/', 'b'}), "a/b");
    // 7 is no known component type. The expected string is given with its length because it
    // contains zero bytes.
    EXPECT_EQ(decode_symlink(Bytes{7, 0, 0, 0}), std::string("\x07\0\0\0", 4));
    // The component claims a name of 9 bytes and only 2 are there, so the whole input is kept as
    // text.
    EXPECT_EQ(decode_symlink(Bytes{5, 9, 0, 0, 8, 'x'}), std::string("\x05\x09\0\0\x08x", 6));
}


// A fast mutation sample over the hand-made volume: bytes of its
// descriptors, file entries and folders changed at random, the tags' checksums
// made right again in half of the rounds so that the changed fields are
// read. Every round lists, tests and extracts to a result or a clean error
// and writes nothing beside the destination. OMBIX_MUTATIONS raises the
// count (scripts/disc-check.sh runs it long under the sanitizers).
TEST(UdfMutations, DamagedVolumesEndCleanly) {
    TempDir dir;
    const Bytes original = make_sample().image;
    // Where the structures are: recognition and descriptor sequence, the
    // anchor, and the partition's first blocks; and where tags begin.
    const std::vector<std::pair<size_t, size_t>> areas = {
        {16 * B::kBlock, 35 * B::kBlock}, {256 * B::kBlock, 257 * B::kBlock}, {272 * B::kBlock, 300 * B::kBlock}};
    // The tags are located once, in the undamaged volume. After the edits a tag might no longer be
    // recognised by its contents.
    std::vector<size_t> tags;
    for (const auto& [from, to] : areas)
        for (size_t at = from; at + 16 <= to; at += 4) {
            // The scan goes in steps of 4 because file identifiers are padded to that size and can
            // begin inside a block.
            const uint16_t id = le16(original.data() + at);
            uint8_t sum = 0;
            for (size_t i = 0; i < 16; ++i)
                if (i != 4) sum = static_cast<uint8_t>(sum + original[at + i]);
            // The checksum alone would not do: sixteen zero bytes add up to a matching 0. The
            // identifier and the descriptor version 2 sort such places out.
            if (sum == original[at + 4] && (id == 2 || (id >= 5 && id <= 8) || (id >= 256 && id <= 266)) &&
                original[at + 2] == 2)
                tags.push_back(at);
        }
    // If the scan found next to nothing, the even rounds would repair no tags and the test would
    // pass without reaching the changed fields.
    ASSERT_GT(tags.size(), 20u);

    int count = 60;
    // Text that is not a number gives 0, which is raised to 1, so the test never passes without a
    // round.
    if (const char* env = std::getenv("OMBIX_MUTATIONS")) count = std::max(1, std::atoi(env));
    // The seed is fixed, so a failing round comes up again under the same number in the next run.
    std::mt19937 rng(2026);
    const fs::path image = dir / "m.udf", out = dir / "out";
    for (int round = 0; round < count; ++round) {
        Bytes img = original;
        const int edits = 1 + static_cast<int>(rng() % 6);
        for (int k = 0; k < edits; ++k) {
            // The area is chosen first and the byte second. The anchor's single sector is
            // therefore hit as often as the 28 sectors of the partition.
            const auto& [from, to] = areas[rng() % areas.size()];
            const size_t at = from + rng() % (to - from);
            test::damage_byte(img[at], rng);
        }
        if (round % 2 == 0)
            for (size_t at : tags) {
                // The sum is taken over the damaged bytes, so a changed identifier or length
                // inside a tag also gets past the checksum.
                uint8_t sum = 0;
                for (size_t i = 0; i < 16; ++i)
                    if (i != 4) sum = static_cast<uint8_t>(sum + img[at + i]);
                img[at + 4] = sum;
            }
        test::write_file(image, img);
        // The round number labels a failure, which with the fixed seed is enough to find the
        // volume again.
        test::expect_clean_ends(image, out, std::to_string(round));
    }
}

}  // namespace
}  // namespace ombix::udf_test
