/*
 * Turns what the user typed in the form into values the engine takes, and turns the engine's
 * answer back into text. check_form comes first: the name and volume size it returns go, with the
 * same FormValues, into archive_path and options_for, and existing_target looks for an item
 * already in the way. run_create then does the job, and is_existing_archive sorts its errors into
 * those that may be asked about and the rest. The functions share no changing state; each works
 * from its arguments and, in places, the file system. Text is read as UTF-8 code points, since
 * units and white space may lie outside ASCII.
 */
#include "app/core/create_form.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdio>

#include "app/core/browse.hpp"
#include "app/core/job_texts.hpp"
#include "app/core/l10n.hpp"
#include "app/core/prefs.hpp"
#include "engine/base/utf8.hpp"
#include "engine/create/create.hpp"
#include "engine/create/staged.hpp"

namespace ombix::app::create_flow {

namespace fs = std::filesystem;

namespace {

// One code point of UTF-8 at `i` (advancing it); U+FFFD for a bad byte.
char32_t next_code_point(std::string_view s, size_t& i) {
    auto b = static_cast<unsigned char>(s[i]);
    // The lead byte's high bits give the length: 0xD0 >> 5 is 6, so two bytes. A continuation byte
    // in lead position matches no pattern and gives 0, which is handled like a sequence cut off by
    // the end of the text.
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + static_cast<size_t>(len) > s.size()) {
        ++i;
        return 0xFFFD;
    }
    char32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < len; ++k) {
        auto cont = static_cast<unsigned char>(s[i + static_cast<size_t>(k)]);
        // Only the lead byte is consumed here, so the byte that broke the sequence is read again
        // on its own: C3 41 gives U+FFFD and then "A".
        if ((cont >> 6) != 2) {
            ++i;
            return 0xFFFD;
        }
        // Each continuation byte adds six bits: D0 9A starts with 0x10, which becomes 0x400 and
        // then 0x41A.
        c = (c << 6) | (cont & 0x3F);
    }
    i += static_cast<size_t>(len);
    return c;
}

// Takes code points, not bytes, because 0x85 and 0xA0 also occur inside other characters: U+0420
// is written D0 A0, and a test on bytes would cut it in half.
bool is_white_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

}  // namespace

// The result is a view into the caller's text and lives no longer than that text. A bad byte
// decodes to U+FFFD, which is not white space, so it is kept.
std::string_view trim_white_space(std::string_view s) {
    size_t start = 0;
    while (start < s.size()) {
        size_t i = start;
        if (!is_white_space(next_code_point(s, i))) break;
        start = i;
    }
    size_t end = start;
    // UTF-8 is decoded forwards only, so the end is found by moving it past each character that is
    // not white space. Inner spaces stay; the trailing run is left behind.
    for (size_t i = start; i < s.size();) {
        if (!is_white_space(next_code_point(s, i))) end = i;
    }
    return s.substr(start, end - start);
}

