// The New Archive form's decisions and the create job around the engine,
// without a toolkit: the name proposed for the inputs, the split choices and
// the typed volume size, the checks run when the user presses Create (in
// their order, each with its message), the path of the new archive and the
// item whose replacement must be asked about, the counting of the inputs,
// the panel's progress and result texts, when a refused job may be repeated
// with replace on, and the worker's body.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "app/core/l10n/message_ids.hpp"
#include "engine/base/error.hpp"
#include "engine/base/progress.hpp"
#include "engine/create/inputs.hpp"

namespace ombix::app::create_flow {

// The text without Unicode white space at either end.
std::string_view trim_white_space(std::string_view s);

// A volume size typed by the user ("250", "1.5 GB", "1,5 gib", "700 Mo",
// "2 ГБ"); a bare number counts megabytes of 1,000,000 bytes. None when the
// text is not understood, is zero or does not fit in 64 bits.
std::optional<uint64_t> parse_volume_size(std::string_view text);

// The name proposed for a new archive of these inputs: one input gives its
// own name (a regular file without the last extension), several the name
// of the first one's folder, "Archive" when that has no name.
std::string default_name(const std::vector<std::string>& inputs);

// The command-line form of the compress action, `--compress ITEM...`: the
// items that exist (files and folders, links followed), in order; none
// when the arguments are not that form.
std::optional<std::vector<std::string>> compress_request(const std::vector<std::string>& args);

// The split popup: "Don't split", five preset sizes, "Other size…".
inline constexpr int kSplitChoices = 7;
inline constexpr int kOtherSize = 6;
// The volume size of a preset position 1 to 5; none otherwise.
std::optional<uint64_t> preset_volume_size(int index);
// OMBIX_CREATE_SPLIT: "INDEX[:TEXT]" presets the popup and the size field.
struct SplitPreset {
    int index = 0;
    std::string text;
};
SplitPreset parse_split_preset(std::string_view value);

// What the form holds when Create is pressed.
struct FormValues {
    std::string name;
    size_t format = 0;  // position in prefs::kCreateFormats
    size_t level = 1;   // 0 fast, 1 normal, 2 best
    int split = 0;      // split popup position
    std::string custom_size;
    std::string password, repeat;
    bool skip_clutter = true;
};
// Whether the format at this popup position can encrypt (only ZIP can).
bool can_encrypt(size_t format);
struct Checked {
    std::string name;                // trimmed
    std::optional<uint64_t> volume;  // none: one file
};
// The checks in their order: passwords alike, a password only with ZIP, a
// name without "/", a volume size that can be read. The message of the
// first that fails, else the trimmed name and the volume size.
std::variant<l10n::MessageId, Checked> check_form(const FormValues& v);

// The destination joined with "{name}.{format key}".
std::filesystem::path archive_path(const std::filesystem::path& destination, const std::string& name, size_t format);
// The item whose replacement the form asks about: the archive itself when
// it exists (a link counts, whatever it points to), else when splitting
// its first volume; none when neither exists.
std::optional<std::filesystem::path> existing_target(const std::filesystem::path& archive, bool split);
// The engine's options for the checked form.
CreateOptions options_for(const FormValues& v, const Checked& c, bool replace);

// Counting the inputs while the form is open: every file, link or other
// item below them once (folders are walked, not counted), sizes as lstat
// gives them; what cannot be examined is skipped. Stops when cancelled.
struct Count {
    uint64_t files = 0;
    uint64_t bytes = 0;
};
Count count_inputs(const std::vector<std::string>& inputs, const CancelFlag& cancel);
// "{n} files, {size}"
std::string count_text(const Count& c);

// The panel: "Creating {name}", the progress line "done[ of total] —
// speed/s", and the result "Done: {in} → {out} ({ratio} %) in {secs}."
// followed by "Split into {n} volumes." for two or more.
std::string panel_title(const std::filesystem::path& archive);
std::string progress_text(uint64_t done, bool total_known, uint64_t total, double elapsed_seconds);
std::string done_text(uint64_t bytes_in, uint64_t bytes_out, double seconds, size_t volumes);
// "Could not create the archive: {error}"
std::string failure_text(const EngineError& e);
// Whether a failed job may be asked about and repeated with replace on: the
// error says a file of the archive already exists, and that file is the
// archive or one of its numbered volumes, in the archive's folder.
bool is_existing_archive(const EngineError& e, const std::filesystem::path& archive);
// The first lines of the left-out list, one per line.
std::string left_out_text(const std::vector<std::string>& lines, size_t limit = 20);

// The worker's body on "ombix-create": the engine's create job; the
// summary, or the error (Cancelled when either flag is set at the end).
struct Outcome {
    Result<CreateSummary> result = CreateSummary{};
    double seconds = 0;
};
Outcome run_create(const std::filesystem::path& archive, const std::vector<std::string>& inputs,
                   const CreateOptions& options, const CancelFlag& cancel, ProgressSink* sink);

}  // namespace ombix::app::create_flow
