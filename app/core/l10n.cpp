/*
 * Turns message ids and engine errors into text in the user's language. A language comes from the
 * stored setting or the system's preferred tags, is decided once, and then serves as an index into
 * a table of message catalogues; an empty catalogue entry falls back to English. Lookups return
 * views of the catalogue text with the placeholders still in it, and the fill functions build the
 * finished string from such a view. Error texts go through the same lookup and add the path or
 * system detail on a second line.
 */
#include "app/core/l10n.hpp"

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <mutex>

#include "app/core/l10n/catalogue.hpp"
#include "app/core/prefs.hpp"
#include "engine/base/utf8.hpp"

namespace ombix::app::l10n {

namespace {

struct LanguageRow {
    std::string_view code;
    const Messages* messages;
};

// Indexed by the numeric value of Language, so the rows must stand in the order of the enum. A new
// language needs its enum value, a higher kLanguageCount and a row at the same position; a row
// left out would leave a null messages pointer.
const LanguageRow kLanguages[kLanguageCount] = {
    {"en", &kEnglish},
    {"nb", &kNorwegianBokmal},
    {"de", &kGerman},
    {"es", &kSpanish},
    {"fr", &kFrench},
    {"ja", &kJapanese},
    {"ru", &kRussian},
    {"zh-Hans", &kChineseSimplified},
    {"it", &kItalian},
    {"pt-BR", &kPortugueseBrazil},
    {"nl", &kDutch},
    {"sv", &kSwedish},
    {"da", &kDanish},
    {"fi", &kFinnish},
    {"pl", &kPolish},
    {"ko", &kKorean},
    {"zh-Hant", &kChineseTraditional},
};

// Changes ASCII letters only and so does not depend on the process locale, which is enough for
// language tags.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

}  // namespace

std::string_view language_code(Language l) { return kLanguages[static_cast<int>(l)].code; }

std::optional<Language> parse_language_tag(std::string_view tag) {
    std::string t(tag);
    for (char& c : t)
        if (c == '_') c = '-';
    // Without a dash find gives npos and the whole tag is the primary part. "pt_PT" gives "pt" and
    // so Brazilian Portuguese, the one Portuguese table; "C" fails the length check below.
    std::string primary = lower(std::string_view(t).substr(0, t.find('-')));
    if (primary.size() != 2) return std::nullopt;
    struct Map {
        std::string_view subtag;
        Language language;
    };
    static constexpr Map kMap[] = {
        {"en", Language::English},  {"nb", Language::NorwegianBokmal}, {"no", Language::NorwegianBokmal},
        {"nn", Language::NorwegianBokmal}, {"de", Language::German}, {"es", Language::Spanish},
        {"fr", Language::French},   {"ja", Language::Japanese},  {"ru", Language::Russian},
        {"it", Language::Italian},  {"pt", Language::PortugueseBrazil}, {"nl", Language::Dutch},
        {"sv", Language::Swedish},  {"da", Language::Danish},    {"fi", Language::Finnish},
        {"pl", Language::Polish},   {"ko", Language::Korean},
    };
    for (const Map& m : kMap)
        if (m.subtag == primary) return m.language;
    if (primary != "zh") return std::nullopt;
    // Chinese is decided by script or region. "zh-Hans" wins at once, even in "zh-Hans-HK";
    // "zh_TW" and "zh-Hant" only set the flag, since a later "hans" may still overrule it; a bare
    // "zh" ends as simplified.
    bool traditional = false;
    std::string_view rest(t);
    while (true) {
        size_t dash = rest.find('-');
        std::string part = lower(rest.substr(0, dash));
        if (part == "hans") return Language::ChineseSimplified;
        if (part == "hant" || part == "tw" || part == "hk" || part == "mo") traditional = true;
        if (dash == std::string_view::npos) break;
        rest = rest.substr(dash + 1);
    }
    return traditional ? Language::ChineseTraditional : Language::ChineseSimplified;
}

Language decide_language(const std::optional<std::string>& setting, const std::vector<std::string>& preferred) {
    // An empty or unknown setting is passed over, not treated as English: with no usable setting
    // and the preferences "cs-CZ", "sv-SE" the result is Swedish.
    if (setting && !setting->empty())
        if (auto l = parse_language_tag(*setting)) return *l;
    for (const std::string& tag : preferred)
        if (auto l = parse_language_tag(tag)) return *l;
    return Language::English;
}

Language detect_language() {
    return decide_language(prefs::string(prefs::key::kLanguage), prefs::preferred_languages());
}

Language current_language() {
    // The language initialises a local static, which C++ runs once even when several threads
    // arrive together; a setting changed later shows only in a new process.
    static const Language decided = detect_language();
    return decided;
}

std::string_view text(Language l, MessageId id) {
    // The array access is unchecked, so the id must be below kMessageCount.
    std::string_view t = (*kLanguages[static_cast<int>(l)].messages)[id];
    return t.empty() ? kEnglish[id] : t;
}

std::string_view text(MessageId id) { return text(current_language(), id); }

bool translated(Language l, MessageId id) { return !(*kLanguages[static_cast<int>(l)].messages)[id].empty(); }

std::string fill(std::string_view text, std::string_view marker, std::string_view value) {
    std::string out;
    out.reserve(text.size() + value.size());
    size_t from = 0;
    while (true) {
        // An empty marker would be found at every position without moving forward and the loop
        // would not end, so it counts as not found.
        size_t at = marker.empty() ? std::string_view::npos : text.find(marker, from);
        if (at == std::string_view::npos) break;
        out.append(text.substr(from, at - from));
        out.append(value);
        // Continues behind the marker in the source text, so a value that itself holds the marker
        // is not expanded.
        from = at + marker.size();
    }
    out.append(text.substr(from));
    return out;
}

std::string fill(std::string_view text, std::initializer_list<Filling> fillings) {
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size();) {
        const Filling* hit = nullptr;
        // The first filling listed wins when two markers match at the same place. Empty markers
        // are skipped because they would match everywhere and never advance i.
        for (const Filling& f : fillings)
            if (!f.marker.empty() && text.substr(i).starts_with(f.marker)) {
                hit = &f;
                break;
            }
        if (hit) {
            out.append(hit->value);
            i += hit->marker.size();
        } else {
            out.push_back(text[i++]);
        }
    }
    return out;
}