namespace {

std::string_view trim(std::string_view s) { return trim_white_space(s); }

// The reverse of next_code_point, with six bits in each continuation byte: 0x43A gives 0xC0 | 0x10
// and 0x80 | 0x3A, that is D0 BA.
void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// Lower case for the letters units are written in: Latin and Cyrillic
// (the Kelvin sign lower-cases to a Latin k).
std::string lower_unit(std::string_view s) {
    std::string out;
    for (size_t i = 0; i < s.size();) {
        char32_t c = next_code_point(s, i);
        // The two Cyrillic ranges lie at different distances from their small letters: U+0410 goes
        // to U+0430, but U+0401 goes to U+0451.
        if (c >= 'A' && c <= 'Z') c += 0x20;
        else if (c >= 0x0410 && c <= 0x042F) c += 0x20;
        else if (c >= 0x0400 && c <= 0x040F) c += 0x50;
        else if (c == 0x212A) c = 'k';
        append_utf8(out, c);
    }
    return out;
}

// Expects a unit already trimmed and put through lower_unit. An empty or unknown unit gives none.
std::optional<uint64_t> unit_multiplier(std::string_view unit) {
    struct Unit {
        const char* names[10];
        uint64_t multiplier;
    };
    // Rows with fewer than ten names are filled up with null pointers, which the search must skip
    // before comparing. Names with an "i", such as "kib", count in powers of 1024, the others in
    // powers of 1000.
    static const Unit kUnits[] = {
        {{"b", "o", "byte", "bytes", "octet", "octets", "\u0431", "\u0431\u0430\u0439\u0442",
          "\u0431\u0430\u0439\u0442\u0430", "\u0431\u0430\u0439\u0442\u043e\u0432"},
         1},
        {{"k", "kb", "ko", "\u043a\u0431"}, 1000},
        {{"m", "mb", "mo", "\u043c\u0431"}, 1000000},
        {{"g", "gb", "go", "\u0433\u0431"}, 1000000000},
        {{"t", "tb", "to", "\u0442\u0431"}, 1000000000000},
        {{"kib", "kio", "\u043a\u0438\u0431"}, uint64_t{1} << 10},
        {{"mib", "mio", "\u043c\u0438\u0431"}, uint64_t{1} << 20},
        {{"gib", "gio", "\u0433\u0438\u0431"}, uint64_t{1} << 30},
        {{"tib", "tio", "\u0442\u0438\u0431"}, uint64_t{1} << 40},
    };
    for (const Unit& u : kUnits)
        for (const char* n : u.names)
            if (n && unit == n) return u.multiplier;
    return std::nullopt;
}

bool is_number_char(char c) { return (c >= '0' && c <= '9') || c == '.' || c == ','; }

// A plain last component: not empty, ".", or "..".
bool plain_name(const std::string& n) { return !n.empty() && n != "." && n != ".."; }

// A trailing slash would make filename() empty, so "/a/b/" is cut to "/a/b" first. The root keeps
// its slash and gives an empty name, which default_name replaces.
std::string last_component(std::string path) {
    while (path.size() > 1 && path.back() == '/') path.pop_back();
    return fs::path(path).filename().string();
}

std::string one_decimal(double v) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return buf;
}

}  // namespace

// Works in integers throughout, so large sizes lose nothing to floating point. "1,5 gib" is 1 *
// 1073741824 plus 5 * 1073741824 / 10, together 1610612736.
std::optional<uint64_t> parse_volume_size(std::string_view input) {
    std::string text(trim(input));
    // "250" becomes "250 MB". The test for empty text is needed because all_of is true for an
    // empty range.
    if (!text.empty() && std::all_of(text.begin(), text.end(), is_number_char)) text += " MB";
    // This view points into text, which must not change from here on.
    std::string_view t = trim(text);
    size_t n = 0;
    while (n < t.size() && is_number_char(t[n])) ++n;
    std::string number(t.substr(0, n));
    if (number.empty()) return std::nullopt;
    for (char& c : number)
        if (c == ',') c = '.';
    // A comma is a decimal mark, not a thousands separator: "1,000 MB" is one megabyte, and
    // "1,000.5 MB" has two marks and is refused.
    if (number == "." || std::count(number.begin(), number.end(), '.') > 1) return std::nullopt;
    auto multiplier = unit_multiplier(lower_unit(trim(t.substr(n))));
    if (!multiplier) return std::nullopt;

    size_t dot = number.find('.');
    // May be empty, as in ".5 GB"; the loop below then leaves the whole part at 0.
    std::string whole = number.substr(0, dot);
    std::string fraction = dot == std::string::npos ? std::string() : number.substr(dot + 1);
    uint64_t value = 0;
    for (char c : whole) {
        if (__builtin_mul_overflow(value, uint64_t{10}, &value)) return std::nullopt;
        if (__builtin_add_overflow(value, static_cast<uint64_t>(c - '0'), &value)) return std::nullopt;
    }
    uint64_t total = 0;
    if (__builtin_mul_overflow(value, *multiplier, &total)) return std::nullopt;
    // Eighteen digits keep d below 10^18, so its product with the largest multiplier, 2^40, stays
    // near 10^30 and fits in 128 bits. Further digits are dropped.
    if (fraction.size() > 18) fraction.resize(18);
    if (!fraction.empty()) {
        unsigned __int128 d = 0, scale = 1;
        for (char c : fraction) {
            d = d * 10 + static_cast<unsigned>(c - '0');
            scale *= 10;
        }
        // The division rounds down, so "0.5 b" adds nothing and is refused below as zero.
        unsigned __int128 part = d * *multiplier / scale;
        if (part > UINT64_MAX) return std::nullopt;
        if (__builtin_add_overflow(total, static_cast<uint64_t>(part), &total)) return std::nullopt;
    }
    if (total == 0) return std::nullopt;
    return total;
}

