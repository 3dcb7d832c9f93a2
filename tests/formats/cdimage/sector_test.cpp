// Sector reading: every layout gives back exactly the user data, reads past
// the image are refused, sniffing finds the layout, and extents read in
// order with holes as zeros.
#include <gtest/gtest.h>

#include "engine/extract/options.hpp"
#include "engine/formats/cdimage/sector.hpp"
#include "formats/cdimage/disc_builder.hpp"

namespace ombix {
namespace {

using cdimage::Extent;
using cdimage::ExtentReader;
using cdimage::ImageSource;
using cdimage::SectorLayout;
using test::TempDir;

// User data whose every byte tells its position.
std::vector<uint8_t> pattern(size_t sectors) {
    // The factor 7 alone repeats every 256 bytes and so would make all sectors alike; adding the
    // sector number i / 2048 shifts each one. Byte 0 is 0, while byte 2048 is 14336 + 1, which is
    // 1 modulo 256, so a read that lands in a neighbouring sector fails the comparison.
    std::vector<uint8_t> d(sectors * 2048);
    for (size_t i = 0; i < d.size(); ++i) d[i] = static_cast<uint8_t>(i * 7 + i / 2048);
    return d;
}

// Unknown is left out because it asks open to find the layout itself; here each layout is named by
// the caller.
constexpr SectorLayout kLayouts[] = {SectorLayout::Plain,       SectorLayout::Mode1,    SectorLayout::Mode2Form1,
                                     SectorLayout::Mode2Cooked, SectorLayout::Mode1Sub, SectorLayout::Mode2Sub};

TEST(SectorRead, EveryLayoutGivesBackTheUserDataBehindADataOffset) {
    TempDir dir;
    const auto user = pattern(8);
    for (SectorLayout layout : kLayouts) {
        // One loop body serves every layout, so a failure has to print the layout's number to be
        // traceable.
        SCOPED_TRACE(static_cast<int>(layout));
        // A first track of junk that must never be read.
        std::vector<uint8_t> file(5000, 0xEE);
        // The raw image goes behind the 5000 bytes of junk, and the same 5000 is given to open. If
        // the offset were ignored, the comparisons below would meet 0xEE bytes or shifted data.
        const auto raw = test::to_raw(user, layout);
        file.insert(file.end(), raw.begin(), raw.end());
        const fs::path p = dir / "img";
        test::write_file(p, file);

        auto src = ImageSource::open(p, 5000, layout);
        ASSERT_TRUE(src);
        EXPECT_EQ(src->sector_count(), 8u);
        std::vector<uint8_t> scratch;
        // From the middle of sector 1 to the middle of sector 5.
        std::vector<uint8_t> got(4 * 2048 + 100);
        // The read starts at user byte 3048 and takes 8292 bytes: 1048 from sector 1, all of
        // sectors 2 to 4, and 1100 from sector 5. It therefore covers a partial head, whole
        // sectors and a partial tail.
        ASSERT_TRUE(src->read(1, 1000, got, scratch));
        EXPECT_TRUE(std::equal(got.begin(), got.end(), user.begin() + 2048 + 1000));
        // A byte offset beyond one sector works on the linear position.
        std::vector<uint8_t> one(10);
        // Sector 0 plus 6149 bytes is byte 5 of sector 3.
        ASSERT_TRUE(src->read(0, 3 * 2048 + 5, one, scratch));
        EXPECT_TRUE(std::equal(one.begin(), one.end(), user.begin() + 3 * 2048 + 5));
        // The whole image ends exactly at the last sector.
        std::vector<uint8_t> all(user.size());
        ASSERT_TRUE(src->read(0, 0, all, scratch));
        EXPECT_EQ(all, user);
    }
}

TEST(SectorRead, ReadsPastTheLastWholeSectorAreRefused) {
    TempDir dir;
    auto user = pattern(4);
    // The file holds 9192 bytes, but only the first 8192 form whole sectors.
    user.resize(user.size() + 1000);  // a partial fifth sector does not count
    test::write_file(dir / "img", user);
    auto src = ImageSource::open(dir / "img", 0, SectorLayout::Plain);
    ASSERT_TRUE(src);
    EXPECT_EQ(src->sector_count(), 4u);
    std::vector<uint8_t> scratch, buf(10);
    // The range runs from 8184 to 8194. The file does have those bytes, so the refusal must come
    // from the count of whole sectors and not from the file's length.
    auto r = src->read(3, 2040, buf, scratch);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), EngineError::corrupt("a file or folder reaches past the end of the image"));
    // The offset plus the 10 bytes asked for wraps round to 4 in 64 bits, so a bounds check done
    // by plain addition could let this through.
    EXPECT_FALSE(src->read(UINT32_MAX, UINT64_MAX - 5, buf, scratch));
    std::vector<uint8_t> none;
    // An empty read exactly at the end, byte 8192, is still within bounds.
    EXPECT_TRUE(src->read(4, 0, none, scratch));
}

