#include <gtest/gtest.h>

#include <climits>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <optional>
#include <string>

#include "engine/base/digest.hpp"
#include "engine/catalog/entry.hpp"
#include "engine/catalog/names.hpp"

using namespace ombix;

namespace {

// Sets TZ for one scope; serialised so no two scopes overlap.
class ZoneScope {
public:
    explicit ZoneScope(const char* tz) : lock_(mutex()) {
        if (const char* old = std::getenv("TZ")) old_ = old;
        setenv("TZ", tz, 1);
        tzset();
    }
    ~ZoneScope() {
        if (old_) setenv("TZ", old_->c_str(), 1);
        else unsetenv("TZ");
        tzset();
    }

private:
    static std::mutex& mutex() {
        static std::mutex m;
        return m;
    }
    std::lock_guard<std::mutex> lock_;
    std::optional<std::string> old_;
};

uint16_t dos_date(int year, int month, int day) { return uint16_t((year - 1980) << 9 | month << 5 | day); }
uint16_t dos_time(int h, int m, int half_seconds) { return uint16_t(h << 11 | m << 5 | half_seconds); }

int64_t wall(int64_t y, uint32_t m, uint32_t d, int64_t h = 0, int64_t mi = 0, int64_t s = 0) {
    return civil::days_from_civil(y, m, d) * 86400 + h * 3600 + mi * 60 + s;
}

using Unix = std::optional<std::pair<int64_t, uint32_t>>;

}  // namespace

TEST(Civil, KnownDatesAndRoundTrip) {
    EXPECT_EQ(civil::days_from_civil(1970, 1, 1), 0);
    EXPECT_EQ(civil::days_from_civil(1969, 12, 31), -1);
    EXPECT_EQ(civil::days_from_civil(2000, 3, 1), 11017);
    EXPECT_EQ(civil::days_from_civil(1600, 1, 1), -135140);
    EXPECT_EQ(civil::days_from_civil(2000, 2, 30), civil::days_from_civil(2000, 3, 1));
    for (int64_t d = -1'000'000; d <= 1'000'000; d += 997) {
        civil::Date c = civil::civil_from_days(d);
        ASSERT_EQ(civil::days_from_civil(c.year, c.month, c.day), d) << d;
        ASSERT_TRUE(c.month >= 1 && c.month <= 12 && c.day >= 1 && c.day <= 31);
    }
}

TEST(DosTime, Fields) {
    struct Case { uint16_t date, time; std::optional<int64_t> want; };
    const Case cases[] = {
        {dos_date(1980, 1, 1), dos_time(23, 59, 29), 315'619'198},
        {dos_date(1980, 1, 1), dos_time(23, 59, 30), std::nullopt},  // 60 seconds
        {dos_date(1980, 1, 1), dos_time(23, 60, 0), std::nullopt},
        {dos_date(1980, 1, 1), dos_time(24, 0, 0), std::nullopt},
        {dos_date(1999, 0, 1), 0, std::nullopt},
        {dos_date(1999, 13, 1), 0, std::nullopt},
        {dos_date(1999, 5, 0), 0, std::nullopt},
        {dos_date(2000, 2, 30), 0, wall(2000, 3, 1)},
        {dos_date(2001, 2, 31), dos_time(12, 30, 5), wall(2001, 3, 3, 12, 30, 10)},
        {dos_date(2000, 2, 31), 0, wall(2000, 3, 2)},
        {dos_date(2107, 12, 31), dos_time(23, 59, 29), wall(2107, 12, 31, 23, 59, 58)},
    };
    for (const auto& c : cases) {
        EntryTime t = EntryTime::from_dos(c.date, c.time);
        if (c.want)
            EXPECT_EQ(t, EntryTime::local(*c.want)) << std::hex << c.date << " " << c.time;
        else
            EXPECT_TRUE(t.is_none()) << std::hex << c.date << " " << c.time;
    }
}

