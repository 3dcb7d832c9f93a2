// The application's settings: the keys with their defaults, the small access
// operations every reader uses at the moment it needs a value, the table of
// formats offered for new archives, and the options every opening of an
// archive takes. The store behind them is the platform layer's (an INI file
// through QSettings); tests install an in-memory one. There is no cached
// copy: a change takes effect the next time a value is read.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/archive/archive.hpp"
#include "engine/archive/format.hpp"

namespace ombix::app::prefs {

namespace key {
inline constexpr const char* kLanguage = "OmbixLanguage";
inline constexpr const char* kExtractHereFolder = "OmbixExtractHereFolder";
inline constexpr const char* kExtractDestination = "OmbixExtractDestination";
inline constexpr const char* kFixedExtractFolder = "OmbixFixedExtractFolder";
inline constexpr const char* kLastExtractFolder = "OmbixLastExtractFolder";
inline constexpr const char* kExtractIntoFolder = "OmbixExtractIntoFolder";
inline constexpr const char* kRevealAfterExtract = "OmbixRevealAfterExtract";
inline constexpr const char* kCloseAfterExtract = "OmbixCloseAfterExtract";
inline constexpr const char* kRevealAfterCreate = "OmbixRevealAfterCreate";
inline constexpr const char* kSkipClutter = "OmbixSkipClutter";
inline constexpr const char* kShowHidden = "OmbixShowHidden";
inline constexpr const char* kMergeAppleDouble = "OmbixMergeAppleDouble";
inline constexpr const char* kZipNameEncoding = "OmbixZipNameEncoding";
inline constexpr const char* kCreateFormat = "OmbixCreateFormat";
inline constexpr const char* kCreateLevel = "OmbixCreateLevel";
// Kept by the window layer (geometry, columns, toolbar), never read here.
inline constexpr const char* kArchiveWindow = "OmbixArchiveWindow";
inline constexpr const char* kFileList = "OmbixFileList";
inline constexpr const char* kToolbar = "OmbixToolbar";
}  // namespace key

// The defaults of the boolean keys (what bool_or is given by their readers).
inline constexpr bool kDefaultExtractIntoFolder = true;
inline constexpr bool kDefaultRevealAfterExtract = true;
inline constexpr bool kDefaultCloseAfterExtract = false;
inline constexpr bool kDefaultRevealAfterCreate = true;
inline constexpr bool kDefaultSkipClutter = true;
inline constexpr bool kDefaultShowHidden = false;
inline constexpr bool kDefaultMergeAppleDouble = true;

// Where values live. Every operation may be called from any thread; an
// implementation serialises them itself. Absent is distinct from any value.
class Store {
public:
    virtual ~Store() = default;
    virtual std::optional<std::string> get(std::string_view key) = 0;
    virtual void set(std::string_view key, std::string value) = 0;
    virtual void remove(std::string_view key) = 0;
};

// A store in memory, for tests and for runs without a platform store.
class MemoryStore final : public Store {
public:
    std::optional<std::string> get(std::string_view key) override;
    void set(std::string_view key, std::string value) override;
    void remove(std::string_view key) override;

private:
    std::mutex lock_;
    std::map<std::string, std::string, std::less<>> values_;
};

// The process's store; a MemoryStore until the platform installs its own.
Store& store();
void install_store(std::shared_ptr<Store> s);

std::optional<std::string> string(std::string_view key);
void set_string(std::string_view key, std::string_view value);
void remove(std::string_view key);
// The stored boolean, or `fallback` when the key is absent.
bool bool_or(std::string_view key, bool fallback);
void set_bool(std::string_view key, bool value);
// The stored integer; 0 when absent or not a number.
int64_t integer(std::string_view key);
void set_integer(std::string_view key, int64_t value);
// OmbixCreateLevel: 1 Fast, 2 Normal, 3 Best.
void set_create_level(int64_t value);

// The system's preferred user-interface languages, most wanted first
// (the platform layer installs QLocale::uiLanguages; the default reads
// LANGUAGE, LC_ALL, LC_MESSAGES and LANG).
using LanguagesSource = std::function<std::vector<std::string>()>;
void install_languages_source(LanguagesSource source);
std::vector<std::string> preferred_languages();
std::vector<std::string> environment_languages();

// The legacy name encoding: the setting when it names a code page exactly,
// otherwise by the first preferred language.
CodePage code_page_choice(const std::optional<std::string>& setting, const std::vector<std::string>& preferred);
OpenOptions open_options(std::optional<std::string> password);

// One of the six formats offered for new archives.
struct CreateFormatChoice {
    std::string_view title;
    ArchiveFormat format;
    std::string_view stored;
};
extern const CreateFormatChoice kCreateFormats[6];
// The popup position of a stored OmbixCreateFormat value (0 when unknown).
size_t create_format_position(const std::optional<std::string>& stored);
// The Compression popup position of a stored OmbixCreateLevel (Normal for 0).
size_t create_level_position(int64_t stored);

}  // namespace ombix::app::prefs