// The arguments must not include the program's name, since the first one is compared with the
// switch. An empty list means the switch was given but none of its items exist, which differs from
// no value at all.
std::optional<std::vector<std::string>> compress_request(const std::vector<std::string>& args) {
    if (args.empty() || args.front() != "--compress") return std::nullopt;
    std::vector<std::string> items;
    for (size_t i = 1; i < args.size(); ++i) {
        struct stat st;
        if (::stat(args[i].c_str(), &st) == 0) items.push_back(args[i]);
    }
    return items;
}

std::string default_name(const std::vector<std::string>& inputs) {
    if (inputs.empty()) return "Archive";
    std::string name;
    if (inputs.size() == 1) {
        name = last_component(inputs.front());
    } else {
        // Without its trailing slashes "/home/docs/a/" has the parent "/home/docs", which gives
        // "docs"; with them, parent_path would only take off the slash.
        std::string first = inputs.front();
        while (first.size() > 1 && first.back() == '/') first.pop_back();
        name = fs::path(first).parent_path().filename().string();
    }
    if (!plain_name(name)) return "Archive";
    struct stat st;
    // Only a regular file loses its extension: "report.pdf" gives "report", while a folder called
    // "v1.2" keeps its name whole.
    if (inputs.size() == 1 && ::stat(inputs.front().c_str(), &st) == 0 && S_ISREG(st.st_mode)) {
        size_t dot = name.rfind('.');
        if (dot != std::string::npos) name.resize(dot);
    }
    return name;
}

std::optional<uint64_t> preset_volume_size(int index) {
    static const uint64_t kSizes[] = {10000000, 100000000, 700000000, 4700000000, 4294967295};
    if (index < 1 || index > 5) return std::nullopt;
    return kSizes[index - 1];
}

SplitPreset parse_split_preset(std::string_view value) {
    SplitPreset p;
    size_t colon = value.find(':');
    std::string_view number = value.substr(0, colon);
    // Stored before the number is read, so the text survives a number that cannot be read. "6:1.5
    // GB" gives position 6 and "1.5 GB".
    if (colon != std::string_view::npos) p.text = std::string(value.substr(colon + 1));
    bool negative = false;
    if (!number.empty() && (number[0] == '+' || number[0] == '-')) {
        negative = number[0] == '-';
        number.remove_prefix(1);
    }
    if (number.empty()) return p;
    int64_t v = 0;
    for (char c : number) {
        if (c < '0' || c > '9') return p;
        // A stray character or an overflow leaves the position at 0, unlike a readable number out
        // of range, which ends at kOtherSize.
        if (__builtin_mul_overflow(v, int64_t{10}, &v) || __builtin_add_overflow(v, int64_t{c - '0'}, &v)) return p;
    }
    v = negative ? -v : v;
    // The popup itself has no position outside its items: such a number
    // leaves it at "Other size…", the form's reading of anything past 5.
    p.index = v >= 0 && v < kSplitChoices ? static_cast<int>(v) : kOtherSize;
    return p;
}

