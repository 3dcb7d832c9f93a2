// zisofs files (Rock Ridge "ZF"): the shared sample and images xorriso
// makes with its zisofs filter list their real sizes and extract to the
// original bytes; damage to a block or to the block table fails the test.
#include <gtest/gtest.h>

#include "support/test_util.hpp"
#include "support/tree_snapshot.hpp"

namespace ombix {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

std::map<std::string, test::Listed> listing(const fs::path& image) { return test::listing_by_path(image); }

TEST(Zisofs, SharedSampleDecodes) {
    const fs::path image = test::fixtures_dir() / "iso/test_read_format_iso_zisofs.iso";
    if (!fs::exists(image)) GTEST_SKIP() << "no " << image;
    auto m = listing(image);
    EXPECT_EQ(m["file"].size, 12345684u);
    EXPECT_EQ(m["hardlink"].size, 12345684u);
    EXPECT_TRUE(test::test_archive(image));
    TempDir dir;
    auto out = test::extract_archive(image, dir / "out");
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(fs::file_size(dir / "out/file"), 12345684u);
    if (!test::have_tool("bsdtar")) return;
    auto r = test::run("mkdir -p " + test::sh_quote((dir / "peer").string()) + " && bsdtar -xf " +
                       test::sh_quote(image.string()) + " -C " + test::sh_quote((dir / "peer").string()) + " file");
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_TRUE(test::read_file(dir / "out/file") == test::read_file(dir / "peer/file"));
}

TEST(Zisofs, XorrisoFilteredImages) {
    OMBIX_REQUIRE_TOOL("xorriso");
    TempDir dir;
    const fs::path src = dir / "src";
    // Text over several 32 KiB blocks, zeros (blocks stored as nothing), an
    // empty file, and random bytes that xorriso leaves uncompressed.
    std::string text;
    for (int i = 0; text.size() < 200000; ++i) text += "line " + std::to_string(i) + " of the zisofs text\n";
    test::write_file(src / "text.txt", text);
    test::write_file(src / "zeros.bin", std::string(100000, '\0'));
    test::write_file(src / "empty", std::string());
    test::write_file(src / "sub/rand.bin", test::random_bytes(70000, 9));
    const fs::path image = dir / "z.iso";
    auto r = test::run("xorriso -outdev " + test::sh_quote(image.string()) + " -joliet on -map " +
                       test::sh_quote(src.string()) + " / -set_filter_r --zisofs / -- -commit 2>&1");
    ASSERT_EQ(r.status, 0) << r.output;
    auto m = listing(image);
    EXPECT_EQ(m["text.txt"].size, text.size());
    ASSERT_TRUE(m["text.txt"].packed);
    EXPECT_LT(*m["text.txt"].packed, text.size() / 4);  // it really is compressed
    EXPECT_EQ(m["zeros.bin"].size, 100000u);
    EXPECT_EQ(m["sub/rand.bin"].size, 70000u);
    auto tested = test::test_archive(image);
    EXPECT_TRUE(tested) << tested.error().text();
    auto out = test::extract_archive(image, dir / "out");
    ASSERT_TRUE(out) << out.error().text();
    for (const char* f : {"text.txt", "zeros.bin", "empty", "sub/rand.bin"})
        EXPECT_TRUE(test::read_file(dir / "out" / f) == test::read_file(src / f)) << f;

    // The text file's stored data: header, block table, then zlib blocks.
    const auto whole = test::read_file(image);
    const uint8_t magic[] = {0x37, 0xE4, 0x53, 0x96, 0xC9, 0xDB, 0xD6, 0x07};
    auto at = std::search(whole.begin(), whole.end(), std::begin(magic), std::end(magic));
    size_t found = 0;
    while (at != whole.end()) {
        const size_t off = static_cast<size_t>(at - whole.begin());
        if (whole[off + 8] + (whole[off + 9] << 8) + (whole[off + 10] << 16) == static_cast<int>(text.size())) {
            found = off;
            break;
        }
        at = std::search(at + 1, whole.end(), std::begin(magic), std::end(magic));
    }
    ASSERT_NE(found, 0u) << "no zisofs header of text.txt";
    struct Damage {
        const char* what;
        size_t offset;  // from the zisofs header
        uint8_t mask;
    };
    for (const Damage& d : {Damage{"header magic", 0, 0x01}, Damage{"decoded size", 8, 0x02},
                            Damage{"first block offset", 16, 0x04}, Damage{"last table entry", 16 + 4 * 7, 0x40},
                            Damage{"first block's data", 16 + 4 * 8 + 20, 0x10}}) {
        auto bytes = whole;
        bytes[found + d.offset] ^= d.mask;
        test::write_file(dir / "bad.iso", bytes);
        EXPECT_FALSE(test::test_archive(dir / "bad.iso")) << d.what;
    }
}

}  // namespace
}  // namespace ombix
