// The read-ahead thread: order, the error delivered last, growing chunks,
// and a stop when dropped early.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "engine/io/read_ahead.hpp"
#include "support/test_util.hpp"

namespace ombix {
namespace {

// A source that gives its bytes in small reads, then fails.
class FailingSource final : public ByteSource {
public:
    explicit FailingSource(size_t n) : left_(n) {}
    IoResult<size_t> read(std::span<uint8_t> buf) override {
        if (left_ == 0) return fail(IoError::invalid_data("broken stream"));
        size_t n = std::min({buf.size(), left_, size_t{1000}});
        std::memset(buf.data(), 'r', n);
        left_ -= n;
        return n;
    }

private:
    size_t left_;
};

TEST(IoReadAhead, KeepsOrderAndDeliversTheErrorLast) {
    auto data = test::random_bytes(5 << 20, 9);
    io::ReadAhead ahead(std::make_unique<io::MemorySource>(data));
    std::vector<uint8_t> got;
    ASSERT_TRUE(io::read_to_end(ahead, got));
    EXPECT_TRUE(got == data);

    io::ReadAhead failing(std::make_unique<FailingSource>(12345));
    std::vector<uint8_t> some;
    auto r = io::read_to_end(failing, some);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().text(), "broken stream");
    EXPECT_EQ(some.size(), 12345u);
    // Dropped before its end: the thread stops.
    io::ReadAhead dropped(std::make_unique<io::MemorySource>(data));
    uint8_t b[10];
    EXPECT_EQ(*dropped.read(b), 10u);
}

// Small reads first (headers), then larger ones (member data): the chunks
// grow under way, and no byte is lost, doubled or reordered.
TEST(IoReadAhead, GrowsItsChunksInOrder) {
    auto data = test::random_bytes(6 << 20, 4);
    io::ReadAhead ahead(std::make_unique<io::MemorySource>(data));
    std::vector<uint8_t> got;
    const size_t sizes[] = {512, 512, 100, 70 << 10, 512, 300 << 10, 1 << 20, 3 << 20, 512, 1000};
    std::vector<uint8_t> buf;
    for (size_t round = 0; got.size() < data.size(); ++round) {
        buf.resize(sizes[round % std::size(sizes)]);
        auto n = ahead.read(buf);
        ASSERT_TRUE(n);
        if (*n == 0) break;
        got.insert(got.end(), buf.begin(), buf.begin() + static_cast<std::ptrdiff_t>(*n));
    }
    uint8_t tail[1];
    EXPECT_EQ(*ahead.read(tail), 0u);
    EXPECT_TRUE(got == data);
}

}  // namespace
}  // namespace ombix