TEST(SectorRead, SniffingFindsTheLayout) {
    TempDir dir;
    const auto user = pattern(3);
    struct Case {
        SectorLayout written, sniffed;
    } cases[] = {
        {SectorLayout::Plain, SectorLayout::Plain},       {SectorLayout::Mode1, SectorLayout::Mode1},
        {SectorLayout::Mode2Form1, SectorLayout::Mode2Form1}, {SectorLayout::Mode1Sub, SectorLayout::Mode1Sub},
        {SectorLayout::Mode2Sub, SectorLayout::Mode2Sub},
    };
    for (const Case& c : cases) {
        test::write_file(dir / "img", test::to_raw(user, c.written));
        auto src = ImageSource::open(dir / "img", 0, SectorLayout::Unknown);
        ASSERT_TRUE(src);
        EXPECT_EQ(src->layout(), c.sniffed) << static_cast<int>(c.written);
    }
    // Too short for a sync pattern; a lone sync pattern means 2352 bytes.
    test::write_file(dir / "img", std::vector<uint8_t>(5, 0));
    EXPECT_EQ(ImageSource::open(dir / "img", 0, SectorLayout::Unknown)->layout(), SectorLayout::Plain);
    // With a single sector there is no second sync pattern whose distance could show the raw
    // sector size.
    auto one = test::to_raw(pattern(1), SectorLayout::Mode2Form1);
    test::write_file(dir / "img", one);
    EXPECT_EQ(ImageSource::open(dir / "img", 0, SectorLayout::Unknown)->layout(), SectorLayout::Mode2Form1);
}

TEST(SectorRead, NumberedVolumesReadAsOneImage) {
    TempDir dir;
    const auto raw = test::to_raw(pattern(6), SectorLayout::Mode1);
    // With raw sectors of 2352 bytes the cut falls 296 bytes into the third one, so that sector
    // has to be put together from both volumes.
    test::write_file(dir / "disc.bin.001", std::vector<uint8_t>(raw.begin(), raw.begin() + 5000));
    test::write_file(dir / "disc.bin.002", std::vector<uint8_t>(raw.begin() + 5000, raw.end()));
    // Only the first volume is named; the second must be found by its number.
    auto src = ImageSource::open(dir / "disc.bin.001", 0, SectorLayout::Unknown);
    ASSERT_TRUE(src);
    EXPECT_EQ(src->layout(), SectorLayout::Mode1);
    std::vector<uint8_t> all(6 * 2048), scratch;
    ASSERT_TRUE(src->read(0, 0, all, scratch));
    EXPECT_EQ(all, pattern(6));
}

TEST(ExtentReader, ExtentsReadInOrderWithHolesAsZeros) {
    TempDir dir;
    const auto user = pattern(4);
    test::write_file(dir / "img", test::to_raw(user, SectorLayout::Mode2Form1));
    auto src = ImageSource::open(dir / "img", 0, SectorLayout::Unknown);
    ASSERT_TRUE(src);
    // Each extent gives a length, a start sector, a byte offset in it and whether it is a hole.
    // The lengths 100, 5000, 0 and 3000 add up to the 8100 bytes expected below.
    const std::vector<Extent> extents = {
        {100, 2, 10, false},
        {5000, 999999, 0, true},  // a hole far past the end reads nothing
        {0, 0, 0, false},
        {3000, 0, 0, false},
    };
    ExtentReader reader(*src, extents);
    std::vector<uint8_t> got;
    ASSERT_TRUE(io::read_to_end(reader, got));
    ASSERT_EQ(got.size(), 8100u);
    EXPECT_TRUE(std::equal(got.begin(), got.begin() + 100, user.begin() + 2 * 2048 + 10));
    EXPECT_TRUE(std::all_of(got.begin() + 100, got.begin() + 5100, [](uint8_t b) { return b == 0; }));
    EXPECT_TRUE(std::equal(got.begin() + 5100, got.end(), user.begin()));
    uint8_t more[4];
    // Behind the last extent a read returns zero bytes as a plain end, not an error.
    EXPECT_EQ(*reader.read(more), 0u);
}

TEST(ExtentReader, DataPastTheImageIsCorruptForTheCopier) {
    TempDir dir;
    test::write_file(dir / "img", pattern(2));
    auto src = ImageSource::open(dir / "img", 0, SectorLayout::Plain);
    ASSERT_TRUE(src);
    // The image ends at byte 4096, while this extent runs from 2048 to 6144: its first half exists
    // and its second does not.
    const std::vector<Extent> extents = {{4096, 1, 0, false}};
    ExtentReader reader(*src, extents);
    std::vector<uint8_t> got;
    auto r = io::read_to_end(reader, got);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), IoKind::InvalidData);
    // The reader can only report an I/O error, so turning it back must give the same message as a
    // direct read from the image.
    EXPECT_EQ(EngineError::from_io(r.error(), {IoContext::Stage::Data}),
              EngineError::corrupt("a file or folder reaches past the end of the image"));
}

}  // namespace
}  // namespace ombix