namespace {

// The categories the texts tell apart; the system's error number decides
// where it is known, since the engine folds some of them together.
enum class IoClass { NotFound, Permission, Full, Other };

IoClass classify(const IoError& e) {
    // A known system number decides alone; only 0, meaning none was recorded, lets the engine's
    // kind decide below.
    switch (e.errnum()) {
    case ENOENT: return IoClass::NotFound;
    case EACCES:
    case EPERM:
    case EROFS: return IoClass::Permission;
    case ENOSPC:
    case EDQUOT: return IoClass::Full;
    case 0: break;
    default: return IoClass::Other;
    }
    switch (e.kind()) {
    case IoKind::NotFound: return IoClass::NotFound;
    case IoKind::PermissionDenied: return IoClass::Permission;
    case IoKind::StorageFull: return IoClass::Full;
    default: return IoClass::Other;
    }
}

std::string with_detail(MessageId id, std::string_view detail) {
    std::string out(text(id));
    out += '\n';
    out += detail;
    return out;
}

// The last component of a path when it is a plain name, else the whole path.
std::string last_component(const std::string& path) {
    std::string_view p(path);
    size_t slash = p.rfind('/');
    std::string_view last = slash == std::string_view::npos ? p : p.substr(slash + 1);
    // "set/a.002" gives "a.002", while "set/" or "set/.." has no plain name at the end and is
    // shown whole.
    if (last.empty() || last == "." || last == "..") last = p;
    return utf8::lossy(last);
}

}  // namespace

std::string error_text(const EngineError& e) {
    using K = EngineError::Kind;
    // Every listed kind but Io returns here. A kind added without a case would fall through to the
    // source dereference below, which needs an error that carries an IoError.
    switch (e.kind()) {
    case K::PasswordRequired: return std::string(text(msg::kAPasswordIsRequired));
    case K::WrongPassword: return std::string(text(msg::kThePasswordIsWrong));
    case K::Unsupported: return with_detail(msg::kOmbixCannotReadThisFile, e.message());
    case K::Corrupt: return with_detail(msg::kTheArchiveIsDamagedOr, e.message());
    case K::Cancelled: return std::string(text(msg::kCancelled));
    case K::MissingVolume: return fill(text(msg::kAPartOfTheArchive), "{name}", last_component(e.message()));
    case K::UnsafePath: return fill(text(msg::kAnItemWouldHaveBeen), "{name}", e.message());
    case K::Io: break;
    }
    const IoError& io = *e.source();
    // The path is preferred as detail, then the system's text with its number, then the error's
    // own text. The sentence above it is chosen separately, so a full disk with a known path reads
    // as the disk message followed by that path.
    std::string detail;
    if (e.path())
        detail = utf8::lossy(*e.path());
    else if (io.errnum() != 0) {
        char buf[256];
        // GNU strerror_r: thread-safe, returns the text (not always in buf).
        detail = std::string(strerror_r(io.errnum(), buf, sizeof buf)) + " (os error " +
                 std::to_string(io.errnum()) + ")";
    }
    else
        detail = io.text();
    switch (classify(io)) {
    case IoClass::NotFound: return with_detail(msg::kTheFileCouldNotBe148, detail);
    case IoClass::Permission: return with_detail(msg::kOmbixDoesNotHavePermission, detail);
    case IoClass::Full: return with_detail(msg::kTheDiskIsFull, detail);
    case IoClass::Other: break;
    }
    return with_detail(msg::kTheFileCouldNotBe151, detail);
}

}  // namespace ombix::app::l10n
