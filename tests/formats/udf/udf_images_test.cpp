// UDF images made by tools and the shared samples: genisoimage -udf hybrids
// (the UDF tree is preferred; a damaged UDF volume gives way to ISO 9660),
// mkudffs volumes of the kinds that are read and of those refused, and the
// udf/ samples, extracted through the engine and through ombix-engine and
// compared with what 7-Zip extracts.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "engine/archive/archive.hpp"
#include "engine/base/bytes.hpp"
#include "engine/extract/options.hpp"
#include "formats/cdimage/disc_builder.hpp"

namespace ombix {
namespace {

namespace fs = std::filesystem;
using test::q;
using test::TempDir;

// Files of several sizes (one of 5 MiB), names an ISO 9660 level 1 tree
// cannot hold, folders three deep.
void make_tree(const fs::path& root) {
    fs::create_directories(root / "dir/sub/deeper");
    // 5 MiB is 2560 whole blocks of 2048 bytes, so every image built from this tree reaches well
    // past sector 256, which break_udf reads.
    test::write_file(root / "big.bin", test::random_bytes(5u << 20, 7));
    test::write_file(root / "Long Name with Spaces.txt", std::string("long\n"));
    test::write_file(root / "caf\xC3\xA9.txt", std::string("accent\n"));
    // An empty file has no data to record, so this covers an entry without content.
    test::write_file(root / "dir/empty", std::string());
    for (int i = 0; i < 12; ++i)
        test::write_file(root / "dir/sub" / ("f" + std::to_string(i) + ".txt"), test::text_bytes(700 * i + 3, i));
    // 70000 bytes fill 34 blocks and 368 bytes of a 35th, so a reader that ignores the recorded
    // length would return too much.
    test::write_file(root / "dir/sub/deeper/last.dat", test::random_bytes(70000, 9));
}

// The options go into the command unquoted so that the shell splits them into separate switches;
// only the paths are quoted. The exit status is checked with EXPECT because gtest's ASSERT macros
// need a function returning void.
fs::path genisoimage(const fs::path& tree, const fs::path& out, const std::string& options) {
    auto r = test::run("genisoimage -quiet " + options + " -o " + q(out) + " " + q(tree) + " 2>&1");
    EXPECT_EQ(r.status, 0) << r.output;
    return out;
}

// Runs the test pass and then the extraction on one reader with one Progress, so a caller covers
// both, and also that a reader can still extract after it has been tested.
Result<ExtractOutcome> extract(const fs::path& image, const fs::path& out) {
    auto reader = archive::open(image, OpenOptions{});
    if (!reader) return fail(reader.error());
    CancelFlag cancel;
    Progress progress(cancel);
    OMBIX_TRY((*reader)->test(ExtractOptions{}, progress));
    return (*reader)->extract(out, ExtractOptions{}, progress);
}

// diff -r reports names missing on either side as well as differing contents, and exits with 0
// only when there are none. It does not compare modes or times.
void expect_same_tree(const fs::path& a, const fs::path& b) {
    auto r = test::run("diff -r " + q(a) + " " + q(b));
    EXPECT_EQ(r.status, 0) << r.output;
}

// The ASSERT leaves only this helper, so the calling test goes on after a failure and its
// comparison with the missing or partial output fails too.
void seven_zip(const fs::path& image, const fs::path& out) {
    auto r = test::run("7zz x -y -bd -o" + q(out) + " " + q(image));
    ASSERT_EQ(r.status, 0) << r.output;
}

// Anchors and descriptor tags made unreadable (checksum byte changed).
void break_udf(std::vector<uint8_t>& img, bool anchors) {
    const size_t n = img.size() / 2048;
    // Offset 20 of the anchor in sector 256 holds the first sector of the main volume descriptor
    // sequence. The image must therefore have at least 257 sectors and a sound anchor there.
    const uint32_t vds = le32(img.data() + 256 * 2048 + 20);
    if (anchors) {
        // The three places where an anchor may stand; the identifier check (2) leaves other
        // contents alone. The sectors must differ, because a second XOR would restore the byte:
        // with 513 sectors, n - 257 is 256 again.
        for (size_t s : {size_t{256}, n - 1, n - 257})
            if (le16(img.data() + s * 2048) == 2) img[s * 2048 + 4] ^= 0xFF;
    } else {
        // Looks through 16 sectors of the sequence for logical volume descriptors (identifier 6),
        // stopping at the end of the image. The anchors stay valid, so a reader gets as far as the
        // sequence before it meets the damage.
        for (size_t s = vds; s < vds + 16 && s < n; ++s)
            if (le16(img.data() + s * 2048) == 6) img[s * 2048 + 4] ^= 0xFF;
    }
}

TEST(UdfImages, HybridListsTheUdfTreeAndFallsBackToIso9660) {
    OMBIX_REQUIRE_TOOL("genisoimage");
    TempDir dir;
    make_tree(dir / "t");
    // Without Rock Ridge or Joliet the ISO 9660 tree has upper-case 8.3
    // names: the long names prove which tree was read.
    const auto plain = test::read_file(genisoimage(dir / "t", dir / "plain.iso", "-udf"));
    auto cat = test::mount(dir / "plain.iso");
    ASSERT_TRUE(cat) << cat.error().text();
    auto m = test::by_path(cat->entries);
    // 17 files and 3 folders; the root is not counted. The size is taken before the lookups below
    // because operator[] on a map adds an entry for a name that is missing.
    EXPECT_EQ(m.size(), 20u);
    EXPECT_EQ(m["Long Name with Spaces.txt"].size, 5u);
    EXPECT_EQ(m["caf\xC3\xA9.txt"].kind, EntryKind::File);
    EXPECT_EQ(m["dir/sub/deeper"].kind, EntryKind::Folder);
    ASSERT_TRUE(extract(dir / "plain.iso", dir / "out"));
    expect_same_tree(dir / "t", dir / "out");

    // The two passes stop the UDF reader at different stages: with no valid anchor it cannot find
    // the descriptors, and with a damaged logical volume it finds them but cannot use them.
    for (bool anchors : {true, false}) {
        SCOPED_TRACE(anchors ? "anchors damaged" : "logical volume damaged");
        auto img = plain;
        break_udf(img, anchors);
        test::write_file(dir / "broken.iso", img);
        auto iso = test::mount(dir / "broken.iso");
        ASSERT_TRUE(iso) << iso.error().text();
        auto names = test::by_path(iso->entries);
        // Both trees hold the same 20 entries, so the count shows only that nothing was lost; the
        // two name checks tell which tree was listed.
        EXPECT_EQ(names.size(), 20u);
        EXPECT_FALSE(names.contains("Long Name with Spaces.txt"));
        EXPECT_TRUE(names.contains("BIG.BIN"));
    }
}

TEST(UdfImages, HybridWithRockRidgeExtractsLikeSevenZip) {
    OMBIX_REQUIRE_TOOL("genisoimage");
    OMBIX_REQUIRE_TOOL("7zz");
    TempDir dir;
    make_tree(dir / "t");
    ::chmod((dir / "t/dir/sub/f1.txt").c_str(), 0751);
    auto img = test::read_file(genisoimage(dir / "t", dir / "rr.iso", "-udf -J -R"));
    auto out = extract(dir / "rr.iso", dir / "out");
    ASSERT_TRUE(out) << out.error().text();
    seven_zip(dir / "rr.iso", dir / "peer");
    // Agreement with 7-Zip alone would let an error common to both pass, so the output is compared
    // with the source tree as well.
    expect_same_tree(dir / "peer", dir / "out");
    expect_same_tree(dir / "t", dir / "out");

    // The UDF volume damaged: the Rock Ridge tree gives the same files.
    break_udf(img, false);
    test::write_file(dir / "broken.iso", img);
    ASSERT_TRUE(extract(dir / "broken.iso", dir / "fallback"));
    expect_same_tree(dir / "t", dir / "fallback");
}

TEST(UdfImages, ThroughTheEngineDriver) {
    // Only the last step uses this sample, but it is asked for before any image is built.
    OMBIX_NEED_FIXTURE(ombix::test::fixtures_dir() / "udf/synth/udfclient-pure.udf");
    OMBIX_REQUIRE_TOOL("genisoimage");
    OMBIX_REQUIRE_TOOL("7zz");
    TempDir dir;
    make_tree(dir / "t");
    genisoimage(dir / "t", dir / "d.iso", "-udf");
    const std::string engine = q(test::engine_bin());
    auto list = test::run(engine + " list " + q(dir / "d.iso"));
    ASSERT_EQ(list.status, 0) << list.output;
    EXPECT_NE(list.output.find("Long Name with Spaces.txt"), std::string::npos) << list.output;
    auto tested = test::run(engine + " test " + q(dir / "d.iso"));
    EXPECT_EQ(tested.status, 0) << tested.output;
    auto x = test::run(engine + " extract " + q(dir / "d.iso") + " " + q(dir / "out"));
    ASSERT_EQ(x.status, 0) << x.output;
    seven_zip(dir / "d.iso", dir / "peer");
    expect_same_tree(dir / "peer", dir / "out");

    // A refused volume is an error of the driver, with the reason.
    auto r = test::run(engine + " list " + q(test::fixtures_dir() / "udf/synth/udfclient-pure.udf"));
    // The driver must print the same reason that the engine gives when this sample is mounted
    // directly.
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.output.find("UDF block size other than 2048"), std::string::npos) << r.output;
}

// What 7-Zip lists for each sample (udf/LISTING.txt): path -> size, -1 for
// folders.
struct Sample {
    const char* file;
    std::map<std::string, int64_t> entries;
};

TEST(UdfImages, SharedSamplesExtractLikeSevenZip) {
    OMBIX_NEED_FIXTURE(ombix::test::fixtures_dir() / "udf");
    const fs::path udf = test::fixtures_dir() / "udf";
    // The accented sample name mixes Latin, Cyrillic and Greek letters, so no single-byte Latin-1
    // identifier could hold it.
    const Sample samples[] = {
        {"libcdio-test-udf1.iso", {{"COPYING", 35147}, {"README", 3843}}},
        {"libcdio-udf102.iso", {{"F\xC3\xA9\xD0\xB6\xCE\x98vrier", 10}}},
        {"synth/udf-bridge.iso",
         {{"README.TXT", 25},
          {"dir", -1},
          {"dir/numbers.txt", 8893},
          {"dir/sub", -1},
          {"dir/sub/hello.txt", 15},
          {"dir/sub/noise.bin", 120000}}},
    };
    TempDir dir;
    for (const auto& s : samples) {
        SCOPED_TRACE(s.file);
        auto cat = test::mount(udf / s.file);
        ASSERT_TRUE(cat) << cat.error().text();
        std::map<std::string, int64_t> listed;
        for (const auto& e : cat->entries)
            listed[e.path] = e.kind == EntryKind::Folder ? -1 : static_cast<int64_t>(e.size);
        // Comparing whole maps catches extra entries as well as missing ones and wrong sizes.
        EXPECT_EQ(listed, s.entries);
        // Only the last path component is used, so "synth/udf-bridge.iso" extracts to
        // "out-udf-bridge.iso" directly under the temporary folder.
        const fs::path out = dir / (std::string("out-") + fs::path(s.file).filename().string());
        auto x = extract(udf / s.file, out);
        ASSERT_TRUE(x) << x.error().text();
        // Without 7-Zip the listing and the extraction are still checked; only the comparison is
        // left out, so the tool is not required for the whole test.
        if (!test::have_tool("7zz")) continue;
        const fs::path peer = dir / (std::string("peer-") + fs::path(s.file).filename().string());
        seven_zip(udf / s.file, peer);
        expect_same_tree(peer, out);
    }
    // 512-byte blocks: refused with the reason.
    auto cat = test::mount(udf / "synth/udfclient-pure.udf");
    ASSERT_FALSE(cat);
    EXPECT_EQ(cat.error(), EngineError::unsupported("UDF block size other than 2048"));
}

// Empty volumes made by mkudffs: the plain kinds mount (the root alone,
// nothing listed), packet-writing kinds and other block sizes are refused.
TEST(UdfImages, MkudffsVolumes) {
    OMBIX_REQUIRE_TOOL("mkudffs");
    struct Case {
        const char* options;
        // Empty when the volume must mount, otherwise the exact error expected.
        std::optional<EngineError> error;
    };
    const Case cases[] = {
        {"-b 2048 --media-type=hd", std::nullopt},
        {"-b 2048 --media-type=hd --udfrev=1.02 --ad=short", std::nullopt},
        {"-b 2048 --media-type=hd --noefe --ad=long", std::nullopt},
        {"-b 2048 --media-type=dvdram --udfrev=2.01", std::nullopt},
        {"-b 2048 --media-type=cdrw", EngineError::unsupported("UDF sparable partitions (CD-RW and DVD-RW packet writing)")},
        {"-b 2048 --media-type=dvdrw", EngineError::unsupported("UDF sparable partitions (CD-RW and DVD-RW packet writing)")},
        {"-b 2048 --media-type=cdr", EngineError::unsupported("UDF virtual partitions (CD-R and DVD-R packet writing)")},
        {"-b 2048 --media-type=bdr --udfrev=2.50", EngineError::unsupported("UDF virtual partitions (CD-R and DVD-R packet writing)")},
        {"-b 512 --media-type=hd", EngineError::unsupported("UDF block size other than 2048")},
        {"-b 1024 --media-type=hd", EngineError::unsupported("UDF block size other than 2048")},
        {"-b 4096 --media-type=hd", EngineError::unsupported("UDF block size other than 2048")},
    };
    TempDir dir;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.options);
        const fs::path img = dir / "v.udf";
        // Every case reuses this path. Truncating an existing 8 MiB file to 8 MiB would keep its
        // contents, and descriptors of the previous volume could remain where mkudffs does not
        // write.
        fs::remove(img);
        auto r = test::run("truncate -s 8M " + q(img) + " && mkudffs " + c.options + " " + q(img) + " 2>&1");
        ASSERT_EQ(r.status, 0) << r.output;
        auto cat = test::mount(img);
        if (c.error) {
            // Must come before error() is read, which has a meaning only when mounting failed.
            ASSERT_FALSE(cat);
            EXPECT_EQ(cat.error(), *c.error) << cat.error().text();
        } else {
            ASSERT_TRUE(cat) << cat.error().text();
            EXPECT_TRUE(cat->entries.empty());
        }
    }
}

}  // namespace
}  // namespace ombix
