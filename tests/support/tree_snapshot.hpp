// What an extracted folder holds, item by item (kind, mode, time, contents
// or link target, link count), for comparing our extraction with a peer
// tool's; and the engine calls the reader tests share.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/archive/archive.hpp"
#include "engine/extract/options.hpp"

namespace ombix::test {

struct TreeItem {
    char kind;  // f, d, l
    uint32_t mode;
    int64_t mtime;
    std::string body;  // contents or link target
    nlink_t links;
    friend bool operator==(const TreeItem&, const TreeItem&) = default;
};
using Tree = std::map<std::string, TreeItem>;

struct SnapshotOptions {
    bool folder_times = true;  // peers differ on folder times; some tests skip them
};

Tree snapshot(const std::filesystem::path& root, SnapshotOptions options = {});
// Only what every reader must agree on, by path: "/" for a folder,
// "-> target" for a link, the bytes of a file.
std::map<std::string, std::string> contents(const std::filesystem::path& root);
// Reports every difference as a test failure naming `what`.
void expect_same_tree(const Tree& want, const Tree& got, const std::string& what);

// Opens the path through the tar-family reader, as the kind `as` or, by
// default, the kind detected.
Result<ArchiveReaderPtr> open_tar(const std::filesystem::path& path, std::optional<ArchiveFormat> as = std::nullopt);

// A listing through archive::open, in order.
struct Listed {
    std::string path;
    EntryKind kind;
    uint64_t size;
    std::optional<uint64_t> packed;
    std::optional<uint32_t> mode;
    EntryTime time;
};
Result<std::vector<Listed>> list_archive(const std::filesystem::path& archive);
// The same listing by path; a failure to list fails the test and gives none.
std::map<std::string, Listed> listing_by_path(const std::filesystem::path& archive);
Status test_archive(const std::filesystem::path& archive,
                    std::optional<std::vector<uint32_t>> selection = std::nullopt);
Result<ExtractOutcome> extract_archive(const std::filesystem::path& archive, const std::filesystem::path& dest,
                                       std::optional<std::vector<uint32_t>> selection = std::nullopt);

}  // namespace ombix::test
