#include <gtest/gtest.h>

#include "engine/bz2.hpp"
#include "support/test_util.hpp"

namespace ombix {
namespace {
using namespace ombix::test;

IoResult<std::vector<uint8_t>> decode(std::vector<uint8_t> data, Bz2Params params = {}) {
    Bz2Reader r(std::make_unique<io::MemorySource>(std::move(data)), params);
    std::vector<uint8_t> out;
    OMBIX_TRY(io::read_to_end(r, out));
    return out;
}

TEST(Bz2, SequentialRoundTrip) {
    OMBIX_REQUIRE_TOOL("bzip2");
    TempDir dir;
    auto plain = text_bytes(100000);
    write_file(dir / "a", plain);
    ASSERT_EQ(run("bzip2 -k " + sh_quote((dir / "a").string())).status, 0);
    auto got = decode(read_file(dir / "a.bz2"), Bz2Params(1));
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, plain);
}

}  // namespace
}  // namespace ombix
