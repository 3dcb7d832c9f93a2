// Running the engine's list, test and extract on a DOS-era archive file,
// and the extracted tree as comparable values.
#pragma once

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/archive/archive.hpp"
#include "engine/catalog/entry.hpp"
#include "engine/extract/options.hpp"
#include "engine/base/progress.hpp"
#include <gtest/gtest.h>

#include "support/test_util.hpp"

namespace ombix::dostest {

namespace fs = std::filesystem;

// Wraps the engine's open, list, test and extract calls so that a test can state one expected
// value for each. Every wrapper opens the archive afresh and runs with its own cancel flag, which
// nothing sets, so no reader state passes from one call to the next. A failed open comes back
// through the same status or result as a failed operation, and in a listing it leaves the table
// empty. Extracted folders become sorted maps from relative path to content, which can be compared
// with literals or with each other.
struct Listed {
    EntryTable table;
    Status status;
    std::vector<std::string> paths() const {
        std::vector<std::string> out;
        for (size_t i = 0; i < table.size(); ++i) out.emplace_back(table.path(i));
        return out;
    }
};

inline Listed list(const fs::path& p) {
    Listed out;
    auto r = archive::open(p, {});
    if (!r) {
        out.status = fail(r.error());
        return out;
    }
    CancelFlag c;
    Progress progress(c);
    out.status = (*r)->list(out.table, progress);
    return out;
}

inline Status test_archive(const fs::path& p, std::optional<std::vector<uint32_t>> sel = std::nullopt) {
    OMBIX_ASSIGN(auto r, archive::open(p, {}));
    CancelFlag c;
    Progress progress(c);
    ExtractOptions o;
    o.selection = std::move(sel);
    return r->test(o, progress);
}

inline Result<ExtractOutcome> extract(const fs::path& p, const fs::path& dest,
                                      std::optional<std::vector<uint32_t>> sel = std::nullopt) {
    OMBIX_ASSIGN(auto r, archive::open(p, {}));
    CancelFlag c;
    Progress progress(c);
    ExtractOptions o;
    o.selection = std::move(sel);
    o.policy = ConflictPolicy::Replace;
    return r->extract(dest, o, progress);
}

// Gives "ok" for success, so one string comparison covers both outcomes and a mismatch prints the
// engine's message.
inline std::string text(const Status& s) { return s ? "ok" : s.error().text(); }

// Every item below root: folders as "/", links as "-> target", files by
// their content.
inline std::map<std::string, std::string> tree(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        std::string rel = it->path().lexically_relative(root).string();
        // The link test must come first: is_directory follows links, so a link to a folder would
        // otherwise be recorded as "/".
        if (it->is_symlink()) out[rel] = "-> " + fs::read_symlink(it->path()).string();
        else if (it->is_directory()) out[rel] = "/";
        else out[rel] = test::read_text(it->path());
    }
    return out;
}

// The two trees hold the same items with the same contents.
inline void expect_same_tree(const fs::path& ours, const fs::path& theirs, const std::string& what) {
    auto a = tree(ours), b = tree(theirs);
    std::vector<std::string> ka, kb;
    for (auto& [k, v] : a) ka.push_back(k);
    for (auto& [k, v] : b) kb.push_back(k);
    EXPECT_EQ(ka, kb) << what;
    for (auto& [k, v] : a) {
        // Paths found on one side only were already reported by the key comparison, and b[k] would
        // insert an empty entry for them.
        if (b.count(k)) {
            EXPECT_TRUE(v == b[k]) << what << ": " << k << " differs";
        }
    }
}

}  // namespace ombix::dostest