bool can_encrypt(size_t format) {
    return format < std::size(prefs::kCreateFormats) && prefs::kCreateFormats[format].format == ArchiveFormat::Zip;
}

std::variant<l10n::MessageId, Checked> check_form(const FormValues& v) {
    if (v.password != v.repeat) return l10n::msg::kThePasswordsAreNotThe;
    // Reached only when both password fields agree, so testing one of them is enough.
    if (!can_encrypt(v.format) && !v.password.empty()) return l10n::msg::kAPasswordNeedsTheZIP;
    Checked c;
    c.name = std::string(trim(v.name));
    if (c.name.empty() || c.name.find('/') != std::string::npos) return l10n::msg::kEnterANameWithout;
    if (v.split != 0) {
        c.volume = preset_volume_size(v.split);
        // preset_volume_size has no value for "Other size…" or any position past it, and only then
        // is the typed text read. With a preset chosen, whatever stands in the size field is
        // ignored.
        if (!c.volume) c.volume = parse_volume_size(v.custom_size);
        if (!c.volume) return l10n::msg::kEnterAVolumeSizeSuch;
    }
    return c;
}

// The key is appended as text instead of through replace_extension, so the name "v1.2" keeps its
// ".2". A position of 6 or more is read as the first format; options_for does the same, so that
// extension and format agree.
fs::path archive_path(const fs::path& destination, const std::string& name, size_t format) {
    std::string_view key = prefs::kCreateFormats[format < 6 ? format : 0].stored;
    return destination / (name + "." + std::string(key));
}

// This is only a look before the job: any lstat failure counts as absent, and an item may still
// appear later. is_existing_archive deals with the error that follows.
std::optional<fs::path> existing_target(const fs::path& archive, bool split) {
    struct stat st;
    if (::lstat(archive.c_str(), &st) == 0) return archive;
    if (split) {
        fs::path first = volume::numbered_path(archive, 1);
        if (::lstat(first.c_str(), &st) == 0) return first;
    }
    return std::nullopt;
}

CreateOptions options_for(const FormValues& v, const Checked& c, bool replace) {
    CreateOptions o;
    o.split_size = c.volume;
    // An empty field leaves the option unset instead of setting an empty password.
    if (!v.password.empty()) o.password = v.password;
    o.threads = 0;
    o.replace = replace;
    o.skip_clutter = v.skip_clutter;
    o.level = v.level == 0 ? LevelPreset::Fast : v.level == 2 ? LevelPreset::Best : LevelPreset::Normal;
    o.format = prefs::kCreateFormats[v.format < 6 ? v.format : 0].format;
    return o;
}

Count count_inputs(const std::vector<std::string>& inputs, const CancelFlag& cancel) {
    Count c;
    // An explicit stack takes the place of recursion, so deep folders cannot exhaust the call
    // stack. The order of the visits does not matter to the sums.
    std::vector<std::string> stack(inputs.begin(), inputs.end());
    while (!stack.empty()) {
        // Checked once per item; what was counted so far is returned, so a cancelled count is only
        // partial.
        if (cancel.is_set()) break;
        std::string path = std::move(stack.back());
        stack.pop_back();
        struct stat st;
        if (::lstat(path.c_str(), &st) != 0) continue;
        // lstat reports a link as itself, so a link to a folder is counted and not entered, and
        // links that form a loop cannot trap the walk.
        if (!S_ISDIR(st.st_mode)) {
            ++c.files;
            c.bytes += static_cast<uint64_t>(st.st_size);
            continue;
        }
        DIR* d = ::opendir(path.c_str());
        if (!d) continue;
        while (dirent* e = ::readdir(d)) {
            std::string_view n = e->d_name;
            // Pushing "." or ".." would walk the same folders again or climb out of the input.
            if (n == "." || n == "..") continue;
            stack.push_back(path + (path.ends_with('/') ? "" : "/") + std::string(n));
        }
        ::closedir(d);
    }
    return c;
}

