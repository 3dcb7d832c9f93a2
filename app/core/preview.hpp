// Opening items and the preview window, free of any toolkit: the item job
// (some nodes extracted into a fresh job folder of the temporary area), the
// preview's generations (every request, every hiding advances them, so a
// result that was overtaken is recognised and its folder removed), what the
// preview shows of a file, and the status text of a failure.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/item_extract.hpp"

namespace ombix::app::preview {

namespace fs = std::filesystem;

// An open-item or preview extraction: kind "open" lies in the shared open
// folder (and outlives the window), kind "preview" in the window's folder.
struct ItemJob {
    jobs::ExtractSource source;
    std::vector<uint32_t> nodes;
    std::string kind;
    uint64_t generation = 0;  // previews: the generation at the start
};

struct ItemFiles {
    fs::path folder;
    std::vector<fs::path> items;  // one per node, in order
};

// Makes the job folder and extracts into it; after a failure the folder
// goes with whatever it holds.
Result<ItemFiles> run_item_job(ItemJob& job, const jobs::PasswordAsk& ask, const Opener& open = {});

// The preview's current request and the files it shows. Main thread only.
class Generations {
public:
    struct Request {
        uint64_t generation;
        CancelFlag cancel;
    };
    // A new request, a hidden window or the end of the preview's control:
    // the old extraction is told to stop and its result will be stale.
    Request advance();
    uint64_t current() const { return generation_; }
    const CancelFlag& cancel() const { return cancel_; }

    // A finished extraction. Accepted when it is the newest request: its
    // files become the shown ones and the old folder is to be removed.
    // Stale: its own folder is to be removed and nothing else changes.
    struct Outcome {
        bool accepted = false;
        std::optional<fs::path> remove;
    };
    Outcome accept(uint64_t generation, ItemFiles files);

    const std::vector<fs::path>& items() const { return items_; }
    const std::optional<fs::path>& folder() const { return folder_; }

private:
    uint64_t generation_ = 0;
    CancelFlag cancel_;
    std::optional<fs::path> folder_;
    std::vector<fs::path> items_;
};

// What the preview makes of a file's first bytes: text when they hold no
// NUL and are UTF-8 (a sequence cut at the end of `head` allowed when the
// file goes on), else an item shown by its icon. Pictures are recognised
// by the platform before this is asked.
enum class Content : uint8_t { Text, Other };
Content sniff(std::span<const uint8_t> head, bool whole_file);

// The longest text a preview reads of a file.
inline constexpr size_t kTextLimit = 512 * 1024;
// `text` cut at kTextLimit on a character boundary.
std::string_view clip_text(std::string_view text);

// The status line after a failed open or preview: "Ombix cannot open this
// file.", a colon, a blank and the error's text; nothing for Cancelled.
std::optional<std::string> failure_text(const EngineError& e);

}  // namespace ombix::app::preview
