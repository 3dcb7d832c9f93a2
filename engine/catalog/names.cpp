#include "engine/catalog/names.hpp"

#include <climits>
#include <ctime>
#include <limits>

#include "engine/catalog/entry.hpp"

namespace ombix {

namespace civil {

// Hinnant's algorithms; eras of 400 years keep them exact for any int64
// day count whose year fits the result.
int64_t days_from_civil(int64_t year, uint32_t month, uint32_t day) {
    int64_t y = year - (month <= 2 ? 1 : 0);
    int64_t era = (y >= 0 ? y : y - 399) / 400;
    int64_t yoe = y - era * 400;
    int64_t mp = month > 2 ? month - 3 : month + 9;
    int64_t doy = (153 * mp + 2) / 5 + int64_t(day) - 1;
    int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

Date civil_from_days(int64_t days) {
    // Shifting by the epoch offset cannot overflow for days a seconds count
    // can produce (|days| < 2^48).
    int64_t z = days + 719468;
    int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    int64_t doe = z - era * 146097;
    int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    int64_t mp = (5 * doy + 2) / 153;
    uint32_t d = static_cast<uint32_t>(doy - (153 * mp + 2) / 5 + 1);
    uint32_t m = static_cast<uint32_t>(mp < 10 ? mp + 3 : mp - 9);
    return {yoe + era * 400 + (m <= 2 ? 1 : 0), m, d};
}

}  // namespace civil

namespace {

constexpr uint32_t kNanosPerSecond = 1'000'000'000;

std::optional<std::pair<int64_t, uint32_t>> normalise(int64_t seconds, uint32_t nanos) {
    int64_t out;
    if (__builtin_add_overflow(seconds, int64_t(nanos / kNanosPerSecond), &out)) return std::nullopt;
    return std::pair{out, nanos % kNanosPerSecond};
}

int64_t floor_div(int64_t a, int64_t b) {
    int64_t q = a / b;
    return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

}  // namespace

EntryTime EntryTime::from_dos(uint16_t date, uint16_t time) {
    uint32_t seconds = 2 * (time & 0x1F);
    uint32_t minutes = (time >> 5) & 0x3F;
    uint32_t hours = time >> 11;
    uint32_t day = date & 0x1F;
    uint32_t month = (date >> 5) & 0x0F;
    int64_t year = 1980 + (date >> 9);
    if (seconds > 58 || minutes > 59 || hours > 23 || day == 0 || month < 1 || month > 12) return none();
    int64_t days = civil::days_from_civil(year, month, day);
    return local(days * 86400 + hours * 3600 + minutes * 60 + seconds, 0);
}

std::optional<std::pair<int64_t, uint32_t>> EntryTime::to_unix() const {
    switch (kind) {
        case Kind::None:
            return std::nullopt;
        case Kind::Utc:
            return normalise(seconds, nanos);
        case Kind::Local:
            break;
    }
    int64_t days = floor_div(seconds, 86400);
    int64_t tod = seconds % 86400;
    if (tod < 0) tod += 86400;
    civil::Date date = civil::civil_from_days(days);
    // The broken-down time holds the year in an int.
    if (date.year - 1900 > INT_MAX || date.year - 1900 < INT_MIN) return std::nullopt;
    std::tm tm{};
    tm.tm_sec = static_cast<int>(tod % 60);
    tm.tm_min = static_cast<int>(tod / 60 % 60);
    tm.tm_hour = static_cast<int>(tod / 3600);
    tm.tm_mday = static_cast<int>(date.day);
    tm.tm_mon = static_cast<int>(date.month) - 1;
    tm.tm_year = static_cast<int>(date.year - 1900);
    tm.tm_isdst = -1;  // let the zone decide
    // -1 is also a real time (one second before the epoch, on either date
    // depending on the zone); only an untouched weekday marks a failure.
    tm.tm_wday = -1;
    std::time_t t = std::mktime(&tm);
    if (t == static_cast<std::time_t>(-1) && tm.tm_wday == -1) return std::nullopt;
    return normalise(static_cast<int64_t>(t), nanos);
}

namespace appledouble {

bool is_macosx_path(std::string_view path) {
    size_t i = 0;
    while (i < path.size() && path[i] == '/') ++i;
    while (path.substr(i).starts_with("./")) {
        i += 2;
        while (i < path.size() && path[i] == '/') ++i;
    }
    std::string_view rest = path.substr(i);
    return rest == "__MACOSX" || rest.starts_with("__MACOSX/");
}

bool companion_path(std::string_view path, std::string& out) {
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    size_t slash = path.rfind('/');
    std::string_view parent = slash == std::string_view::npos ? std::string_view() : path.substr(0, slash);
    std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name.size() < 2 || !name.starts_with("._")) return false;
    if (name.find_first_not_of('.', 2) == std::string_view::npos && name.size() <= 4) return false;
    out.clear();
    bool first = true;
    size_t i = 0;
    while (i <= parent.size() && !parent.empty()) {
        size_t j = parent.find('/', i);
        if (j == std::string_view::npos) j = parent.size();
        std::string_view c = parent.substr(i, j - i);
        i = j + 1;
        if (c.empty() || c == ".") continue;
        if (first && c == "__MACOSX") {
            first = false;
            continue;
        }
        first = false;
        out += c;
        out += '/';
    }
    out += name.substr(2);
    return true;
}

bool is_companion_path(std::string_view path) {
    size_t end = path.find_last_not_of('/');
    std::string_view trimmed = end == std::string_view::npos ? std::string_view{} : path.substr(0, end + 1);
    size_t slash = trimmed.rfind('/');
    std::string_view name = slash == std::string_view::npos ? trimmed : trimmed.substr(slash + 1);
    return name.starts_with("._") || is_macosx_path(path);
}

}  // namespace appledouble
}  // namespace ombix
