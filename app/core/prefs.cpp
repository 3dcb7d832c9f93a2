/*
 * Gives typed access to settings that are stored as text, and derives from them the options for
 * opening archives and the popup positions for creating them. Each getter and setter goes through
 * store(), the process-wide store that install_store can replace. That store and the source of
 * preferred languages share one Installed object and its mutex. open_options brings both together:
 * the stored encoding name decides first, then the first preferred language.
 */
#include "app/core/prefs.hpp"

#include <charconv>
#include <cstdlib>

#include "engine/text/codepage.hpp"

namespace ombix::app::prefs {

// The map's transparent comparison lets find take the string_view without building a std::string.
// The value is returned as a copy, so it stays valid after the lock is released.
std::optional<std::string> MemoryStore::get(std::string_view key) {
    std::lock_guard g(lock_);
    auto it = values_.find(key);
    if (it == values_.end()) return std::nullopt;
    return it->second;
}

void MemoryStore::set(std::string_view key, std::string value) {
    std::lock_guard g(lock_);
    values_.insert_or_assign(std::string(key), std::move(value));
}

// The entry is looked up first and erased by iterator, since erasing by a string_view key is not
// available before C++23. Removing an absent key does nothing.
void MemoryStore::remove(std::string_view key) {
    std::lock_guard g(lock_);
    auto it = values_.find(key);
    if (it != values_.end()) values_.erase(it);
}

namespace {

struct Installed {
    std::mutex lock;
    std::shared_ptr<Store> store = std::make_shared<MemoryStore>();
    LanguagesSource languages;
};

// A function-local static is built on first use, and thread-safely, so settings can be read even
// while other static objects are still being initialised.
Installed& installed() {
    static Installed i;
    return i;
}

}  // namespace

// The mutex guards only the choice of store; calls on the returned reference rely on the store's
// own locking.
Store& store() {
    Installed& i = installed();
    std::lock_guard g(i.lock);
    return *i.store;
}

void install_store(std::shared_ptr<Store> s) {
    Installed& i = installed();
    std::lock_guard g(i.lock);
    i.store = std::move(s);
}

std::optional<std::string> string(std::string_view key) { return store().get(key); }
void set_string(std::string_view key, std::string_view value) { store().set(key, std::string(value)); }
void remove(std::string_view key) { store().remove(key); }

// The fallback applies only to an absent key. An empty value is false, and other text is read as a
// number: "2" gives true, while "yes" is no number, becomes 0 and gives false.
bool bool_or(std::string_view key, bool fallback) {
    auto v = store().get(key);
    if (!v) return fallback;
    if (*v == "true" || *v == "1") return true;
    if (*v == "false" || *v == "0" || v->empty()) return false;
    return integer(key) != 0;
}

void set_bool(std::string_view key, bool value) { store().set(key, value ? "true" : "false"); }

// The whole text must be a number that fits: "12" gives 12, but "12a", " 5", an empty text and an
// overflowing value all give 0. Callers cannot tell these from a stored 0.
int64_t integer(std::string_view key) {
    auto v = store().get(key);
    if (!v) return 0;
    int64_t n = 0;
    const char* b = v->data();
    const char* e = b + v->size();
    // std::from_chars accepts a leading minus but not a plus, so the plus is skipped by hand.
    if (b != e && *b == '+') ++b;
    auto [p, ec] = std::from_chars(b, e, n);
    return (ec == std::errc() && p == e) ? n : 0;
}

void set_integer(std::string_view key, int64_t value) { store().set(key, std::to_string(value)); }
void set_create_level(int64_t value) { set_integer(key::kCreateLevel, value); }

// LANGUAGE=sv:en together with LANG=sv_SE.UTF-8 gives sv, en, sv_SE. Duplicates are kept, and the
// result is empty when no variable names a language.
std::vector<std::string> environment_languages() {
    std::vector<std::string> out;
    // LANGUAGE is a colon-separated list of preferences; the locale
    // variables name one.
    if (const char* list = std::getenv("LANGUAGE"); list && *list) {
        std::string_view rest(list);
        while (!rest.empty()) {
            size_t colon = rest.find(':');
            std::string_view one = rest.substr(0, colon);
            if (!one.empty()) out.emplace_back(one);
            // After the last entry there is no colon left, and the empty view ends the loop. Empty
            // entries, as in "sv::en", are skipped above.
            rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
        }
    }
    // Then the first locale variable set.
    for (const char* name : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
        const char* v = std::getenv(name);
        // A variable set to an empty string counts as unset, so the next one is tried.
        if (!v || !*v) continue;
        std::string_view lang(v);
        if (lang != "C" && lang != "POSIX") out.emplace_back(lang.substr(0, lang.find('.')));
        // The first variable with a value ends the search even if it added nothing: LC_ALL=C hides
        // LANG=sv_SE.
        break;
    }
    return out;
}

void install_languages_source(LanguagesSource source) {
    Installed& i = installed();
    std::lock_guard g(i.lock);
    i.languages = std::move(source);
}

// The source is copied under the lock and called after it is released, so a slow source does not
// block other threads and one that reaches back into these functions does not deadlock on the
// mutex.
std::vector<std::string> preferred_languages() {
    LanguagesSource source;
    {
        Installed& i = installed();
        std::lock_guard g(i.lock);
        source = i.languages;
    }
    return source ? source() : environment_languages();
}

// A setting that names no known code page is treated like a missing one. Only the first language
// counts: with sv_SE before en, en has no influence. With no language at all the choice is CP437.
CodePage code_page_choice(const std::optional<std::string>& setting, const std::vector<std::string>& preferred) {
    if (setting)
        if (auto named = codepage::named(*setting)) return *named;
    if (preferred.empty()) return CodePage::Cp437;
    return codepage::for_language(preferred.front());
}

OpenOptions open_options(std::optional<std::string> password) {
    OpenOptions o;
    o.password = std::move(password);
    o.code_page = code_page_choice(string(key::kZipNameEncoding), preferred_languages());
    return o;
}

// The order is the popup order, and create_format_position returns indexes into it. The first row
// also serves as the fallback, so moving ZIP changes the default. The last column is the text kept
// in the settings; changing it would make values already saved unknown.
const CreateFormatChoice kCreateFormats[6] = {
    {"ZIP", ArchiveFormat::Zip, "zip"},         {"TAR.GZ", ArchiveFormat::TarGz, "tar.gz"},
    {"TAR.XZ", ArchiveFormat::TarXz, "tar.xz"}, {"TAR.ZST", ArchiveFormat::TarZst, "tar.zst"},
    {"TAR.BZ2", ArchiveFormat::TarBz2, "tar.bz2"}, {"TAR", ArchiveFormat::Tar, "tar"},
};

// The match is exact and uses the stored text, not the title: "tar.xz" gives 2, "TAR.XZ" gives 0.
// The loop bound must follow the size of the table.
size_t create_format_position(const std::optional<std::string>& stored) {
    if (!stored) return 0;
    for (size_t i = 0; i < 6; ++i)
        if (kCreateFormats[i].stored == *stored) return i;
    return 0;
}

// Levels 1 to 3 map to positions 0 to 2. A value of 0, which integer also returns for an absent
// key, selects position 1, and values outside the range are clamped: 9 gives 2 and -4 gives 0.
size_t create_level_position(int64_t stored) {
    if (stored == 0) return 1;
    int64_t p = stored - 1;
    return static_cast<size_t>(p < 0 ? 0 : p > 2 ? 2 : p);
}

}  // namespace ombix::app::prefs
