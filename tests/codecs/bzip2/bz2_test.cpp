// The bzip2 decoder against the bzip2 tools: files of every encoder, block
// magics that occur inside compressed data, damaged input, and threads.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <thread>

#include "engine/codecs/bzip2/bz2.hpp"
#include "support/test_util.hpp"

namespace ombix {
namespace {
using namespace ombix::test;

using Bytes = std::vector<uint8_t>;

// Both texts are compared whole, so a change of the decoder's wording fails these tests. The first
// goes with input that ends too early, the second with input that is complete but wrong.
constexpr const char* kEof = "decompression not finished but EOF reached";
constexpr const char* kBadData = "bzip2: invalid data";

// What one run of the reader gave: data holds the bytes delivered before the end or the error, so
// a test can check both the error and how far the output got.
struct Decoded {
    Bytes data;
    std::optional<IoError> error;
    bool parallel = false;
    size_t merges = 0;
};

// Reads everything up to the end or the first error; an error must repeat
// on the next read.
Decoded decode(ByteSourcePtr src, Bz2Params params, size_t chunk = 100000) {
    Bz2Reader r(std::move(src), params);
    Decoded d;
    Bytes buf(chunk);
    for (;;) {
        auto n = r.read(buf);
        if (!n) {
            d.error = n.error();
            auto again = r.read(buf);
            EXPECT_FALSE(again) << "an error must repeat";
            if (!again) {
                EXPECT_EQ(again.error().kind(), n.error().kind());
                EXPECT_EQ(again.error().text(), n.error().text());
            }
            break;
        }
        if (*n == 0) break;
        // A read may fill less than the buffer, so only the first *n bytes belong to this round;
        // the rest may be left from an earlier one.
        d.data.insert(d.data.end(), buf.begin(), buf.begin() + static_cast<ptrdiff_t>(*n));
    }
    // Taken after the loop, so that merges counts those of the whole input and parallel reflects a
    // reader that has started.
    d.parallel = r.parallel();
    d.merges = r.merges();
    return d;
}

Decoded decode(const Bytes& input, size_t threads) {
    return decode(std::make_unique<io::MemorySource>(input), Bz2Params(threads));
}

// Text with stretches of random bytes: compresses to about a third.
Bytes mixed_bytes(size_t n, uint32_t seed) {
    Bytes text = text_bytes(n, seed), noise = random_bytes(n / 4 + 1, seed + 1);
    Bytes out;
    out.reserve(n);
    // Each round adds 4096 bytes of text and 1024 of noise. For 2 MiB that is 410 rounds, using
    // 1,679,360 bytes of text and 419,840 of noise, so neither source runs out. For a small n the
    // std::min calls keep the iterators in range: with n = 100 the first round adds 100 bytes of
    // text and 26 of noise, and the resize cuts the result back to 100.
    for (size_t i = 0, j = 0; out.size() < n; i += 4096, j += 1024) {
        out.insert(out.end(), text.begin() + static_cast<ptrdiff_t>(std::min(i, n)),
                   text.begin() + static_cast<ptrdiff_t>(std::min(i + 4096, n)));
        out.insert(out.end(), noise.begin() + static_cast<ptrdiff_t>(std::min(j, noise.size())),
                   noise.begin() + static_cast<ptrdiff_t>(std::min(j + 1024, noise.size())));
    }
    out.resize(n);
    return out;
}

// Runs a shell command with {in} and {out} replaced by scratch files.
Bytes tool(const std::string& command, const Bytes& input) {
    TempDir dir;
    write_file(dir / "in", input);
    std::string cmd = command;
    for (auto [key, name] : {std::pair{"{in}", "in"}, std::pair{"{out}", "out"}}) {
        // Replaces every occurrence, searching from the start each time. The loop ends only
        // because the quoted path does not itself contain the placeholder.
        for (size_t at; (at = cmd.find(key)) != std::string::npos;)
            cmd.replace(at, std::string(key).size(), sh_quote((dir / name).string()));
    }
    auto r = run(cmd);
    EXPECT_EQ(r.status, 0) << cmd << "\n" << r.output;
    return read_file(dir / "out");
}

Bytes bzip2(const Bytes& plain, int level = 9) { return tool("bzip2 -" + std::to_string(level) + " -c {in} > {out}", plain); }
Bytes reference(const Bytes& compressed) { return tool("bzip2 -dc {in} > {out}", compressed); }

// Bytes whose bzip2 blocks carry block magics in their symbol maps: the map
// is a 16-bit mask of the 16-byte ranges in use followed by a 16-bit mask
// for each used range, so the byte values fix those bits. Ranges 2, 3, 7, 9
// and 15 spell 0x3141; the masks of ranges 2 and 3 then spell 0x5926 and
// 0x5359. With `twice`, ranges 7, 9 and 15 spell a second magic. No byte
// repeats, so no run-length counts add other byte values.
Bytes false_magic_bytes(size_t n, bool twice, uint32_t seed) {
    std::vector<uint8_t> alphabet;
    auto add = [&](int range, uint16_t mask) {
        // Bit j, counted from the top of the mask, stands for the byte range * 16 + j, the order
        // in which the symbol map stores them. Range 2 with 0x5926 (0101 1001 0010 0110) gives
        // 0x21, 0x23, 0x24, 0x27, 0x2A, 0x2D and 0x2E.
        for (int j = 0; j < 16; ++j)
            if (mask >> (15 - j) & 1) alphabet.push_back(static_cast<uint8_t>(range * 16 + j));
    };
    add(2, 0x5926);
    add(3, 0x5359);
    if (twice) {
        add(7, 0x3141);
        add(9, 0x5926);
        add(15, 0x5359);
    } else {
        // One byte value per range, 0x70, 0x90 and 0xF0, is enough to set the range's bit in the
        // first mask, while the range's own mask stays clear of a second magic.
        add(7, 0x8000);
        add(9, 0x8000);
        add(15, 0x8000);
    }
    // Draws that repeat the previous byte are dropped, so twice as many are prepared as needed,
    // and the index wraps should they run out. The bits come out right only in a block that uses
    // the whole alphabet of 18 or 35 values, which random draws over a full block give in
    // practice.
    Bytes noise = random_bytes(2 * n, seed), out;
    out.reserve(n);
    for (size_t i = 0; out.size() < n; ++i) {
        uint8_t b = alphabet[noise[i % noise.size()] % alphabet.size()];
        if (out.empty() || out.back() != b) out.push_back(b);
    }
    return out;
}

struct Fixture {
    std::string name;
    Bytes compressed;
    Bytes plain;
};

TEST(Bz2Decode, MatchesBzip2OnFilesOfEveryEncoder) {
    OMBIX_REQUIRE_TOOL("bzip2");
    OMBIX_REQUIRE_TOOL("pbzip2");
    OMBIX_REQUIRE_TOOL("lbzip2");
    const Bytes text = mixed_bytes(2 << 20, 7);
    // The run-length coding turns each 255 zeros into 5 bytes, so the 4 MiB shrink to about 82 KB.
    // With the 400 KiB tail they still fit in one 900,000-byte block.
    Bytes runs(4 << 20, 0);  // one block that expands to megabytes
    Bytes tail = random_bytes(400 << 10, 9);
    runs.insert(runs.end(), tail.begin(), tail.end());

    std::vector<Fixture> cases;
    cases.push_back({"bzip2 -9", bzip2(text, 9), text});
    cases.push_back({"bzip2 -1", bzip2(text, 1), text});
    cases.push_back({"pbzip2, one stream per block", tool("pbzip2 -1 -b1 -c {in} > {out}", text), text});
    cases.push_back({"lbzip2", tool("lbzip2 -9 -c {in} > {out}", text), text});
    cases.push_back({"lbzip2 -1", tool("lbzip2 -1 -c {in} > {out}", text), text});
    {
        // Two streams of different block sizes.
        Bytes a(text.begin(), text.begin() + (1 << 19)), b(text.begin() + (1 << 19), text.end());
        // The second header raises the block size from 100,000 to 900,000 bytes, so a reader that
        // kept the first stream's limit would fail on the second.
        Bytes both = bzip2(a, 1), second = bzip2(b, 9);
        both.insert(both.end(), second.begin(), second.end());
        cases.push_back({"bzip2 -1 then bzip2 -9", both, text});
    }
    cases.push_back({"long runs", bzip2(runs, 9), runs});

    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The tool's output is checked against the source first, so a bad fixture stops the test
        // before our decoder is blamed for it.
        Bytes want = reference(c.compressed);
        ASSERT_EQ(want, c.plain);
        for (size_t threads : {size_t{4}, size_t{1}}) {
            Decoded d = decode(c.compressed, threads);
            ASSERT_FALSE(d.error) << threads << " threads: " << d.error->text();
            // One thread must take the serial path and four the parallel one, so both are covered
            // by each fixture. The merge count below must be zero because no fixture here is built
            // to hold a false magic.
            EXPECT_EQ(d.parallel, threads > 1);
            EXPECT_TRUE(d.data == want) << threads << " threads: " << d.data.size() << " bytes of " << want.size();
            EXPECT_EQ(d.merges, 0u);
        }
    }
}

TEST(Bz2Decode, TightLimitsAndOddReadSizesKeepTheOutput) {
    OMBIX_REQUIRE_TOOL("bzip2");
    const Bytes text = mixed_bytes(2 << 20, 3);
    const Bytes compressed = bzip2(text, 1);
    for (size_t threads : {size_t{2}, size_t{8}, size_t{32}}) {
        Bz2Params p(threads);
        p.in_flight_limit = 1;  // only the block the reader waits for may grow
        p.queued_bytes_limit = 1;
        p.queued_pieces_limit = 1;
        // A read of 1 MiB spans several decoded blocks, while 4093 bytes splits a full block over
        // many reads and leaves a remainder.
        for (size_t chunk : {size_t{1} << 20, size_t{4093}}) {
            Decoded d = decode(std::make_unique<io::MemorySource>(compressed), p, chunk);
            ASSERT_FALSE(d.error) << d.error->text();
            EXPECT_TRUE(d.parallel);
            EXPECT_TRUE(d.data == text) << threads << " threads, reads of " << chunk;
        }
    }
}

TEST(Bz2Decode, BlockMagicsInsideCompressedDataAreMerged) {
    OMBIX_REQUIRE_TOOL("bzip2");
    OMBIX_REQUIRE_TOOL("lbzip2");
    for (bool twice : {false, true}) {
        // At 100,000 bytes a block the input makes at least 15 blocks, and at 200,000 at least 8,
        // so the bound of 5 merges below holds for both commands with room to spare.
        const Bytes plain = false_magic_bytes(1500000, twice, twice ? 11 : 12);
        for (const char* cmd : {"bzip2 -1 -c {in} > {out}", "lbzip2 -2 -c {in} > {out}"}) {
            SCOPED_TRACE(std::string(cmd) + (twice ? ", two false magics" : ", one false magic"));
            Bytes compressed = tool(cmd, plain);
            ASSERT_EQ(reference(compressed), plain);
            // With limits of one byte, a merge has to go forward while the memory and queue
            // allowances are already used up.
            Bz2Params tight(2);
            tight.in_flight_limit = tight.queued_bytes_limit = 1;
            for (const Bz2Params& p : {Bz2Params(4), tight}) {
                Decoded d = decode(std::make_unique<io::MemorySource>(compressed), p);
                ASSERT_FALSE(d.error) << d.error->text();
                EXPECT_TRUE(d.parallel);
                EXPECT_TRUE(d.data == plain);
                // Every block holds the pattern, so every block needs a merge.
                EXPECT_GE(d.merges, 5u);
            }
        }
    }
}

TEST(Bz2Decode, TinyAndEmptyStreams) {
    OMBIX_REQUIRE_TOOL("bzip2");
    for (size_t threads : {size_t{1}, size_t{8}}) {
        SCOPED_TRACE(threads);
        for (const Bytes& plain : {Bytes{}, Bytes{'x'}}) {
            Decoded d = decode(bzip2(plain), threads);
            ASSERT_FALSE(d.error) << d.error->text();
            EXPECT_EQ(d.data, plain);
        }
        // Nothing at all, or a lone byte, is no bzip2 stream.
        for (const Bytes& input : {Bytes{}, Bytes{'B'}, Bytes{'B', 'Z', 'h', '9'}}) {
            Decoded d = decode(input, threads);
            ASSERT_TRUE(d.error);
            EXPECT_EQ(d.error->kind(), IoKind::UnexpectedEof);
            EXPECT_EQ(d.error->text(), kEof);
            EXPECT_TRUE(d.data.empty());
        }
        // The inputs above are beginnings of a valid stream, so they count as cut short. These
        // bytes cannot begin one, so the error names the header instead.
        Decoded d = decode(Bytes{'x', 'y', 'z', 'z'}, threads);
        ASSERT_TRUE(d.error);
        EXPECT_EQ(d.error->text(), "bzip2: bz2 header missing");
    }
    // A large input whose header is followed by no magic goes to libbz2's
    // own decoder, which refuses it.
    Bytes bad = {'B', 'Z', 'h', '9'};
    Bytes noise = random_bytes(300 << 10, 3);
    bad.insert(bad.end(), noise.begin(), noise.end());
    Decoded d = decode(bad, 8);
    EXPECT_FALSE(d.parallel);
    ASSERT_TRUE(d.error);
    // The serial path reports this text as InvalidInput; the damage tests below, which run in
    // parallel, expect InvalidData with the same text.
    EXPECT_EQ(d.error->kind(), IoKind::InvalidInput);
    EXPECT_EQ(d.error->text(), kBadData);
}

// Block positions and sizes as bzip2recover sees them in an undamaged file.
struct BlockMap {
    std::vector<uint64_t> start_bits;  // first bit after each block's magic
    std::vector<size_t> sizes;         // decoded bytes of each block
};

BlockMap map_blocks(const Bytes& compressed) {
    TempDir dir;
    write_file(dir / "x.bz2", compressed);
    // Running inside the scratch directory puts the recovered files where the loop below looks for
    // them.
    auto r = run("cd " + sh_quote(dir.path().string()) + " && bzip2recover x.bz2");
    EXPECT_EQ(r.status, 0) << r.output;
    BlockMap m;
    std::regex line(R"(block (\d+) runs from (\d+) to (\d+))");
    for (std::sregex_iterator it(r.output.begin(), r.output.end(), line), end; it != end; ++it) {
        m.start_bits.push_back(std::stoull((*it)[2]));
        char name[32];
        // bzip2recover writes each block as a stream of its own, named by its number: block 1 of
        // x.bz2 becomes rec00001x.bz2. Decoding that file alone gives the block's plain size.
        std::snprintf(name, sizeof name, "rec%05dx.bz2", std::stoi((*it)[1]));
        m.sizes.push_back(reference(read_file(dir / name)).size());
    }
    return m;
}

// Bits are counted from the top of each byte, as bzip2 writes them: bit 13 is in byte 1 under the
// mask 0x80 >> 5, which is 0x04.
void flip_bit(Bytes& b, uint64_t bit) { b[static_cast<size_t>(bit / 8)] ^= static_cast<uint8_t>(0x80 >> (bit % 8)); }

TEST(Bz2Decode, DamageIsReportedAfterTheBlocksBeforeIt) {
    OMBIX_REQUIRE_TOOL("bzip2");
    OMBIX_REQUIRE_TOOL("bzip2recover");
    const Bytes plain = mixed_bytes(3000000, 21);
    const Bytes good = bzip2(plain, 1);
    const BlockMap map = map_blocks(good);
    // The cases below index start_bits up to 18, so a shorter map must stop the test here.
    ASSERT_GE(map.start_bits.size(), 20u);
    // The plain bytes of all blocks ahead of the given index, which is exactly what must arrive
    // when that block is the first bad one.
    auto before = [&](size_t block) {
        size_t n = 0;
        for (size_t i = 0; i < block; ++i) n += map.sizes[i];
        return n;
    };
    // A failed ASSERT leaves only this lambda, so the later cases still run. The size is asserted
    // before std::equal, which would otherwise read past the end of plain if too much were
    // delivered.
    auto expect = [&](const Bytes& input, size_t delivered, IoKind kind, const std::string& text) {
        Decoded d = decode(input, 4);
        EXPECT_TRUE(d.parallel);
        ASSERT_TRUE(d.error) << "no error";
        EXPECT_EQ(d.error->kind(), kind);
        EXPECT_EQ(d.error->text(), text);
        ASSERT_EQ(d.data.size(), delivered);
        EXPECT_TRUE(std::equal(d.data.begin(), d.data.end(), plain.begin()));
    };
    {
        SCOPED_TRACE("one bit flipped inside block 16");
        Bytes bad = good;
        // Halfway between two block starts lies well inside the compressed data of the first, here
        // index 15. Its 15 predecessors must arrive whole and nothing of the block itself.
        flip_bit(bad, (map.start_bits[15] + map.start_bits[16]) / 2);
        expect(bad, before(15), IoKind::InvalidData, kBadData);
    }
    {
        SCOPED_TRACE("block CRC of block 14 flipped");
        Bytes bad = good;
        // The 32-bit block CRC follows the magic directly, so offset 7 is the last bit of its
        // first byte. The data still decodes, yet none of the block may be delivered, because its
        // checksum no longer agrees.
        flip_bit(bad, map.start_bits[13] + 7);
        expect(bad, before(13), IoKind::InvalidData, kBadData);
    }
    {
        SCOPED_TRACE("cut inside block 18");
        // The mean of two bit positions is their sum over 2, and a further division by 8 turns it
        // into bytes, hence 16.
        Bytes bad(good.begin(), good.begin() + static_cast<ptrdiff_t>((map.start_bits[17] + map.start_bits[18]) / 16));
        expect(bad, before(17), IoKind::UnexpectedEof, kEof);
    }
    {
        SCOPED_TRACE("stream CRC flipped");
        Bytes bad = good;
        // Padding takes at most 7 bits and so stays in the last byte. The ninth bit from the end
        // is the lowest of the byte before, which belongs to the CRC whatever the padding. This
        // CRC is read after the last block, so all the plain bytes come first.
        flip_bit(bad, bad.size() * 8 - 9);  // inside the stored stream CRC, before the padding
        expect(bad, plain.size(), IoKind::InvalidData, kBadData);
    }
    {
        SCOPED_TRACE("bytes after the stream that start no stream");
        Bytes bad = good;
        bad.insert(bad.end(), {'x', 'y', 'z'});
        expect(bad, plain.size(), IoKind::InvalidData, "bzip2: bz2 header missing");
    }
    {
        SCOPED_TRACE("the start of a stream header after the stream");
        Bytes bad = good;
        // Unlike the bytes of the case above, these match the start of a header, so the input
        // counts as cut short and not as wrong.
        bad.insert(bad.end(), {'B', 'Z'});
        expect(bad, plain.size(), IoKind::UnexpectedEof, kEof);
    }
    {
        SCOPED_TRACE("no magic within 4 MiB");
        // A stream header and one block magic, then 5 MiB of noise, so the search passes its 4 MiB
        // limit before the input ends and the error is not an early end of file.
        Bytes bad = {'B', 'Z', 'h', '9', 0x31, 0x41, 0x59, 0x26, 0x53, 0x59};
        Bytes noise = random_bytes(5 << 20, 5);
        bad.insert(bad.end(), noise.begin(), noise.end());
        Decoded d = decode(bad, 4);
        ASSERT_TRUE(d.error);
        EXPECT_EQ(d.error->text(), "bzip2: a block is longer than any encoder writes");
        EXPECT_TRUE(d.data.empty());
    }
}

// Gives the bytes of a file, then fails.
class FailingSource final : public ByteSource {
public:
    FailingSource(Bytes data, size_t fail_at) : data_(std::move(data)), fail_at_(fail_at) {}
    IoResult<size_t> read(std::span<uint8_t> buf) override {
        // The position no longer moves once fail_at is reached, so every later read fails in the
        // same way. fail_at must not exceed the size of the data, or the copy below would read
        // past it.
        if (pos_ >= fail_at_) return fail(IoError(IoKind::Other, "the disk went away"));
        size_t n = std::min(buf.size(), fail_at_ - pos_);
        std::copy_n(data_.begin() + static_cast<ptrdiff_t>(pos_), n, buf.begin());
        pos_ += n;
        return n;
    }

private:
    Bytes data_;
    size_t fail_at_, pos_ = 0;
};

TEST(Bz2Decode, SourceErrorComesAfterTheBlocksReadBeforeIt) {
    OMBIX_REQUIRE_TOOL("bzip2");
    const Bytes plain = mixed_bytes(2 << 20, 31);
    const Bytes compressed = bzip2(plain, 1);
    const size_t fail_at = compressed.size() * 3 / 4;
    for (size_t threads : {size_t{1}, size_t{4}}) {
        Decoded d = decode(std::make_unique<FailingSource>(compressed, fail_at), Bz2Params(threads));
        ASSERT_TRUE(d.error);
        EXPECT_EQ(d.error->text(), "the disk went away");
        // The block that the failure cuts through is lost, so the exact count is not known here.
        // With three quarters of the input read, more than half of the output is a bound that
        // leaves room for it.
        EXPECT_GT(d.data.size(), plain.size() / 2);
        EXPECT_TRUE(std::equal(d.data.begin(), d.data.end(), plain.begin()));
    }
    // A failing probe: the error, then the input is gone.
    Bz2Reader r(std::make_unique<FailingSource>(compressed, 1000), Bz2Params(4));
    // Read by hand because decode() demands that an error repeat with the same text, and here the
    // second read gives a different one.
    Bytes buf(100);
    auto first = r.read(buf);
    ASSERT_FALSE(first);
    EXPECT_EQ(first.error().text(), "the disk went away");
    auto second = r.read(buf);
    ASSERT_FALSE(second);
    EXPECT_EQ(second.error().text(), "bzip2: the input could not be read");
}

// The names of this process's threads.
std::multiset<std::string> thread_names() {
    std::multiset<std::string> names;
    // Linux lists each thread of the process as a directory here, with its name in comm. Workers
    // share one name, hence the multiset. A thread that ends before its file is opened still
    // counts, under an empty name.
    DIR* d = opendir("/proc/self/task");
    if (!d) return names;
    while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        std::ifstream f(std::string("/proc/self/task/") + e->d_name + "/comm");
        std::string name;
        std::getline(f, name);
        names.insert(name);
    }
    closedir(d);
    return names;
}

