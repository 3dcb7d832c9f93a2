/*
 * Extracts archive items into a job folder, tracks which extraction the preview shows, and decides
 * what can be shown as text. Generations::advance hands out a number and a cancel flag; accept
 * compares that number with the newest one and returns the folder that is no longer needed. It
 * deletes nothing itself, so the caller has to remove that folder.
 */
#include "app/core/preview.hpp"

#include "app/core/l10n.hpp"
#include "app/core/tmp.hpp"
#include "engine/base/utf8.hpp"

namespace ombix::app::preview {

Result<ItemFiles> run_item_job(ItemJob& job, const jobs::PasswordAsk& ask, const Opener& open) {
    auto folder = tmp::job_folder(job.source.window_id, job.kind);
    if (!folder) return fail(EngineError::io(folder.error()));
    auto items = jobs::extract_nodes(job.source, job.nodes, *folder, ask, open);
    if (!items) {
        // The caller receives only the error, not the path, so the folder has to go here.
        tmp::remove_tree(*folder);
        return fail(items.error());
    }
    return ItemFiles{*folder, std::move(*items)};
}

Generations::Request Generations::advance() {
    cancel_.cancel();
    // A fresh flag replaces the set one, so the new request does not begin cancelled.
    cancel_ = CancelFlag();
    return {++generation_, cancel_};
}

Generations::Outcome Generations::accept(uint64_t generation, ItemFiles files) {
    Outcome out;
    if (generation != generation_) {
        out.remove = std::move(files.folder);
        return out;
    }
    out.accepted = true;
    // If the shown folder is delivered again it is not handed back, or the files just accepted
    // would be deleted.
    if (folder_ && *folder_ != files.folder) out.remove = std::move(*folder_);
    folder_ = std::move(files.folder);
    items_ = std::move(files.items);
    return out;
}

namespace {

// Length of the valid UTF-8 sequence at `p`, 0 when invalid, -1 when cut
// off by the end of the buffer.
int sequence_length(std::span<const uint8_t> s, size_t p) {
    uint8_t b = s[p];
    if (b < 0x80) return 1;
    int len = (b & 0xE0) == 0xC0 ? 2 : (b & 0xF0) == 0xE0 ? 3 : (b & 0xF8) == 0xF0 ? 4 : 0;
    if (len == 0 || b == 0xC0 || b == 0xC1 || b > 0xF4) return 0;
    for (int i = 1; i < len; ++i) {
        if (p + i >= s.size()) return -1;
        if ((s[p + i] & 0xC0) != 0x80) return 0;
    }
    // Here len is at least 2 and the loop has checked p + 1, so this read stays inside the buffer.
    uint8_t c = s[p + 1];
    if (b == 0xE0 && c < 0xA0) return 0;  // overlong
    if (b == 0xED && c >= 0xA0) return 0;  // surrogates
    if (b == 0xF0 && c < 0x90) return 0;
    if (b == 0xF4 && c >= 0x90) return 0;
    return len;
}

}  // namespace

Content sniff(std::span<const uint8_t> head, bool whole_file) {
    for (size_t p = 0; p < head.size();) {
        if (head[p] == 0) return Content::Other;
        int len = sequence_length(head, p);
        if (len < 0) return whole_file ? Content::Other : Content::Text;
        if (len == 0) return Content::Other;
        p += static_cast<size_t>(len);
    }
    return Content::Text;
}

std::string_view clip_text(std::string_view text) {
    if (text.size() <= kTextLimit) return text;
    // text[end] is the first byte dropped. If a three-byte character starts at kTextLimit - 1, end
    // steps back by one and the whole character goes.
    size_t end = kTextLimit;
    while (end > 0 && (static_cast<uint8_t>(text[end]) & 0xC0) == 0x80) --end;
    return text.substr(0, end);
}

std::optional<std::string> failure_text(const EngineError& e) {
    if (e.is(EngineError::Kind::Cancelled)) return std::nullopt;
    return std::string(l10n::text(l10n::msg::kOmbixCannotOpenThisFile)) + ": " + l10n::error_text(e);
}

}  // namespace ombix::app::preview
