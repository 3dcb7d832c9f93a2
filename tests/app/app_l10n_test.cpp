// Languages, the catalogue and the localised texts of engine errors.
#include <gtest/gtest.h>

#include <cerrno>
#include <set>

#include "app/core/l10n.hpp"
#include "app/core/l10n/catalogue.hpp"

namespace ombix::app::l10n {
namespace {

using L = Language;

// Checks how the interface language is chosen and how a message becomes the text that is shown. A
// tag is parsed into a Language, either from the setting or from the list of preferences, and text
// or counted then looks up the message for it. fill puts the values into the placeholders last,
// and error_text turns an engine error into a finished text. The catalogue tests walk through
// languages and messages by number, so both must be numbered from 0 without gaps.
TEST(LanguageTag, ParsesTheSeventeenAndRefusesOthers) {
    struct Case {
        const char* tag;
        std::optional<Language> want;
    };
    // Case and the choice of "-" or "_" do not matter. For Chinese a script decides before the
    // region: zh-Hans-HK is simplified although zh-HK is traditional, and with neither it is
    // simplified. Regions do not divide the other languages, so pt-PT gives the Brazilian texts,
    // and nb, nn and no share one language. yue-Hant-HK is refused because its first part is not a
    // known language, whatever its script says.
    const Case cases[] = {
        {"en", L::English},          {"en-US", L::English},          {"nb", L::NorwegianBokmal},
        {"no-NO", L::NorwegianBokmal}, {"nn", L::NorwegianBokmal},   {"de_DE", L::German},
        {"pt-PT", L::PortugueseBrazil}, {"pt-BR", L::PortugueseBrazil}, {"zh-Hans-HK", L::ChineseSimplified},
        {"zh-HK", L::ChineseTraditional}, {"zh_TW", L::ChineseTraditional}, {"zh", L::ChineseSimplified},
        {"ZH-HANT", L::ChineseTraditional}, {"zh-MO", L::ChineseTraditional}, {"zh-CN", L::ChineseSimplified},
        {"SV", L::Swedish},          {"ko-KR", L::Korean},           {"fil-PH", std::nullopt},
        {"yue-Hant-HK", std::nullopt}, {"ar", std::nullopt},         {"", std::nullopt},
        {"e", std::nullopt},         {"-en", std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(parse_language_tag(c.tag), c.want) << c.tag;
}

TEST(LanguageTag, EveryCodeParsesBackToItsLanguage) {
    for (int i = 0; i < kLanguageCount; ++i) {
        Language l = static_cast<Language>(i);
        // A code handed back as the setting must lead to the same language again, or the choice
        // would be lost.
        EXPECT_EQ(parse_language_tag(language_code(l)), l) << language_code(l);
    }
}

TEST(LanguageDecision, SettingThenPreferencesThenEnglish) {
    using V = std::vector<std::string>;
    // A setting that parses wins over the preferences. One that is unknown or empty counts as no
    // setting at all, so the next two cases fall through to German.
    EXPECT_EQ(decide_language("nb", V{"de-DE"}), L::NorwegianBokmal);
    EXPECT_EQ(decide_language("xx", V{"de-DE"}), L::German);
    EXPECT_EQ(decide_language("", V{"de-DE"}), L::German);
    // Preferences are tried in order and those without a catalogue are passed over, so the third
    // one decides here. If none is left, the answer is English.
    EXPECT_EQ(decide_language(std::nullopt, V{"fil-PH", "yue-Hant-HK", "sv-SE"}), L::Swedish);
    EXPECT_EQ(decide_language(std::nullopt, V{"ar", "he"}), L::English);
    EXPECT_EQ(decide_language(std::nullopt, V{}), L::English);
}

TEST(Catalogue, EnglishIsCompleteAndEveryTextFits) {
    for (int i = 0; i < kMessageCount; ++i) {
        EXPECT_FALSE(kEnglish[i].empty()) << i;
        for (int l = 0; l < kLanguageCount; ++l) {
            std::string_view t = text(static_cast<Language>(l), static_cast<MessageId>(i));
            // This holds for messages without a translation as well: the lookup must always give
            // something to show.
            EXPECT_FALSE(t.empty());
            // The limit counts bytes, not characters. A Cyrillic letter takes two bytes in UTF-8,
            // so 128 of them would already be too many.
            EXPECT_LE(t.size(), 255u) << "language " << l << " message " << i;
        }
    }
    EXPECT_EQ(text(L::English, msg::kNameAlreadyExists), "“{name}” already exists.");
    EXPECT_EQ(text(L::English, msg::kShowInFileManager), "Show in File Manager");
    EXPECT_EQ(text(L::English, msg::kSameAsSystem), "Same as System");
}

// Every translated text keeps exactly the placeholders of its English one.
TEST(Catalogue, TranslationsKeepThePlaceholders) {
    // Collects the placeholders with their braces. A multiset ignores their order, which a
    // translation may change, but notices one that is missing or appears twice.
    auto markers = [](std::string_view t) {
        std::multiset<std::string> out;
        for (size_t at = t.find('{'); at != std::string_view::npos; at = t.find('{', at + 1)) {
            size_t end = t.find('}', at);
            // A brace that is never closed is not a placeholder and is passed over.
            if (end != std::string_view::npos) out.emplace(t.substr(at, end - at + 1));
        }
        return out;
    };
    // Starts at 1, so the first language is not compared.
    for (int l = 1; l < kLanguageCount; ++l)
        for (int i = 0; i < kMessageCount; ++i) {
            auto id = static_cast<MessageId>(i);
            auto lang = static_cast<Language>(l);
            // A message without a translation of its own has nothing to compare.
            if (!translated(lang, id)) continue;
            EXPECT_EQ(markers(text(lang, id)), markers(kEnglish[i])) << language_code(lang) << " " << i;
        }
}

// CLDR's categories for whole numbers, and the counted messages that take
// them: the singular where the language has one, the catalogue otherwise.
TEST(Plurals, CategoriesAndCountedTexts) {
    // The last digits decide in Russian: 21 is One, but 11 and 14 are Many, and 104 is Few. Polish
    // keeps One for the number 1 itself, so 21 is Many there, while 22 is Few. French and
    // Brazilian Portuguese count 0 as One, and Japanese, Korean and Chinese have a single form.
    const struct {
        L language;
        uint64_t n;
        Plural want;
    } categories[] = {
        {L::English, 1, Plural::One},       {L::English, 0, Plural::Other},   {L::English, 21, Plural::Other},
        {L::French, 0, Plural::One},        {L::French, 1, Plural::One},      {L::French, 2, Plural::Other},
        {L::PortugueseBrazil, 0, Plural::One}, {L::German, 1, Plural::One},   {L::Finnish, 2, Plural::Other},
        {L::Russian, 1, Plural::One},       {L::Russian, 21, Plural::One},    {L::Russian, 11, Plural::Many},
        {L::Russian, 2, Plural::Few},       {L::Russian, 14, Plural::Many},   {L::Russian, 104, Plural::Few},
        {L::Russian, 0, Plural::Many},      {L::Polish, 1, Plural::One},      {L::Polish, 21, Plural::Many},
        {L::Polish, 22, Plural::Few},       {L::Polish, 12, Plural::Many},    {L::Japanese, 1, Plural::Other},
        {L::Korean, 1, Plural::Other},      {L::ChineseSimplified, 1, Plural::Other},
    };
    for (const auto& c : categories)
        EXPECT_EQ(plural_category(c.language, c.n), c.want) << language_code(c.language) << " " << c.n;

    // A null text means that the language has no singular of its own, so the ordinary catalogue
    // text is expected, as for Japanese. French takes its singular for 0 too, which gives "0
    // élément exclu".
    const struct {
        L language;
        MessageId id;
        uint64_t n;
        const char* text;
    } texts[] = {
        {L::English, msg::kExtractNItems, 1, "Extract 1 Item…"},
        {L::English, msg::kExtractNItems, 2, "Extract 2 Items…"},
        {L::English, msg::kNItemsLeftOut, 1, "1 item left out"},
        {L::German, msg::kExtractNItems, 1, "1 Objekt entpacken\u00A0…"},
        {L::German, msg::kExtractNItems, 3, "3 Objekte entpacken\u00A0…"},
        {L::French, msg::kNItemsLeftOut, 0, "0 élément exclu"},
        {L::Russian, msg::kExtractNItems, 1, "Извлечь объекты (1)…"},
        {L::Japanese, msg::kExtractNItems, 1, nullptr},
    };
    for (const auto& t : texts) {
        // counted only chooses the form and leaves {n} in it; the number is put in afterwards by
        // fill. The same number must go to both, or the form would not match it.
        std::string got = fill(counted(t.language, t.id, t.n), "{n}", std::to_string(t.n));
        std::string want = t.text ? t.text : fill(text(t.language, t.id), "{n}", std::to_string(t.n));
        EXPECT_EQ(got, want) << language_code(t.language) << " " << int(t.id) << " " << t.n;
    }
}

// Every singular keeps the placeholders of the message it stands for.
TEST(Plurals, SingularsKeepThePlaceholders) {
    for (int li = 0; li < kLanguageCount; ++li)
        for (MessageId id = 0; id < kMessageCount; ++id) {
            L lang = static_cast<L>(li);
            std::string_view one = counted(lang, id, 1), other = text(lang, id);
            // Equal texts mean there is no separate singular, so there is nothing to check.
            if (one == other) continue;
            // Only the presence of each marker is compared: both forms have it or both lack it. A
            // singular without {n} would show no number when French uses it for 0.
            for (const char* m : {"{n}", "{size}", "{secs}", "{ok}"})
                EXPECT_EQ(one.find(m) == std::string_view::npos, other.find(m) == std::string_view::npos)
                    << language_code(lang) << " " << int(id) << " " << m;
        }
}

TEST(Placeholders, FillReplacesEveryMarkerWithoutRescanning) {
    EXPECT_EQ(fill(text(L::English, msg::kNItemsAreAlreadyIn), "{n}", "3"),
              "3 items are already in this folder of the archive. Replace them?");
    EXPECT_EQ(fill("{n} of {n}", "{n}", "7"), "7 of 7");
    // The inserted value looks like the marker itself and must stay as it is. Searching the result
    // again would never come to an end.
    EXPECT_EQ(fill("a {name} b", "{name}", "{name}"), "a {name} b");
    EXPECT_EQ(fill("none", "{n}", "1"), "none");
    // All markers are replaced in one pass over the original text. {ok} becomes "{n}" and stays
    // so, although the list also has a value for {n}. Replacing one marker after another would
    // turn it into 5.
    EXPECT_EQ(fill("{ok} of {n}: {name}", {{"{ok}", "{n}"}, {"{n}", "5"}, {"{name}", "{ok}"}}), "{n} of 5: {ok}");
    // Without its closing brace this is ordinary text and is left alone.
    EXPECT_EQ(fill("{n", {{"{n}", "1"}}), "{n");
}

TEST(ErrorText, EveryVariant) {
    struct Case {
        EngineError error;
        std::string want;
    };
    // Details go on a second line, but a missing part or an unsafe path is named within the
    // sentence. For a missing part only the file name is shown, and "/a/.." has none, so the whole
    // path appears. The byte 0xFF is not valid UTF-8 and is replaced by U+FFFD, which is EF BF BD
    // in UTF-8, so the text can be displayed.
    const Case cases[] = {
        {EngineError::password_required(), "A password is required."},
        {EngineError::wrong_password(), "The password is wrong."},
        {EngineError::unsupported("encrypted entries are not supported"),
         "Ombix cannot read this file or the method it was compressed with.\nencrypted entries are not supported"},
        {EngineError::corrupt("bad header"), "The archive is damaged or incomplete.\nbad header"},
        {EngineError::cancelled(), "Cancelled."},
        {EngineError::missing_volume("/Volumes/Disk/movie.part2.rar"),
         "A part of the archive is missing: movie.part2.rar"},
        {EngineError::missing_volume("/a/.."), "A part of the archive is missing: /a/.."},
        {EngineError::missing_volume("/a/bad\xff.r00"), "A part of the archive is missing: bad\xEF\xBF\xBD.r00"},
        {EngineError::unsafe_path("../etc/passwd"),
         "An item would have been written outside the destination folder, so it was stopped: ../etc/passwd"},
    };
    for (const Case& c : cases) EXPECT_EQ(error_text(c.error), c.want) << c.error.debug();
}

TEST(ErrorText, IoKindsAndDetails) {
    struct Case {
        EngineError error;
        std::string want;
    };
    // Several system errors share one sentence: ENOSPC and EDQUOT mean a full disk, while EROFS,
    // EACCES and EPERM mean no permission. EIO and a premature end of file fall back to the
    // general one. The second line is the path if the error has one, and otherwise the error's own
    // message.
    const Case cases[] = {
        {EngineError::io(IoError::from_errno(ENOENT), "/Users/x/a.zip"), "The file could not be found.\n/Users/x/a.zip"},
        {EngineError::io(IoError::from_errno(ENOSPC)), "The disk is full.\nNo space left on device (os error 28)"},
        {EngineError::io(IoError::from_errno(EDQUOT), "/q"), "The disk is full.\n/q"},
        {EngineError::io(IoError::from_errno(EROFS), "/ro/f"), "Ombix does not have permission to use this file.\n/ro/f"},
        {EngineError::io(IoError::from_errno(EACCES), "/p"), "Ombix does not have permission to use this file.\n/p"},
        {EngineError::io(IoError::from_errno(EPERM), "/p"), "Ombix does not have permission to use this file.\n/p"},
        {EngineError::io(IoError::from_errno(EIO), "/d"), "The file could not be read or written.\n/d"},
        {EngineError::io(IoError(IoKind::NotFound, "made here")), "The file could not be found.\nmade here"},
        {EngineError::io(IoError(IoKind::StorageFull, "no room")), "The disk is full.\nno room"},
        {EngineError::io(IoError::unexpected_eof()), "The file could not be read or written.\nfailed to fill whole buffer"},
    };
    // The debug form of the error is printed on failure, since several cases share the same first
    // sentence.
    for (const Case& c : cases) EXPECT_EQ(error_text(c.error), c.want) << c.error.debug();
}

}  // namespace
}  // namespace ombix::app::l10n
