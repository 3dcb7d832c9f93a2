// Changing a ZIP archive from its window, without a toolkit: whether the
// window's archive may be changed now, the questions asked before a
// delete, the checks of a new name, what an add puts where and which items
// of the folder it would replace, the status line of a running edit, and the
// body of the thread "ombix-edit" (the engine's edit with one operation).
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "app/core/l10n/message_ids.hpp"
#include "app/core/listing.hpp"
#include "engine/base/progress.hpp"
#include "engine/create/edit_plan.hpp"

namespace ombix::app::edit_flow {

namespace fs = std::filesystem;

// The window's cache of the file-system half of the answer.
enum class Editable : uint8_t { No = 0, Yes = 1, Undecided = 2 };

// The archive file may be replaced by a new one: it is not a copy in our
// temporary root (an archive opened from inside another), the file is
// writable and its folder exists and is writable.
bool path_editable(const std::string& archive, const fs::path& temp_root);

// May the window's archive be changed now: no while a job runs or without
// a complete, editable ZIP listing; otherwise the cached answer for the
// archive's path, computed on first demand.
struct EditFacts {
    bool job_running = false;
    const ArchiveListing* listing = nullptr;
    const std::optional<std::string>* archive = nullptr;
};
bool can_edit(const EditFacts& f, Editable& cache, const fs::path& temp_root);

// The delete question: "Delete “{name}” from the archive?" for one node,
// else "Delete {n} items from the archive?".
std::string delete_message(const ArchiveListing& l, const std::vector<uint32_t>& nodes);

// The rename of one node to the typed text: nothing to do (the same name),
// a problem to tell (the message; the dialog comes back), or the edit.
struct SameName {};
struct RenameProblem {
    std::string message;
};
std::variant<SameName, RenameProblem, EditOp> check_rename(const ArchiveListing& l, uint32_t node,
                                                           std::string_view typed);

// What an add does: the inputs left once the archive itself is dropped,
// the folder inside the archive, and the children of that folder whose
// names fold like an input's last component (as the archive names them).
struct AddPlan {
    std::vector<fs::path> inputs;
    std::string folder;
    std::vector<std::string> clashes;
};
// `folder` is the node shown (the root while search results are shown).
AddPlan plan_add(const ArchiveListing& l, const std::string& archive, const std::vector<std::string>& inputs,
                 uint32_t folder);
// The replace question for the clashes; empty when there are none.
std::string clash_message(const std::vector<std::string>& clashes);

// The status message of an operation: adding, deleting or renaming.
l10n::MessageId status_of(const EditOp& op);
// OmbixCreateLevel: 1 fast, 3 best, anything else normal.
LevelPreset level_from_setting(int64_t stored);
// "{status} — done[ of total] — speed/s", with the bar's fraction.
struct EditProgress {
    bool determinate = false;
    double fraction = 0;
    std::string text;
};
EditProgress progress(l10n::MessageId status, uint64_t done, bool total_known, uint64_t total, double elapsed);

// The body of "ombix-edit": the engine's edit of the archive; the lines
// of the inputs left out, or the error.
struct EditJob {
    std::string archive;
    std::vector<EditOp> ops;
    std::optional<std::string> password;
    bool skip_clutter = true;
    LevelPreset level = LevelPreset::Normal;
    CodePage code_page = CodePage::Cp437;
};
Result<std::vector<std::string>> run_edit(const EditJob& job, const CancelFlag& cancel, ProgressSink* sink);

}  // namespace ombix::app::edit_flow
