// What window jobs say and where they write: the progress line, the test
// and extraction result texts with their limits, the alert texts of a
// failed test, and the naming of a folder made for an extraction (the
// archive's name without its suffixes, a free name beside others, made
// exclusively so that two jobs never share one).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "app/core/listing.hpp"
#include "engine/base/error.hpp"
#include "engine/extract/options.hpp"

namespace ombix::app::jobs {

// One progress report as the window shows it.
struct ProgressView {
    bool determinate = false;
    double fraction = 0;  // 0 when indeterminate
    std::string text;     // "Extracting [name — ]done[ of total] — speed/s"
    std::string badge;    // "42%" at the front of the title; empty when indeterminate
};
ProgressView progress_view(uint64_t done, bool total_known, uint64_t total, std::optional<std::string_view> name,
                           double elapsed_seconds);
// The figures every job's line ends with: "done[ of total] — speed/s", the
// speed over at least a millisecond.
std::string transfer_text(uint64_t done, bool total_known, uint64_t total, double elapsed_seconds);

// Seconds with two decimals under one second, else one: "0.50 s", "12.3 s".
std::string test_seconds(double s);
// "No errors found: {n} items tested in {secs}."
std::string test_success(uint64_t items, double seconds);

// The alert of a test that did not succeed: its message and informative
// text. Damaged data says so; a missing file, a permission problem, a
// missing volume or an unsupported method each have their own message.
struct AlertText {
    std::string message;
    std::string informative;
};
AlertText test_failure(const EngineError& e);

// "Extracted {n} items ({size}) in {secs}." with one decimal.
std::string extracted_summary(const ExtractOutcome& o, double seconds);
// "Some items were not extracted:", an empty line, the first 20 warnings,
// "… (+k)" for the rest, and "{n} items left out".
std::string not_extracted_text(const ExtractOutcome& o);
// Whether the outcome holds more than items skipped because they already
// existed: that was the user's answer (or the policy), which the summary
// counts; only other trouble is worth an alert.
bool worth_a_warning(const ExtractOutcome& o);

// The byte position of the last ".part" in the text.
std::optional<size_t> rfind_part(std::string_view s);
// The folder name for an archive: Photos.tar.gz -> Photos, backup.part2.rar
// -> backup, data.zip.001 -> data; "Archive" for a path without a name.
std::string folder_name_for(const std::filesystem::path& archive);
// folder/name when nothing is there (a dangling link counts), else
// "name 2", "name 3" ...
std::filesystem::path unique_destination(const std::filesystem::path& folder, std::string_view name);
// Makes the folder for an extraction itself: the first free name of
// unique_destination, taken with an exclusive mkdir and the next name when
// another process took it meanwhile.
Result<std::filesystem::path> make_unique_folder(const std::filesystem::path& folder, std::string_view name);

// 0 when no entry counts, 1 when all counted entries share one first path
// component, 2 otherwise; with merging, __MACOSX and "._" names do not count.
int top_count(const ArchiveListing& l, bool merge_apple_double);

}  // namespace ombix::app::jobs