TEST(ToUnix, UtcAndNone) {
    EXPECT_EQ(EntryTime::none().to_unix(), std::nullopt);
    EXPECT_EQ(EntryTime::utc(10, 2'500'000'000u).to_unix(), Unix({12, 500'000'000u}));
    EXPECT_EQ(EntryTime::utc(-5, 7).to_unix(), Unix({-5, 7u}));
    EXPECT_EQ(EntryTime::utc(INT64_MAX, 999'999'999).to_unix(), Unix({INT64_MAX, 999'999'999u}));
    EXPECT_EQ(EntryTime::utc(INT64_MAX, 1'000'000'000).to_unix(), std::nullopt);
}

TEST(ToUnix, LocalThroughTheZone) {
    {
        ZoneScope zone("UTC0");
        EXPECT_EQ(EntryTime::local(315'619'198, 5).to_unix(), Unix({315'619'198, 5u}));
        EXPECT_EQ(EntryTime::local(wall(1960, 6, 15, 8)).to_unix(), Unix({wall(1960, 6, 15, 8), 0u}));
        // -1 is a real time on the last day of 1969.
        EXPECT_EQ(EntryTime::local(-1).to_unix(), Unix({-1, 0u}));
        EXPECT_EQ(EntryTime::local(0, 3'000'000'001u).to_unix(), Unix({3, 1u}));
        // Years no broken-down time can hold.
        EXPECT_EQ(EntryTime::local(INT64_MAX).to_unix(), std::nullopt);
        EXPECT_EQ(EntryTime::local(INT64_MIN).to_unix(), std::nullopt);
    }
    {
        // Central Europe without the zone database: summer time from the
        // last Sunday of March 02:00 to the last Sunday of October 03:00.
        ZoneScope zone("CET-1CEST,M3.5.0,M10.5.0/3");
        EXPECT_EQ(EntryTime::local(wall(2024, 1, 10, 12)).to_unix(), Unix({wall(2024, 1, 10, 11), 0u}));
        EXPECT_EQ(EntryTime::local(wall(2024, 7, 1, 12)).to_unix(), Unix({wall(2024, 7, 1, 10), 0u}));
        // 02:30 does not exist on 2024-03-31; the system picks one side.
        Unix t = EntryTime::local(wall(2024, 3, 31, 2, 30)).to_unix();
        ASSERT_TRUE(t);
        EXPECT_TRUE(t->first == wall(2024, 3, 31, 0, 30) || t->first == wall(2024, 3, 31, 1, 30)) << t->first;
        // Minus one second of real time is 00:59:59 on 1970-01-01 here, not
        // an error.
        EXPECT_EQ(EntryTime::local(wall(1970, 1, 1, 0, 59, 59)).to_unix(), Unix({-1, 0u}));
    }
    {
        ZoneScope zone("EST5");
        EXPECT_EQ(EntryTime::local(wall(1969, 12, 31, 18, 59, 59)).to_unix(), Unix({-1, 0u}));
        EXPECT_EQ(EntryTime::local(wall(1969, 12, 31, 19, 0, 0)).to_unix(), Unix({0, 0u}));
    }
}

TEST(AppleDoublePaths, MacosxAndCompanions) {
    struct Case { const char* path; bool macosx; bool companion; };
    const Case cases[] = {
        {"./__MACOSX/a", true, true},   {"//__MACOSX", true, true},      {"__MACOSX", true, true},
        {"././/__MACOSX/x/y", true, true}, {"__MACOSXY/a", false, false}, {"x/__MACOSX/a", false, false},
        {".//./__MACOSX/", true, true}, {"x/._photo.jpg", false, true},  {"._", false, true},
        {"x/._dir/", false, true},      {"x/.photo.jpg", false, false},  {"x/_.a", false, false},
        {"._x/file", false, false},     {"", false, false},              {"///", false, false},
        {"__macosx/a", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(appledouble::is_macosx_path(c.path), c.macosx) << c.path;
        EXPECT_EQ(appledouble::is_companion_path(c.path), c.companion) << c.path;
    }
}

TEST(Digests, KindNames) {
    EXPECT_EQ(DigestKind::parse("SHA256"), DigestKind::Sha256);
    EXPECT_EQ(DigestKind::parse("Sha1"), DigestKind::Sha1);
    EXPECT_EQ(DigestKind::parse("md5"), DigestKind::Md5);
    EXPECT_EQ(DigestKind::parse("sha512"), DigestKind::Sha512);
    EXPECT_EQ(DigestKind::parse("sha-256"), DigestKind::None);
    EXPECT_EQ(DigestKind::parse(""), DigestKind::None);
    EXPECT_EQ(DigestKind::parse("md5 "), DigestKind::None);
    EXPECT_EQ(uint8_t(DigestKind::parse("x").value), 255);
}

TEST(Digests, FromHex) {
    const std::string sha256 = "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
    auto d = Digest::from_hex(DigestKind::Sha256, sha256 + "\n");
    ASSERT_TRUE(d);
    EXPECT_EQ(d->kind, DigestKind::Sha256);
    EXPECT_EQ(d->bytes[0], 0xE3);
    EXPECT_EQ(d->bytes[31], 0x55);
    for (size_t i = 32; i < 64; ++i) EXPECT_EQ(d->bytes[i], 0) << i;
    EXPECT_EQ(d->view().size(), 32u);
    EXPECT_EQ(Digest::from_hex(DigestKind::Sha256, " \t" + sha256), d);

    std::string upper = sha256;
    for (char& c : upper) c = char(std::toupper(c));
    EXPECT_EQ(Digest::from_hex(DigestKind::Sha256, upper), d);

    EXPECT_FALSE(Digest::from_hex(DigestKind::Sha256, sha256.substr(1)));
    std::string with_g = sha256;
    with_g[10] = 'g';
    EXPECT_FALSE(Digest::from_hex(DigestKind::Sha256, with_g));
    EXPECT_FALSE(Digest::from_hex(DigestKind::Sha1, sha256));
    EXPECT_FALSE(Digest::from_hex(DigestKind::None, ""));
    std::string inner_space = sha256;
    inner_space[20] = ' ';
    EXPECT_FALSE(Digest::from_hex(DigestKind::Sha256, inner_space));

    auto md5 = Digest::from_hex(DigestKind::Md5, "d41d8cd98f00b204e9800998ecf8427e");
    ASSERT_TRUE(md5);
    EXPECT_EQ(md5->bytes[15], 0x7E);
    EXPECT_EQ(md5->bytes[16], 0);
    EXPECT_TRUE(Digest::from_hex(DigestKind::Sha512, std::string(128, 'a')));
    EXPECT_TRUE(Digest::from_hex(DigestKind::Sha1, std::string(40, 'F')));
}
