// Names and times shared by the readers and the output side: civil dates,
// DOS date and time fields, and the macOS metadata paths.
#pragma once

#include <cstdint>
#include <string_view>

namespace ombix {

namespace civil {

struct Date {
    int64_t year;
    uint32_t month;  // 1 to 12
    uint32_t day;    // 1 to 31
};

// Days from 1970-01-01 to the date in the proleptic Gregorian calendar. Days
// past the end of the month count on into the next one.
int64_t days_from_civil(int64_t year, uint32_t month, uint32_t day);
// The date `days` days after 1970-01-01 (negative: before).
Date civil_from_days(int64_t days);

}  // namespace civil

namespace names {

// Calls fn with each '/'-separated component of the path, empty ones
// included, until fn returns false; returns whether every call said true.
template <class Fn>
bool each_component(std::string_view path, Fn&& fn) {
    size_t i = 0;
    while (i <= path.size()) {
        size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        if (!fn(path.substr(i, j - i))) return false;
        i = j + 1;
    }
    return true;
}

}  // namespace names

namespace appledouble {

// Whether the first component of the path is "__MACOSX" (leading "/" and
// "./" skipped).
bool is_macosx_path(std::string_view path);
// Whether the last component begins with "._" or the path lies in a
// top-level "__MACOSX" folder.
bool is_companion_path(std::string_view path);
// True, with the path of the item the companion belongs to in `out`, when
// the path names a companion (dir/._f and __MACOSX/dir/._f give dir/f).
bool companion_path(std::string_view path, std::string& out);

}  // namespace appledouble

}  // namespace ombix