std::string count_text(const Count& c) {
    return l10n::fill(l10n::counted(l10n::msg::kNFilesSize, c.files),
                      {{"{n}", std::to_string(c.files)}, {"{size}", browse::size_text(c.bytes)}});
}

std::string panel_title(const fs::path& archive) {
    // A file name on disk is a string of bytes that need not be valid UTF-8, hence the lossy
    // conversion for display.
    return l10n::fill(l10n::text(l10n::msg::kCreatingName), "{name}", utf8::lossy(archive.filename().string()));
}

std::string progress_text(uint64_t done, bool total_known, uint64_t total, double elapsed) {
    return jobs::transfer_text(done, total_known, total, elapsed);
}

std::string done_text(uint64_t bytes_in, uint64_t bytes_out, double seconds, size_t volumes) {
    // Output as a share of input: 50 bytes from 200 give 25. Empty input would divide by zero, so
    // it shows 0.
    double ratio = bytes_in == 0 ? 0.0 : static_cast<double>(bytes_out) / static_cast<double>(bytes_in) * 100.0;
    std::string t = l10n::fill(l10n::text(l10n::msg::kDoneInOutRatioIn),
                               {{"{in}", browse::size_text(bytes_in)},
                                {"{out}", browse::size_text(bytes_out)},
                                {"{ratio}", std::to_string(static_cast<uint64_t>(std::llround(ratio)))},
                                {"{secs}", one_decimal(seconds) + " s"}});
    if (volumes >= 2)
        t += " " + l10n::fill(l10n::text(l10n::msg::kSplitIntoNVolumes), "{n}", std::to_string(volumes));
    return t;
}

std::string failure_text(const EngineError& e) {
    return std::string(l10n::text(l10n::msg::kCouldNotCreateTheArchive)) + ": " + l10n::error_text(e);
}

bool is_existing_archive(const EngineError& e, const fs::path& archive) {
    const IoError* io = e.source();
    if (!io || io->kind() != IoKind::AlreadyExists || !e.path()) return false;
    fs::path p(*e.path());
    if (p.parent_path() != archive.parent_path()) return false;  // compared part by part
    std::string name = p.filename().string(), own = archive.filename().string();
    if (name == own) return true;
    // The suffix must have at least one character, because all_of below accepts an empty range.
    // With an archive "a.zip", "a.zip.001" passes while "a.zip." and "a.zip.bak" do not.
    if (!name.starts_with(own + ".") || name.size() == own.size() + 1) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(own.size() + 1), name.end(),
                       [](char c) { return c >= '0' && c <= '9'; });
}

std::string left_out_text(const std::vector<std::string>& lines, size_t limit) {
    std::string out;
    for (size_t i = 0; i < lines.size() && i < limit; ++i) {
        if (i) out += '\n';
        out += utf8::lossy(lines[i]);
    }
    return out;
}

// Blocks until the job ends, so it belongs on a worker thread. The time is measured for failed
// jobs too, on a steady clock that changes to the system time do not disturb.
Outcome run_create(const fs::path& archive, const std::vector<std::string>& inputs, const CreateOptions& options,
                   const CancelFlag& cancel, ProgressSink* sink) {
    using Clock = std::chrono::steady_clock;
    const Clock::time_point started = Clock::now();
    Progress progress(cancel, sink);
    std::vector<fs::path> paths(inputs.begin(), inputs.end());
    CreateSummary summary;
    // The summary is filled through a reference and handed on only when the status is good.
    Status s = create::run_job(archive, paths, options, progress, summary);
    Outcome out;
    if (s) out.result = std::move(summary);
    else out.result = fail(s.error());
    out.seconds = std::max(0.0, std::chrono::duration<double>(Clock::now() - started).count());
    return out;
}

}  // namespace ombix::app::create_flow
