// Recognition of streams and archives as real tools write them: zstd and
// LZ4 streams that open with a skippable frame (every pzstd output), zstd
// streams of several frames, and ZIP archives behind a program (self-
// extracting) whatever their name.
#include <gtest/gtest.h>

#include "support/test_util.hpp"

namespace ombix {
namespace {
using namespace ombix::test;

std::string engine(const std::string& args) { return sh_quote(engine_bin().string()) + " " + args; }

// The listing's one line for a single stream: its size column.
std::string listed_size(const fs::path& arc) {
    auto r = run(engine("list " + q(arc)));
    EXPECT_EQ(r.status, 0) << r.output;
    auto tab = r.output.find('\t');
    return tab == std::string::npos ? "" : r.output.substr(tab + 1, r.output.find('\t', tab + 1) - tab - 1);
}

TEST(SingleRecognition, StreamsOpeningWithSkippableFrames) {
    TempDir dir;
    const auto data = text_bytes(300000);
    write_file(dir / "in", data);
    struct Case {
        const char* tool;
        const char* make;  // from "in" to the named output, in dir
        const char* name;
    };
    const Case cases[] = {
        {"pzstd", "pzstd -q -p 2 in -o in.pz.zst", "in.pz.zst"},
        // A skippable frame of 4 bytes, then an ordinary LZ4 frame.
        {"lz4", "printf 'P*M\\030\\004\\000\\000\\000abcd' > in.s.lz4 && lz4 -q -c in >> in.s.lz4", "in.s.lz4"},
        {"zstd", "printf '\\132*M\\030\\000\\000\\000\\000' > in.s.zst && zstd -q -c in >> in.s.zst", "in.s.zst"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (!have_tool(c.tool)) continue;
        ASSERT_EQ(run("cd " + q(dir.path()) + " && " + c.make).status, 0);
        auto d = run(engine("detect " + q(dir / c.name)));
        EXPECT_EQ(d.status, 0) << d.output;
        const fs::path out = dir / (std::string("out-") + c.name);
        auto x = run(engine("extract " + q(dir / c.name) + " " + q(out)));
        ASSERT_EQ(x.status, 0) << x.output;
        const std::string stem = std::string(c.name).substr(0, std::string(c.name).rfind('.'));
        EXPECT_EQ(read_file(out / stem), data);
    }
}

TEST(SingleRecognition, ZstdSizeIsListedOnlyWhenKnownForTheWholeStream) {
    OMBIX_REQUIRE_TOOL("zstd");
    TempDir dir;
    write_file(dir / "a", text_bytes(1000, 1));
    write_file(dir / "b", text_bytes(70000, 2));
    const std::string d = q(dir.path());
    ASSERT_EQ(run("cd " + d + " && zstd -q -c a > two.zst && zstd -q -c b >> two.zst").status, 0);
    EXPECT_EQ(listed_size(dir / "two.zst"), "71000");
    // Read from a pipe, zstd cannot write the second frame's size.
    ASSERT_EQ(run("cd " + d + " && zstd -q -c a > piped.zst && cat b | zstd -q -c >> piped.zst").status, 0);
    EXPECT_EQ(listed_size(dir / "piped.zst"), "0");
    auto t = run(engine("test " + q(dir / "piped.zst")));
    EXPECT_EQ(t.status, 0) << t.output;
}

TEST(SingleRecognition, SelfExtractingZipIsRecognisedWhateverItsName) {
    OMBIX_REQUIRE_TOOL("zip");
    TempDir dir;
    write_file(dir / "inside.txt", std::string("inside"));
    const std::string d = q(dir.path());
    ASSERT_EQ(run("cd " + d + " && zip -q a.zip inside.txt").status, 0);
    // As sold (offsets from the ZIP's start) and adjusted by zip -A.
    ASSERT_EQ(run("cd " + d + " && cat /bin/true a.zip > sfx.exe && cp sfx.exe fixed.bin && zip -q -A fixed.bin").status,
              0);
    for (const char* name : {"sfx.exe", "fixed.bin"}) {
        SCOPED_TRACE(name);
        auto det = run(engine("detect " + q(dir / name)));
        EXPECT_EQ(det.status, 0) << det.output;
        EXPECT_EQ(det.output, "zip\n");
        const fs::path out = dir / (std::string("out-") + name);
        auto x = run(engine("extract " + q(dir / name) + " " + q(out)));
        ASSERT_EQ(x.status, 0) << x.output;
        EXPECT_EQ(read_text(out / "inside.txt"), "inside");
    }
    // A program with no archive behind it stays unrecognised.
    ASSERT_EQ(run("cp /bin/true " + q(dir / "plain.exe")).status, 0);
    EXPECT_NE(run(engine("detect " + q(dir / "plain.exe"))).status, 0);
}

}  // namespace
}  // namespace ombix
