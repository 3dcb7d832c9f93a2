// The seventeen user-interface languages, the once-per-process decision of
// which one is shown, the catalogue lookup, placeholder filling, and the
// localised texts of engine errors.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/l10n/message_ids.hpp"
#include "engine/base/error.hpp"

namespace ombix::app::l10n {

enum class Language : uint8_t {
    English = 0,
    NorwegianBokmal,
    German,
    Spanish,
    French,
    Japanese,
    Russian,
    ChineseSimplified,
    Italian,
    PortugueseBrazil,
    Dutch,
    Swedish,
    Danish,
    Finnish,
    Polish,
    Korean,
    ChineseTraditional,
};
inline constexpr int kLanguageCount = 17;

// The code stored in OmbixLanguage ("nb", "zh-Hans").
std::string_view language_code(Language l);

// The language a tag such as "de-DE", "zh_TW" or "pt-PT" names, if one of ours.
std::optional<Language> parse_language_tag(std::string_view tag);
// The setting when it names one of ours, else the first preferred language
// that does, else English.
Language decide_language(const std::optional<std::string>& setting, const std::vector<std::string>& preferred);
// decide_language on the settings store and the system's preferences.
Language detect_language();
// Decided on first use by any thread, then fixed for the process.
Language current_language();

// The message in the language (English where a table lacks it); constant
// data, no allocation.
std::string_view text(Language l, MessageId id);
// The message in the current language.
std::string_view text(MessageId id);
// Whether the language's own table holds the message (not the English fallback).
bool translated(Language l, MessageId id);

// The CLDR plural category of a whole number in the language.
enum class Plural : uint8_t { One, Few, Many, Other };
Plural plural_category(Language l, uint64_t n);
// The message holding a count, in the form the language takes for `n`
// ("{n} item" for one in English, the catalogue's text otherwise).
std::string_view counted(Language l, MessageId id, uint64_t n);
std::string_view counted(MessageId id, uint64_t n);

// Replaces every occurrence of the marker ("{n}") by the value, left to
// right, never scanning the inserted value again.
std::string fill(std::string_view text, std::string_view marker, std::string_view value);
// Several markers in one pass, so no inserted value is ever scanned again
// (a version text holding "{b}" stays as it is).
struct Filling {
    std::string_view marker;
    std::string_view value;
};
std::string fill(std::string_view text, std::initializer_list<Filling> fillings);

// The error as one localised sentence, followed for some variants by a line
// break and the engine's detail, the path or the system's error text.
std::string error_text(const EngineError& e);

}  // namespace ombix::app::l10n
