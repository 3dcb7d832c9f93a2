// Planning an edit of a ZIP archive: the request, the refusals (volumes,
// data in front), the name rules of add, delete and rename, added items
// displacing existing entries that fold alike, AppleDouble companions
// following their items, and the entries left to copy. Nothing here
// touches the disk.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/base/error.hpp"
#include "engine/catalog/entry.hpp"
#include "engine/create/inputs.hpp"
#include "engine/text/codepage.hpp"

namespace ombix {

struct EditOp {
    struct Add {
        std::vector<std::filesystem::path> inputs;
        std::string folder;  // inside the archive; empty for the top level
    };
    struct Delete {
        std::vector<std::string> paths;
    };
    struct Rename {
        std::string from, to;
    };
    std::variant<Add, Delete, Rename> op;
};

struct EditRequest {
    std::filesystem::path archive;
    std::vector<EditOp> ops;
    std::optional<std::string> password;
    uint64_t threads = 0;
    bool skip_clutter = false;
    LevelPreset level = LevelPreset::Normal;
    CodePage code_page = CodePage::Cp437;
};

namespace edit {

// What the plan needs of one listed entry.
struct Listed {
    std::string name;  // normalised
    EntryKind kind = EntryKind::File;
    uint64_t offset = 0;
    std::optional<uint64_t> packed;
};

struct Slot {
    enum class State : uint8_t { Unchanged, Renamed, Deleted } state = State::Unchanged;
    std::string new_name;
};

struct AddRecord {
    std::vector<std::filesystem::path> inputs;
    std::string folder;
};

struct Plan {
    std::vector<Slot> states;  // one per listed entry ("slots" is a macro in Qt code, which includes this)
    std::vector<AddRecord> adds;
    std::vector<InputItem> added;
    uint64_t deleted = 0, renamed = 0, replaced = 0;
};

Status refuse_volumes(const std::filesystem::path& archive, uint64_t volume_count);
Status refuse_leading_data(const std::vector<Listed>& entries);
Status check_safe_path(std::string_view path);
std::string normalise(std::string_view path);
const std::string& current_name(const std::vector<Listed>& entries, const Plan& plan, size_t i);

Result<Plan> apply_ops(const std::vector<Listed>& entries, const std::vector<EditOp>& ops);
// Names gathered items under their record's folder; a second item whose
// name folds like an earlier one is left out with a warning.
void name_added_items(Plan& plan, const std::vector<std::vector<InputItem>>& gathered,
                      std::vector<std::string>& warnings);
uint64_t drop_replaced_entries(const std::vector<Listed>& entries, Plan& plan);
// Returns (deleted, renamed) companions.
std::pair<uint64_t, uint64_t> follow_appledouble(const std::vector<Listed>& entries, Plan& plan);
std::vector<uint32_t> kept_entries(const Plan& plan);
uint64_t progress_total(const std::vector<Listed>& entries, const std::vector<uint32_t>& kept, const Plan& plan);

}  // namespace edit
}  // namespace ombix
