// Batch extraction without a window: a list of archives extracted one after
// the other, each beside itself (a new folder named after it, dissolved when
// it ends up holding one item) or into one chosen folder. Per archive the
// worker makes attempts until it succeeds, fails, is cancelled or the user
// gives no password; a password typed for one archive that then works is
// tried first on the following ones. The progress line of the panel, the
// summary texts at the end and the decision of what the panel and the alert
// show are worked out here; the platform layer only shows them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/listing.hpp"
#include "engine/base/error.hpp"
#include "engine/base/progress.hpp"
#include "engine/extract/options.hpp"

namespace ombix::app::batch {

namespace fs = std::filesystem;

// One archive of a batch.
struct BatchItem {
    fs::path archive;
    fs::path folder;           // where the items (or the folder made for them) go
    bool into_folder = true;   // make a folder named after the archive inside `folder`
};

// Items beside each archive; the folder rule comes from the Extract Here
// setting (2: straight into the archive's folder).
std::vector<BatchItem> items_beside(const std::vector<std::string>& paths);

// The path's last component as text (invalid UTF-8 replaced), or the whole
// path when it has none.
std::string display_name(const fs::path& path);

struct BatchResult {
    enum class Kind { NoPassword, Failed, Cancelled, Extracted };
    Kind kind = Kind::Cancelled;
    std::optional<EngineError> error;  // Failed
    fs::path place;                    // Extracted: the folder, the item moved out of it, or the destination
    ExtractOutcome outcome;            // Extracted
};

struct BatchJob {
    std::vector<BatchItem> items;
    std::vector<std::string> names;  // display names, in item order
    CancelFlag cancel;
    // A folder made for an archive that ends up holding one item is
    // dissolved (the Extract Here setting is neither 1 nor 2).
    bool dissolve_single = true;
};

// What the worker needs from outside. Every call comes from the worker's
// thread; `ask_password` and `question` block until answered.
struct BatchHooks {
    // Archive `index` at its start (no total, nothing done) and as it goes.
    std::function<void(size_t index, const ProgressEvent& ev)> progress;
    // The display name and whether a password typed for this archive was
    // wrong; none: no password (skip the archive).
    std::function<std::optional<std::string>(const std::string& name, bool wrong)> ask_password;
    // Existing items, one question at a time for the whole batch.
    std::shared_ptr<ConflictQuestion> question;
    // The archive opener (tests script readers); archive::open without one.
    Opener open;
    // Whether to merge AppleDouble companions, read at each attempt.
    std::function<bool()> merge_apple_double;
};

// The body of the batch thread: one result per archive started, in item
// order; fewer than the items when the batch was cancelled.
std::vector<BatchResult> run_batch(const BatchJob& job, const BatchHooks& hooks);

// Moves the single item of `folder` up beside it, never over an item that is
// there (or appears meanwhile), and removes the folder; the place of the
// result: the item's new path, or the folder when it holds more or less than
// one item or the move cannot be made.
fs::path dissolve(const fs::path& folder);

// One progress report as the panel shows it.
struct PanelProgress {
    bool determinate = false;
    double fraction = 0;  // overall, 0 to 1
    std::string text;     // "Archive 2 of 3: b.zip — 1 MB of 4 MB"
    std::string badge;    // "42%" at the front of the title; empty when indeterminate
};
PanelProgress progress_view(size_t index, size_t count, std::string_view name, bool total_known, uint64_t total,
                            uint64_t done);

// The panel's title: "Extracting {name}" for one archive, "Extracting {n}
// archives" for more.
std::string panel_title(const std::vector<std::string>& names);

// Appends a titled list: two line breaks first unless the text is empty, the
// title, then the first 20 lines and "… (+k)" for the rest; nothing for no
// lines.
void append_section(std::string& text, std::string_view title, const std::vector<std::string>& lines);

// How a finished batch is shown.
struct Finish {
    enum class Panel { Close, FinishOk, FinishFailed };
    Panel panel = Panel::Close;
    std::string panel_text;
    // An alert after the panel finished; the panel closes after it.
    bool alert = false;
    bool critical = false;  // none extracted
    bool warnings_alert = false;  // a single archive's items left out (the warnings alert)
    std::string message;
    std::string informative;
    bool all_extracted = false;
    std::vector<fs::path> places;  // of every extracted archive, for revealing
    // The whole result as one text (unattended runs write it out).
    std::string report;
};
Finish plan_finish(const std::vector<BatchItem>& items, const std::vector<std::string>& names,
                   const std::vector<BatchResult>& results, double seconds, const std::optional<std::string>& home);

// How a place is named in the summary: its own name beside the archive,
// "~/..." under the home folder, else the whole path.
std::string place_text(const fs::path& archive, const fs::path& place, const std::optional<std::string>& home);

// The command-line forms of the desktop's actions:
//   ombix --extract-here FILE...          each beside itself, nothing revealed
//   ombix --extract-to[=FOLDER] FILE...   into FOLDER, or one chosen in a panel
// Only regular files (links followed) are kept, in order; none when the
// first argument is no such form.
struct CommandLine {
    enum class Form { Here, To };
    Form form = Form::Here;
    std::optional<std::string> folder;  // --extract-to=FOLDER
    std::vector<std::string> files;
};
std::optional<CommandLine> parse_command_line(const std::vector<std::string>& args);

// The arguments that name regular files (links followed), in order.
std::vector<std::string> regular_files(const std::vector<std::string>& args);

}  // namespace ombix::app::batch
