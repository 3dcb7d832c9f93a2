// The reader of RAR 4 and RAR 5 archives, a sequential reader of the kit.
// It does no RAR parsing of its own: it walks the archive through the
// UnRAR-shaped library (unrar.hpp), one entry a header, and pulls each
// entry's decoded data from it; the kit's driver does the rest.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "engine/archive/archive.hpp"
#include "engine/archive/kit_reader.hpp"
#include "engine/archive/format.hpp"
#include "engine/catalog/entry.hpp"
#include "engine/formats/rar/unrar.hpp"

namespace ombix {

class ByteSink;

namespace rar {

// The user data of one library handle: what the callback needs and what it
// leaves for the caller.
struct CallbackState {
    PasswordSlot* password = nullptr;  // the reader's; its question is asked when the library needs one
    std::optional<std::string> missing_volume;
    std::vector<uint8_t>* bytes = nullptr;  // sink: collect
    ByteSink* writer = nullptr;            // sink: write through
    Progress* progress = nullptr;
    std::optional<EngineError> stored_error;
    bool password_asked = false;
    bool cancelled = false;
};

// One library header as the reader uses it.
struct Header {
    std::string path;    // '/' separators
    std::string target;  // redirection target, as the library gave it
    bool mode_known = false;
    uint32_t mode = 0;
    EntryTime time;
    uint64_t size = 0;
    uint64_t packed = 0;
    uint32_t redirection = 0;
    bool encrypted = false;
    bool continued = false;
    EntryKind kind = EntryKind::File;
};

std::u32string to_wide(std::string_view text);
// The text as a 0-terminated wide string in the buffer; false when it does
// not fit.
bool put_wide(std::string_view text, wchar_t* out, size_t capacity);
std::string from_wide(const wchar_t* buffer, size_t max);

// The library's callback (user data: a CallbackState).
int callback(unsigned msg, intptr_t user, intptr_t p1, intptr_t p2);
EngineError map_error(int code, const CallbackState& state, bool encrypted);
// A header's time: the RAR 5 UTC time when there is one, else RAR 4's
// extended local time (filetime counted as if local were UTC), else the DOS
// local time, else none.
EntryTime header_time(uint64_t filetime, uint32_t dos, uint32_t unpack_version);

}  // namespace rar

class RarReader final : public SequentialArchive {
public:
    RarReader(std::filesystem::path first_volume, ArchiveFormat format)
        : path_(std::move(first_volume)), format_(format) {}

    ArchiveFormat format() const override { return format_; }
    Result<std::unique_ptr<kit::EntryWalk>> walk(const kit::WalkRequest& request) override;

private:
    std::filesystem::path path_;
    ArchiveFormat format_;
};

namespace rar {
// The opener: first volume from any volume's name, version from its
// signature.
Result<ArchiveReaderPtr> open_reader(const std::filesystem::path& first_volume);
}  // namespace rar

}  // namespace ombix
