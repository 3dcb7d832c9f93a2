// Images with both UDF and ISO 9660 with Rock Ridge (genisoimage -R -udf):
// UDF is read first, unless its tree lacks what Rock Ridge holds (links,
// Unix modes, long names), as genisoimage's UDF does.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "support/test_util.hpp"
#include "support/tree_snapshot.hpp"

namespace ombix {
namespace {

namespace fs = std::filesystem;
using test::TempDir;

// Moves every Rock Ridge modification time to 1990, so a listing tells
// which tree it came from (UDF keeps the real times).
void age_rock_ridge_times(std::vector<uint8_t>& img) {
    for (size_t i = 0; i + 12 < img.size(); ++i)
        if (img[i] == 'T' && img[i + 1] == 'F' && img[i + 2] >= 12 && img[i + 3] == 1 && (img[i + 4] & 0x82) == 0x02)
            img[i + 5 + ((img[i + 4] & 0x01) ? 7 : 0)] = 90;
}

fs::path hybrid(const fs::path& src, const fs::path& out) {
    auto r = test::run("genisoimage -quiet -R -J -udf -o " + test::sh_quote(out.string()) + " " +
                       test::sh_quote(src.string()));
    EXPECT_EQ(r.status, 0) << r.output;
    auto img = test::read_file(out);
    age_rock_ridge_times(img);
    test::write_file(out, img);
    return out;
}

std::map<std::string, test::Listed> listing(const fs::path& image) { return test::listing_by_path(image); }

constexpr int64_t k1990 = 631152000;

TEST(HybridImages, RockRidgeWhereUdfLacksLinksModesAndLongNames) {
    OMBIX_REQUIRE_TOOL("genisoimage");
    TempDir dir;
    const fs::path src = dir / "src";
    const std::string long_name = std::string(90, 'n') + ".txt";
    test::write_file(src / "tool", std::string("#!/bin/sh\n"));
    ::chmod((src / "tool").c_str(), 0755);
    test::write_file(src / "sub" / long_name, std::string("long\n"));
    fs::create_symlink("tool", src / "link");
    const fs::path image = hybrid(src, dir / "h.iso");
    auto m = listing(image);
    ASSERT_EQ(m.count("link"), 1u);
    EXPECT_EQ(m["link"].kind, EntryKind::Symlink);
    ASSERT_TRUE(m["tool"].mode);
    EXPECT_EQ(*m["tool"].mode & 07777, 0755u);
    EXPECT_EQ(m.count("sub/" + long_name), 1u);
    EXPECT_LT(m["tool"].time.seconds, k1990 + 366 * 86400);  // the Rock Ridge tree
    auto out = test::extract_archive(image, dir / "out");
    ASSERT_TRUE(out) << out.error().text();
    EXPECT_EQ(fs::read_symlink(dir / "out/link"), "tool");
    EXPECT_EQ(test::read_text(dir / "out/sub" / long_name), "long\n");
}

TEST(HybridImages, CompleteUdfStaysFirst) {
    OMBIX_REQUIRE_TOOL("genisoimage");
    TempDir dir;
    const fs::path src = dir / "src";
    // genisoimage gives every UDF file mode 0444: files of that mode, short
    // names and no links leave its UDF tree complete.
    for (const char* n : {"a.txt", "b.txt"}) {
        test::write_file(src / n, std::string(n));
        ::chmod((src / n).c_str(), 0444);
    }
    const fs::path image = hybrid(src, dir / "h.iso");
    auto m = listing(image);
    ASSERT_EQ(m.size(), 2u);
    EXPECT_GT(m["a.txt"].time.seconds, k1990 + 366 * 86400);  // the UDF tree
    EXPECT_TRUE(test::test_archive(image));
}

}  // namespace
}  // namespace ombix
