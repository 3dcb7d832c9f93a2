// Opening an archive: the one entry point of the reading side, and the
// interface every format reader implements.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "engine/text/codepage.hpp"
#include "engine/catalog/entry.hpp"
#include "engine/base/error.hpp"
#include "engine/base/progress.hpp"
#include "engine/base/secret.hpp"

namespace ombix {

enum class ArchiveFormat : uint8_t;  // format.hpp
struct ExtractOptions;               // extract/options.hpp
struct ExtractOutcome;               // extract/options.hpp

struct OpenOptions {
    // Held by the reader for every operation (ArchiveReader::set_password).
    std::optional<std::string> password;
    CodePage code_page = CodePage::Cp437;
    // Asked when an operation meets encrypted data and no password is held.
    PasswordQuestion password_question;
};

// An opened archive. Readers reopen what they read inside each operation
// and number entries identically in list, extract and test.
class ArchiveReader {
public:
    virtual ~ArchiveReader() = default;
    // The one password list, test and extract use: given at open, replaced
    // here (a retry after a wrong password), or asked for through the
    // question when an operation finds none. Wiped when the reader goes.
    void set_password(std::optional<std::string> password) { password_slot().set(std::move(password)); }
    void set_password_question(PasswordQuestion question) { password_slot().set_question(std::move(question)); }
    virtual PasswordSlot& password_slot() { return password_; }
    virtual ArchiveFormat format() const = 0;
    virtual Status list(EntrySink& sink, Progress& progress) = 0;
    virtual Result<ExtractOutcome> extract(const std::filesystem::path& dest, const ExtractOptions& options,
                                           Progress& progress) = 0;
    virtual Status test(const ExtractOptions& options, Progress& progress) = 0;
    virtual uint32_t volume_count() const { return 1; }

private:
    PasswordSlot password_;
};

using ArchiveReaderPtr = std::unique_ptr<ArchiveReader>;

// The reader archive::open returns: every listing runs behind ListGuard;
// the other operations go to the format's reader unchanged.
class GuardedReader final : public ArchiveReader {
public:
    explicit GuardedReader(ArchiveReaderPtr inner) : inner_(std::move(inner)) {}
    ArchiveFormat format() const override { return inner_->format(); }
    Status list(EntrySink& sink, Progress& progress) override;
    Result<ExtractOutcome> extract(const std::filesystem::path& dest, const ExtractOptions& options,
                                   Progress& progress) override;
    Status test(const ExtractOptions& options, Progress& progress) override;
    uint32_t volume_count() const override { return inner_->volume_count(); }
    PasswordSlot& password_slot() override { return inner_->password_slot(); }
    ArchiveReader& inner() { return *inner_; }

private:
    ArchiveReaderPtr inner_;
};

namespace archive {
// Recognises the file, refuses what cannot be read, and returns the
// format's reader wrapped in a GuardedReader, holding the options' password
// and question. Walks the built-in registry
// (engine/archive/registry.hpp; defined with its list).
Result<ArchiveReaderPtr> open(const std::filesystem::path& path, const OpenOptions& options);
}  // namespace archive

}  // namespace ombix
