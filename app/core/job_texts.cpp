/*
 * Builds the texts that jobs show and picks the folder an extraction writes to. Progress lines
 * share transfer_text, and the result texts are filled from localised templates. worth_a_warning
 * decides where left-out items are told: in the summary, or in the alert text of
 * not_extracted_text. For the folder, folder_name_for derives a name, unique_destination looks for
 * a free variant and make_unique_folder claims it on disk.
 */
#include "app/core/job_texts.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>

#include "app/core/browse.hpp"
#include "app/core/l10n.hpp"
#include "engine/archive/format.hpp"
#include "engine/archive/registry.hpp"
#include "engine/base/utf8.hpp"
#include "engine/extract/appledouble.hpp"
#include "engine/io/volume.hpp"

namespace ombix::app::jobs {

namespace fs = std::filesystem;

namespace {

const std::string kDash = "\u2014";

std::string decimals(double v, int n) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.*f", n, v);
    return buf;
}

// Keeps the byte length, so folder_name_for can cut the original name at positions found in the
// lowered one.
std::string lower_ascii(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace

ProgressView progress_view(uint64_t done, bool total_known, uint64_t total, std::optional<std::string_view> name,
                           double elapsed) {
    ProgressView v;
    elapsed = std::max(elapsed, 0.001);
    // A known total of zero counts as indeterminate, which also avoids dividing by zero.
    v.determinate = total_known && total != 0;
    // More bytes than announced may arrive; the bar stops at full.
    if (v.determinate) v.fraction = std::min(static_cast<double>(done) / static_cast<double>(total), 1.0);
    std::string t(l10n::text(l10n::msg::kExtracting));
    t += ' ';
    if (name) {
        size_t slash = name->rfind('/');
        t += utf8::lossy(slash == std::string_view::npos ? *name : name->substr(slash + 1));
        t += " " + kDash + " ";
    }
    t += transfer_text(done, total_known, total, elapsed);
    v.text = std::move(t);
    // Rounded to a whole number: 426 of 1000 gives 43%.
    if (v.determinate) v.badge = decimals(v.fraction * 100, 0) + "%";
    return v;
}

std::string transfer_text(uint64_t done, bool total_known, uint64_t total, double elapsed) {
    // Keeps the division finite at the very start: 5000 bytes at 0 seconds count as 5,000,000 per
    // second.
    elapsed = std::max(elapsed, 0.001);
    std::string t = browse::size_text(done);
    if (total_known) {
        t += ' ';
        t += l10n::text(l10n::msg::kOf);
        t += ' ';
        t += browse::size_text(total);
    }
    // The average over the whole run, not the current rate.
    double speed = static_cast<double>(done) / elapsed;
    t += " " + kDash + " " + browse::size_text(static_cast<uint64_t>(speed)) + "/s";
    return t;
}

std::string test_seconds(double s) { return s < 1.0 ? decimals(s, 2) + " s" : decimals(s, 1) + " s"; }

std::string test_success(uint64_t items, double seconds) {
    std::string t = l10n::fill(l10n::counted(l10n::msg::kNoErrorsFoundNItems, items), "{n}", std::to_string(items));
    return l10n::fill(t, "{secs}", test_seconds(seconds));
}

// Damage gets a fixed headline with the full text below it. A missing volume has the localised
// text as headline and the error's own message below. Other errors are split at the first line
// break.
AlertText test_failure(const EngineError& e) {
    using K = EngineError::Kind;
    std::string full = l10n::error_text(e);
    if (e.kind() == K::Corrupt) return {std::string(l10n::text(l10n::msg::kTheArchiveIsDamaged)), full};
    if (e.kind() == K::MissingVolume) return {full, utf8::lossy(e.message())};
    // The error's own sentence is the message; its detail the second line.
    size_t nl = full.find('\n');
    if (nl == std::string::npos) return {full, {}};
    return {full.substr(0, nl), full.substr(nl + 1)};
}

std::string extracted_summary(const ExtractOutcome& o, double seconds) {
    // Folders and links count as items beside files; skipped ones are reported separately below.
    const uint64_t n = o.files + o.folders + o.links;
    std::string t = l10n::fill(l10n::counted(l10n::msg::kExtractedNItemsSizeIn, n), "{n}", std::to_string(n));
    t = l10n::fill(t, "{size}", browse::size_text(o.bytes));
    t = l10n::fill(t, "{secs}", decimals(std::max(seconds, 0.0), 1) + " s");
    // What was left out stays in the summary when no alert tells of it.
    if (o.skipped > 0 && !worth_a_warning(o))
        t += "  \u2014  " + l10n::fill(l10n::counted(l10n::msg::kNItemsLeftOut, o.skipped), "{n}", std::to_string(o.skipped));
    return t;
}

bool worth_a_warning(const ExtractOutcome& o) {
    static constexpr std::string_view kExists = ": already exists";
    uint64_t exists = 0;
    for (const std::string& w : o.warnings) {
        // A single warning with another ending is enough for an alert.
        if (!w.ends_with(kExists)) return true;
        ++exists;
    }
    // Catches items skipped without a warning: 3 skipped with 2 "already exists" warnings gives
    // true, 2 with 2 gives false.
    return o.skipped > exists;
}

std::string not_extracted_text(const ExtractOutcome& o) {
    std::string t(l10n::text(l10n::msg::kSomeItemsWereNotExtracted));
    t += "\n";
    const size_t shown = std::min<size_t>(o.warnings.size(), 20);
    for (size_t i = 0; i < shown; ++i) t += "\n" + o.warnings[i];
    // With 23 warnings, 20 are listed and this line ends in (+3).
    if (o.warnings.size() > 20) t += "\n\u2026 (+" + std::to_string(o.warnings.size() - 20) + ")";
    if (o.skipped > 0)
        t += "\n" + l10n::fill(l10n::counted(l10n::msg::kNItemsLeftOut, o.skipped), "{n}", std::to_string(o.skipped));
    return t;
}

// Matches lower case only, so folder_name_for passes a lowered name.
std::optional<size_t> rfind_part(std::string_view s) {
    size_t at = s.rfind(".part");
    if (at == std::string_view::npos) return std::nullopt;
    return at;
}

std::string folder_name_for(const fs::path& archive) {
    std::string name = archive.has_filename() ? utf8::lossy(archive.filename().native()) : std::string("Archive");
    // Volume endings go first, so that the archive suffix stands at the end for the loop below.
    if (auto whole = volume::whole_archive_name(name, format::is_archive_name)) name = *whole;
    // Every archive suffix, the longest that fits first (a.tgz gives a, not
    // a.t), over and over: a.tar.gz gives a.
    for (bool cut = true; cut;) {
        cut = false;
        const std::string low = lower_ascii(name);
        size_t longest = 0;
        for (const FormatDescriptor* d : registry::builtin())
            for (std::string_view sfx : d->suffixes)
                if (sfx.size() > longest && low.size() > sfx.size() && low.ends_with(sfx)) longest = sfx.size();
        if (longest > 0) {
            // Each further pass works on a shorter name, so the loop ends.
            name.resize(name.size() - longest);
            cut = true;
        }
    }
    std::string low = lower_ascii(name);
    if (auto at = rfind_part(low)) {
        // For backup.part2 the position is 6 and the test starts at 11, on the 2, so backup
        // remains; film.partly stays whole. An empty tail passes too, so film.part gives film.
        bool digits = std::all_of(low.begin() + static_cast<long>(*at) + 5, low.end(),
                                  [](char c) { return c >= '0' && c <= '9'; });
        if (digits) name.resize(*at);
    }
    return name;
}

fs::path unique_destination(const fs::path& folder, std::string_view name) {
    fs::path first = folder / std::string(name);
    struct stat st;
    // lstat does not follow links, so a dangling link occupies its name. Any failure counts as
    // free, and the name can still be taken before the caller uses it.
    if (::lstat(first.c_str(), &st) != 0) return first;
    for (uint64_t n = 2;; ++n) {
        fs::path p = folder / (std::string(name) + " " + std::to_string(n));
        if (::lstat(p.c_str(), &st) != 0) return p;
    }
}

Result<fs::path> make_unique_folder(const fs::path& folder, std::string_view name) {
    for (int attempt = 0; attempt < 10000; ++attempt) {
        fs::path p = unique_destination(folder, name);
        // mkdir checks and creates in one step, so when two jobs pick the same name only one
        // succeeds; the other gets EEXIST and searches again.
        if (::mkdir(p.c_str(), 0777) == 0) return p;
        // Trouble such as a missing parent or no permission would not go away with another name,
        // so it is returned at once.
        if (errno != EEXIST) return fail(EngineError::io(IoError::from_errno(errno), p.string()));
    }
    return fail(EngineError::io(IoError::from_errno(EEXIST), (folder / std::string(name)).string()));
}

int top_count(const ArchiveListing& l, bool merge) {
    std::optional<std::string_view> first;
    for (size_t i = 0; i < l.table.size(); ++i) {
        std::string_view p = l.table.path(static_cast<uint32_t>(i));
        std::string_view top = p.substr(0, p.find('/'));
        // An empty path or one that starts with a slash has no first component and is not counted.
        if (top.empty()) continue;
        if (merge && (top == "__MACOSX" || top.starts_with("._"))) continue;
        if (!first) first = top;
        else if (*first != top) return 2;
    }
    return first ? 1 : 0;
}

}  // namespace ombix::app::jobs
