// ombix-engine cat: the decoded stream of each codec's own tool output,
// byte for byte, on standard output.
#include <gtest/gtest.h>

#include "support/codec_util.hpp"

namespace ombix::test {
namespace {

// The program is looked up to see whether the case can run, the command does the compressing, and
// the suffix completes the name of the file given to the engine.
struct CatCase {
    const char* program;
    const char* command;
    const char* suffix;
};

// The xz block size cuts the 512000-byte input into six blocks, and the -l of lz4 selects its
// legacy frame format.
const CatCase kCases[] = {
    {"gzip", "gzip -c", ".gz"},           {"pigz", "pigz -c", ".gz"},
    {"xz", "xz -c -T2 --block-size=100000", ".xz"}, {"xz", "xz --format=lzma -c", ".lzma"},
    {"lzip", "lzip -c", ".lz"},           {"zstd", "zstd -q -c", ".zst"},
    {"lz4", "lz4 -q -c", ".lz4"},         {"lz4", "lz4 -q -c -l", ".lz4"},
    {"compress", "compress -c", ".Z"},    {"brotli", "brotli -c", ".br"},
    {"bzip2", "bzip2 -c", ".bz2"},
};

// Returns an empty string on success, else the status and the captured text, so a failed assertion
// shows the reason. The decoded bytes go to the file and never mix with that text.
std::string cat(const fs::path& file, const fs::path& out) {
    CommandResult r = run(sh_quote(engine_bin().string()) + " cat " + sh_quote(file.string()) + " > " +
                          sh_quote(out.string()));
    return r.status == 0 ? "" : "status " + std::to_string(r.status) + ": " + r.output;
}

TEST(Cat, EachToolsOutputBackToTheOriginal) {
    if (!fs::exists(engine_bin())) GTEST_SKIP() << "no engine driver";
    TempDir dir;
    auto original = concat(text_bytes(400 * 1024, 1), random_bytes(100 * 1024, 2));
    for (const CatCase& c : kCases) {
        // A missing tool drops only its own cases; the others still run.
        if (!have_tool(c.program)) continue;
        SCOPED_TRACE(c.command);
        // Two members or frames where the format allows, plus an empty input.
        auto packed = compress_with(c.command, original);
        std::vector<uint8_t> expected = original;
        std::string cmd = c.command;
        // compress, brotli and the old lzma format stay at a single stream. For the others a
        // second stream is joined on, and the decoder must go on past the end of the first.
        if (!cmd.starts_with("compress") && !cmd.starts_with("brotli") && cmd.find("lzma") == std::string::npos) {
            packed = concat(packed, compress_with(c.command, text_bytes(1000, 3)));
            // Relies on text_bytes giving the same bytes for the same arguments.
            expected = concat(expected, text_bytes(1000, 3));
        }
        fs::path file = dir / (std::string("data") + c.suffix);
        write_file(file, packed);
        ASSERT_EQ(cat(file, dir / "out"), "");
        // Comparing inside EXPECT_TRUE keeps a mismatch from printing half a megabyte of bytes.
        EXPECT_TRUE(read_file(dir / "out") == expected);

        fs::path empty = dir / (std::string("empty") + c.suffix);
        write_file(empty, compress_with(c.command, {}));
        ASSERT_EQ(cat(empty, dir / "out"), "");
        EXPECT_TRUE(read_file(dir / "out").empty());
    }
}

TEST(Cat, CompressedTarGivesTheTarStream) {
    OMBIX_REQUIRE_TOOL("tar");
    OMBIX_REQUIRE_TOOL("xz");
    if (!fs::exists(engine_bin())) GTEST_SKIP() << "no engine driver";
    TempDir dir;
    write_file(dir / "a.txt", text_bytes(50000, 4));
    // The -k keeps t.tar, which is the reference for the comparison below.
    ASSERT_EQ(run("cd " + sh_quote(dir.path().string()) + " && tar cf t.tar a.txt && xz -k t.tar").status, 0);
    ASSERT_EQ(cat(dir / "t.tar.xz", dir / "out"), "");
    EXPECT_TRUE(read_file(dir / "out") == read_file(dir / "t.tar"));
}

// A compressed cpio is recognised as cpio, and is still a compressed
// stream: cat gives the cpio bytes; a plain cpio is refused.
TEST(Cat, CompressedCpioGivesTheCpioStream) {
    OMBIX_REQUIRE_TOOL("cpio");
    OMBIX_REQUIRE_TOOL("gzip");
    if (!fs::exists(engine_bin())) GTEST_SKIP() << "no engine driver";
    TempDir dir;
    write_file(dir / "a.txt", text_bytes(20000, 5));
    // cpio takes the names to pack from standard input, and gzip -k leaves the plain archive for
    // both later checks.
    ASSERT_EQ(run("cd " + sh_quote(dir.path().string()) +
                  " && echo a.txt | cpio -o --quiet -H newc > a.cpio && gzip -k a.cpio").status, 0);
    ASSERT_EQ(cat(dir / "a.cpio.gz", dir / "out"), "");
    EXPECT_TRUE(read_file(dir / "out") == read_file(dir / "a.cpio"));
    std::string r = cat(dir / "a.cpio", dir / "out");
    EXPECT_NE(r.find("cat reads only compressed streams and tar archives"), std::string::npos) << r;
}

TEST(Cat, DamagedStreamFailsWithTheEnginesText) {
    OMBIX_REQUIRE_TOOL("gzip");
    if (!fs::exists(engine_bin())) GTEST_SKIP() << "no engine driver";
    TempDir dir;
    auto packed = compress_with("gzip -c", text_bytes(50000, 4));
    // Half the file keeps the gzip header, so the format is still recognised and the failure comes
    // from decoding, not from detection.
    packed.resize(packed.size() / 2);
    write_file(dir / "cut.gz", packed);
    std::string r = cat(dir / "cut.gz", dir / "out");
    EXPECT_NE(r.find("status 1"), std::string::npos) << r;
    EXPECT_NE(r.find("corrupt archive: unexpected end of data"), std::string::npos) << r;
}

}  // namespace
}  // namespace ombix::test
