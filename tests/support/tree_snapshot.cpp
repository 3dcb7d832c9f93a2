/*
 * Turns folders and archives into plain values that tests can compare. snapshot walks a folder
 * into a map sorted by path, contents reduces that map to bodies, and expect_same_tree compares
 * two maps. list_archive, test_archive and extract_archive each open the archive anew, with a
 * CancelFlag and Progress of their own, so no reader state carries over between calls.
 */
#include "support/tree_snapshot.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "engine/formats/tar/tar.hpp"
#include "support/test_util.hpp"

namespace ombix::test {

Tree snapshot(const fs::path& root, SnapshotOptions options) {
    Tree out;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        struct stat st;
        // lstat describes a link itself, so links are not mistaken for their targets and a
        // dangling one is still recorded.
        EXPECT_EQ(::lstat(it->path().c_str(), &st), 0);
        TreeItem item{};
        std::string rel = it->path().lexically_relative(root).string();
        if (S_ISLNK(st.st_mode)) {
            // Mode and time of a link are set to 0, which keeps them out of the comparison.
            item = {'l', 0, 0, fs::read_symlink(it->path()).string(), 1};
        } else if (S_ISDIR(st.st_mode)) {
            // A folder's link count depends on the file system, so it is fixed at 1. Without
            // folder_times the time is 0, so both trees must be taken with the same option.
            item = {'d', st.st_mode & 07777u, options.folder_times ? st.st_mtime : 0, "", 1};
        } else {
            auto bytes = read_file(it->path());
            // The mask drops the file type but keeps the set-id and sticky bits: 0100644 becomes
            // 0644. The real link count shows whether hard links were restored, as two names of
            // one file each count 2.
            item = {'f', st.st_mode & 07777u, st.st_mtime, std::string(bytes.begin(), bytes.end()), st.st_nlink};
        }
        out[rel] = item;
    }
    return out;
}

std::map<std::string, std::string> contents(const fs::path& root) {
    std::map<std::string, std::string> out;
    for (auto& [path, item] : snapshot(root))
        out[path] = item.kind == 'd' ? "/" : item.kind == 'l' ? "-> " + item.body : item.body;
    return out;
}

// Uses non-fatal checks so that one run reports all differences. The first loop finds missing and
// changed items; the second is needed for items only got has.
void expect_same_tree(const Tree& want, const Tree& got, const std::string& what) {
    for (auto& [path, item] : want) {
        auto it = got.find(path);
        if (it == got.end()) {
            ADD_FAILURE() << what << ": missing " << path;
            continue;
        }
        const TreeItem& g = it->second;
        EXPECT_EQ(g.kind, item.kind) << what << ": " << path;
        EXPECT_EQ(g.mode, item.mode) << what << ": " << path;
        EXPECT_EQ(g.mtime, item.mtime) << what << ": " << path;
        // EXPECT_TRUE keeps whole file contents out of the failure message, which EXPECT_EQ would
        // print.
        EXPECT_TRUE(g.body == item.body) << what << ": " << path << " differs";
        EXPECT_EQ(g.links, item.links) << what << ": " << path;
    }
    for (auto& [path, item] : got)
        if (!want.count(path)) ADD_FAILURE() << what << ": unexpected " << path;
}

Result<ArchiveReaderPtr> open_tar(const fs::path& path, std::optional<ArchiveFormat> as) {
    // A given kind skips detection, so a test can open a file as a kind of its own choosing.
    if (!as) {
        auto f = format::detect_path(path);
        if (!f) return fail(EngineError::io(f.error()));
        as = *f;
    }
    OMBIX_ASSIGN(ArchiveSourcePtr source, ArchiveSource::open(path, format::is_archive_name));
    return tar::open_reader(std::move(source), *as);
}

namespace {

class Collect final : public EntrySink {
public:
    void add_entry(const NewEntry& e) override {
        // The path is copied into a string of its own, so the listing does not depend on the entry
        // after the call. The values follow the field order of Listed.
        out.push_back({std::string(e.path), e.kind, e.size, e.packed, e.mode, e.time});
    }
    std::vector<Listed> out;
};

}  // namespace

std::map<std::string, Listed> listing_by_path(const fs::path& archive) {
    std::map<std::string, Listed> out;
    auto listed = list_archive(archive);
    // The message is evaluated only on failure, so error() is not called on a good result.
    EXPECT_TRUE(listed) << archive << ": " << listed.error().text();
    // When a path occurs twice the later entry replaces the earlier one; list_archive keeps both.
    if (listed)
        for (auto& e : *listed) out[e.path] = e;
    return out;
}

Result<std::vector<Listed>> list_archive(const fs::path& archive) {
    OMBIX_ASSIGN(auto reader, archive::open(archive, {}));
    CancelFlag c;
    Progress p(c);
    Collect sink;
    OMBIX_TRY(reader->list(sink, p));
    // A member of a local object is not moved implicitly, so without std::move the whole listing
    // would be copied.
    return std::move(sink.out);
}

Status test_archive(const fs::path& archive, std::optional<std::vector<uint32_t>> selection) {
    OMBIX_ASSIGN(auto reader, archive::open(archive, {}));
    CancelFlag c;
    Progress p(c);
    ExtractOptions o;
    o.selection = std::move(selection);
    return reader->test(o, p);
}

Result<ExtractOutcome> extract_archive(const fs::path& archive, const fs::path& dest,
                                       std::optional<std::vector<uint32_t>> selection) {
    OMBIX_ASSIGN(auto reader, archive::open(archive, {}));
    CancelFlag c;
    Progress p(c);
    ExtractOptions o;
    // expect_same_tree compares modes, so the extraction asks for the archived ones.
    o.restore_permissions = true;
    o.selection = std::move(selection);
    return reader->extract(dest, o, p);
}

}  // namespace ombix::test
