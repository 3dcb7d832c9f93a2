// ZIP archives as real tools write them: Info-ZIP's piped input marked as
// a FIFO, extended timestamps past 2038.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "support/test_util.hpp"

namespace ombix {
namespace {
using namespace ombix::test;

// Only the program's path is quoted here; callers must quote the paths inside args themselves.
std::string engine(const std::string& args) { return sh_quote(engine_bin().string()) + " " + args; }

// Given "-" as input, zip stores what it reads from the pipe under the name "-". The entry must be
// extracted with its content, and the output must not mention a special file.
TEST(ZipRealArchives, PipedInputMarkedAsFifoIsARegularFile) {
    OMBIX_REQUIRE_TOOL("zip");
    TempDir dir;
    const fs::path arc = dir / "piped.zip";
    auto made = run("printf 'from a pipe' | zip -q " + sh_quote(arc.string()) + " -");
    ASSERT_EQ(made.status, 0) << made.output;
    auto r = run(engine("extract " + sh_quote(arc.string()) + " " + sh_quote((dir / "out").string())));
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output.find("special file"), std::string::npos) << r.output;
    EXPECT_EQ(read_text(dir / "out/-"), "from a pipe");
}

// The extended timestamp has 32 bits. Read as signed, 2222121600 becomes -2072845696, a date in
// 1904, while the DOS date of the same entry says 2040 and so shows which reading is right. The
// early file fits the signed range and must stay as it is.
TEST(ZipRealArchives, ExtendedTimestampAfter2038AgreesWithTheDosDate) {
    OMBIX_REQUIRE_TOOL("zip");
    TempDir dir;
    fs::create_directories(dir / "src");
    write_file(dir / "src/late", std::string("x"));
    write_file(dir / "src/early", std::string("y"));
    // 2040-06-01 and 1999-06-01, UTC: past and before the signed 32-bit end.
    ASSERT_EQ(run("touch -d @2222121600 " + sh_quote((dir / "src/late").string()) + " && touch -d @928195200 " +
                  sh_quote((dir / "src/early").string()))
                  .status,
              0);
    const fs::path arc = dir / "t.zip";
    // DOS dates are written in local time, so TZ=UTC keeps them in step with the UTC timestamps
    // whatever the machine's zone.
    auto made = run("cd " + sh_quote((dir / "src").string()) + " && TZ=UTC zip -q " + sh_quote(arc.string()) +
                    " late early");
    ASSERT_EQ(made.status, 0) << made.output;
    auto r = run(engine("extract " + sh_quote(arc.string()) + " " + sh_quote((dir / "out").string())));
    ASSERT_EQ(r.status, 0) << r.output;
    struct stat st{};
    ASSERT_EQ(::stat((dir / "out/late").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 2222121600);
    ASSERT_EQ(::stat((dir / "out/early").c_str(), &st), 0);
    EXPECT_EQ(st.st_mtime, 928195200);
}

}  // namespace
}  // namespace ombix
