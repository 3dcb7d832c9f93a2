// Helpers of the extraction-output tests: sessions over a scratch folder and
// one-call writes of files held in memory.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <map>
#include <string>

#include "engine/extract/output.hpp"
#include "support/test_util.hpp"

namespace ombix::test {

inline std::unique_ptr<OutputSession> session_at(const fs::path& dest, const ExtractOptions& o = {}) {
    auto s = OutputSession::create(dest, o);
    if (!s) ADD_FAILURE() << s.error().debug();
    return s ? std::move(*s) : nullptr;
}

// Writes one file through begin/copy_from/finish; true when written.
inline Result<bool> put(OutputSession& s, std::string_view path, std::string_view content,
                        std::optional<uint32_t> mode = std::nullopt, EntryTime time = {}) {
    WorkerBuffer buf;
    CancelFlag cancel;
    Progress progress(cancel);
    io::SpanSource src({reinterpret_cast<const uint8_t*>(content.data()), content.size()});
    return s.write_entry(src, OutputEntry{path, content.size(), mode, time}, progress, buf);
}

inline OutputEntry folder(std::string_view path, std::optional<uint32_t> mode = std::nullopt, EntryTime t = {}) {
    return OutputEntry{path, 0, mode, t};
}

// Every item below a folder: relative path to "f:content", "d" or "l:target".
inline std::map<std::string, std::string> snapshot(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = fs::relative(it->path(), root).string();
        if (it->is_symlink())
            out[rel] = "l:" + fs::read_symlink(it->path()).string();
        else if (it->is_directory())
            out[rel] = "d";
        else
            out[rel] = "f:" + read_text(it->path());
    }
    return out;
}

inline mode_t mode_of(const fs::path& p) {
    struct stat st{};
    ::lstat(p.c_str(), &st);
    return st.st_mode & 07777;
}

inline bool has_warning(const std::vector<std::string>& w, std::string_view line) {
    for (const auto& l : w)
        if (l == line) return true;
    return false;
}

}  // namespace ombix::test