TEST(Bz2Threads, DroppingTheDecoderEndsEveryThread) {
    OMBIX_REQUIRE_TOOL("bzip2");
    const Bytes compressed = bzip2(mixed_bytes(3 << 20, 41), 1);
    // Taken before any reader exists, so that the count after each case can be compared with it.
    const size_t before = thread_names().size();
    struct Case {
        const char* name;
        size_t threads;
        size_t read_bytes;  // 0: drop before the first read
        bool starved;       // limits that keep workers waiting for memory and work
    };
    for (const Case& c : {Case{"never read", 8, 0, false}, Case{"after one read", 8, 64 << 10, false},
                          Case{"workers waiting for memory", 6, 1 << 20, true},
                          Case{"many workers", 32, 200 << 10, false}}) {
        SCOPED_TRACE(c.name);
        {
            Bz2Params p(c.threads);
            if (c.starved) p.in_flight_limit = p.queued_bytes_limit = 1;
            Bz2Reader r(std::make_unique<io::MemorySource>(compressed), p);
            if (c.read_bytes > 0) {
                Bytes buf(c.read_bytes);
                ASSERT_TRUE(io::read_exact(r, buf));
                EXPECT_TRUE(r.parallel());
                // One scanner and the workers, all named; starved, none can have finished.
                size_t named = thread_names().count("ombix-bzip2");
                // Each thread names itself once it runs, which a loaded
                // machine may delay.
                for (int i = 0; c.starved && named < c.threads + 1 && i < 500; ++i) {
                    std::this_thread::sleep_for(std::chrono::milliseconds(10));
                    named = thread_names().count("ombix-bzip2");
                }
                // Starved with 6 threads, exactly 7 names must show. In the other cases workers
                // may have finished already or not yet be named, so 8 threads give at most 9.
                if (c.starved)
                    EXPECT_EQ(named, c.threads + 1);
                else
                    EXPECT_LE(named, c.threads + 1);
            }
        }
        // Counted directly after the reader's scope closes, so its destructor has to wait for its
        // threads; merely telling them to stop would leave some in the list.
        EXPECT_EQ(thread_names().size(), before);
        EXPECT_EQ(thread_names().count("ombix-bzip2"), 0u);
    }
    {
        SCOPED_TRACE("after an error");
        Bytes bad = compressed;
        // Half a file makes the read fail with blocks already decoded, so the reader is dropped
        // after an error and its threads must end on that path too.
        bad.resize(bad.size() / 2);
        {
            Bz2Reader r(std::make_unique<io::MemorySource>(bad), Bz2Params(8));
            Bytes out;
            EXPECT_FALSE(io::read_to_end(r, out));
        }
        EXPECT_EQ(thread_names().size(), before);
    }
}

}  // namespace
}  // namespace ombix
