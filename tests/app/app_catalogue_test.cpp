// The translated catalogue: every language complete, and each language's
// own typography (quotation marks, spacing before punctuation, full-width
// punctuation, ellipses) kept the way its reader expects, plus the names
// and technical words that must survive translation.
#include <gtest/gtest.h>

#include <map>
#include <set>

#include "app/core/l10n.hpp"
#include "app/core/l10n/catalogue.hpp"
#include "app/core/menu.hpp"
#include "engine/base/utf8.hpp"

namespace ombix::app::l10n {
namespace {

using L = Language;

std::u32string decode(std::string_view s) {
    std::u32string out;
    for (size_t i = 0; i < s.size();) {
        utf8::Decoded d = utf8::next(s, i);
        out.push_back(d.cp);
        i += d.len;
    }
    return out;
}

std::string encode(std::u32string_view s) {
    std::string out;
    for (char32_t c : s) utf8::append(out, c);
    return out;
}

constexpr char32_t kNbsp = U'\u00A0';
constexpr char32_t kNarrowNbsp = U'\u202F';

bool is_nbsp(char32_t c) { return c == kNbsp || c == kNarrowNbsp; }
bool is_space(char32_t c) { return c == U' ' || is_nbsp(c); }

// How a language quotes a name and punctuates.
struct Style {
    Language language;
    std::u32string open, close;  // around a quoted {name}
    enum Spacing {
        Plain,   // no space before : ; ? ! or an ellipsis
        German,  // a no-break space before an ellipsis, none before : ; ? !
        French,  // a no-break space before : ; ? ! % » and after «
        FullWidth,
    } spacing;
};

const Style kStyles[] = {
    {L::English, U"“", U"”", Style::Plain},
    {L::NorwegianBokmal, U"«", U"»", Style::Plain},
    {L::German, U"„", U"“", Style::German},
    {L::Spanish, U"«", U"»", Style::Plain},
    {L::French, U"«\u00A0", U"\u00A0»", Style::French},
    {L::Japanese, U"「", U"」", Style::FullWidth},
    {L::Russian, U"«", U"»", Style::Plain},
    {L::ChineseSimplified, U"“", U"”", Style::FullWidth},
    {L::Italian, U"«", U"»", Style::Plain},
    {L::PortugueseBrazil, U"“", U"”", Style::Plain},
    {L::Dutch, U"‘", U"’", Style::Plain},
    {L::Swedish, U"”", U"”", Style::Plain},
    {L::Danish, U"»", U"«", Style::Plain},
    {L::Finnish, U"”", U"”", Style::Plain},
    {L::Polish, U"„", U"”", Style::Plain},
    {L::Korean, U"‘", U"’", Style::Plain},
    {L::ChineseTraditional, U"「", U"」", Style::FullWidth},
};

std::string where(const Style& s, int id) {
    return std::string(language_code(s.language)) + " message " + std::to_string(id) + ": " +
           std::string(text(s.language, static_cast<MessageId>(id)));
}

TEST(Catalogue, EveryLanguageHasEveryMessage) {
    for (int l = 0; l < kLanguageCount; ++l) {
        std::vector<int> missing;
        for (int i = 0; i < kMessageCount; ++i)
            if (!translated(static_cast<L>(l), static_cast<MessageId>(i))) missing.push_back(i);
        EXPECT_TRUE(missing.empty()) << language_code(static_cast<L>(l)) << " lacks " << missing.size()
                                     << " messages, the first " << missing.front();
    }
}

TEST(Catalogue, TheSamplesOfTheLanguages) {
    EXPECT_EQ(text(L::NorwegianBokmal, msg::kNameAlreadyExists), "«{name}» finnes allerede.");
    EXPECT_EQ(text(L::German, msg::kNameAlreadyExists), "„{name}“ ist bereits vorhanden.");
    EXPECT_EQ(text(L::French, msg::kNameAlreadyExists), "«\u00A0{name}\u00A0» existe déjà.");
    EXPECT_EQ(text(L::Japanese, msg::kNameAlreadyExists), "「{name}」はすでに存在します。");
    EXPECT_EQ(text(L::Japanese, msg::kAboutOmbix0), "Ombixについて");
    EXPECT_EQ(text(L::Polish, msg::kAboutOmbix0), "Ombix – informacje");
}

// Characters that never belong in a shown text: straight quotes (each
// language has its own marks), "..." for the ellipsis character, "&"
// (a menu toolkit takes it for a mnemonic), controls and stray blanks.
TEST(Typography, NoStraightQuotesMnemonicsOrStrayBlanks) {
    for (const Style& s : kStyles)
        for (int i = 0; i < kMessageCount; ++i) {
            std::string_view t = text(s.language, static_cast<MessageId>(i));
            ASSERT_TRUE(utf8::valid(t)) << where(s, i);
            std::u32string u = decode(t);
            EXPECT_EQ(t.find_first_of("\"'&\\"), std::string_view::npos) << where(s, i);
            EXPECT_EQ(t.find("..."), std::string_view::npos) << where(s, i);
            EXPECT_EQ(t.find("  "), std::string_view::npos) << where(s, i);
            EXPECT_FALSE(is_space(u.front()) || is_space(u.back())) << where(s, i);
            for (char32_t c : u) { EXPECT_FALSE(c < 0x20 || (c >= 0x7F && c < 0xA0)) << where(s, i); }
        }
}

// A quoted name uses the language's own pair of marks, and no other
// quotation mark appears (’ is also the apostrophe, so it is always allowed).
TEST(Typography, QuotationMarksAreTheLanguagesOwn) {
    const std::u32string kMarks = U"«»„“”‘‚’‹›「」『』";
    for (const Style& s : kStyles)
        for (int i = 0; i < kMessageCount; ++i) {
            auto id = static_cast<MessageId>(i);
            std::u32string u = decode(text(s.language, id));
            if (kEnglish[i].find("“{name}”") != std::string_view::npos) {
                EXPECT_NE(u.find(s.open + U"{name}" + s.close), std::u32string::npos) << where(s, i);
            }
            if (kEnglish[i].find("“/”") != std::string_view::npos) {
                EXPECT_NE(u.find(s.open + U"/" + s.close), std::u32string::npos) << where(s, i);
            }
            for (char32_t c : u)
                if (kMarks.find(c) != std::u32string::npos && c != U'’') {
                    EXPECT_TRUE(s.open.find(c) != std::u32string::npos || s.close.find(c) != std::u32string::npos)
                        << encode(std::u32string(1, c)) << " in " << where(s, i);
                }
        }
}

// A text ends the way its English one does: a sentence with a full stop,
// a question with a question mark, a label with a colon, a command that
// asks for more with an ellipsis. Full-width languages use their own marks.
TEST(Typography, EndingsFollowTheEnglish) {
    const std::map<char32_t, char32_t> kFullWidth = {{U'.', U'。'}, {U'?', U'？'}, {U':', U'：'}, {U'…', U'…'}};
    for (const Style& s : kStyles)
        for (int i = 0; i < kMessageCount; ++i) {
            std::u32string en = decode(kEnglish[i]);
            auto want = kFullWidth.find(en.back());
            if (want == kFullWidth.end()) continue;
            std::u32string u = decode(text(s.language, static_cast<MessageId>(i)));
            char32_t end = s.spacing == Style::FullWidth ? want->second : want->first;
            EXPECT_EQ(u.back(), end) << where(s, i);
        }
}

TEST(Typography, SpacingAroundPunctuation) {
    for (const Style& s : kStyles)
        for (int i = 0; i < kMessageCount; ++i) {
            std::u32string u = decode(text(s.language, static_cast<MessageId>(i)));
            for (size_t k = 0; k < u.size(); ++k) {
                char32_t c = u[k];
                char32_t before = k > 0 ? u[k - 1] : 0;
                char32_t after = k + 1 < u.size() ? u[k + 1] : 0;
                switch (s.spacing) {
                case Style::Plain:
                    if (std::u32string_view(U":;?!…").find(c) != std::u32string_view::npos) {
                        EXPECT_FALSE(is_space(before)) << where(s, i);
                    }
                    break;
                case Style::German:
                    if (std::u32string_view(U":;?!").find(c) != std::u32string_view::npos) {
                        EXPECT_FALSE(is_space(before)) << where(s, i);
                    }
                    if (c == U'…') { EXPECT_EQ(before, kNbsp) << where(s, i); }
                    break;
                case Style::French:
                    if (std::u32string_view(U":;?!%»").find(c) != std::u32string_view::npos) {
                        EXPECT_TRUE(is_nbsp(before)) << where(s, i);
                    }
                    if (c == U'«') { EXPECT_TRUE(is_nbsp(after)) << where(s, i); }
                    if (c == U'…') { EXPECT_FALSE(is_space(before)) << where(s, i); }
                    break;
                case Style::FullWidth:
                    // ASCII punctuation has no place between CJK characters;
                    // a full stop only inside "4.7 GB", ".DS_Store" or "._".
                    EXPECT_EQ(std::u32string_view(U",;:?!()").find(c), std::u32string_view::npos) << where(s, i);
                    if (c == U'.') { EXPECT_TRUE(after != 0 && after < 0x80 && after != U' ') << where(s, i); }
                    if (std::u32string_view(U"。、，：？！（）").find(c) != std::u32string_view::npos) {
                        EXPECT_FALSE(is_space(before) || is_space(after)) << where(s, i);
                    }
                    break;
                }
            }
            if (s.language == L::Spanish && u.find(U'?') != std::u32string::npos) {
                EXPECT_NE(u.find(U'¿'), std::u32string::npos) << where(s, i);
            }
        }
}

// The product's name, the names of formats, files and libraries and the
// Linux wording of the texts that once named macOS survive translation.
TEST(Catalogue, NamesAndTechnicalWordsSurvive) {
    const std::map<int, std::vector<std::string_view>> kKept = {
        {msg::kLeaveOutFinderFilesDS, {"Finder", ".DS_Store"}},
        {msg::kShowHiddenFilesAndMACOSX, {"__MACOSX"}},
        {msg::kRestoreMacFileAttributesFrom, {"Mac", "__MACOSX", "._"}},
        {msg::kAPasswordNeedsTheZIP, {"ZIP"}},
        {msg::kOldZIPFileNames, {"ZIP"}},
        {msg::k700MBCD, {"700", "CD"}},
        {msg::k47GBDVD, {"4", "7", "DVD"}},
        {msg::k4GB1ByteFAT32, {"4", "− 1", "FAT32"}},
        {msg::kCP437DOSUS, {"CP437", "DOS"}},
        {msg::kCP850DOSWesternEurope, {"CP850", "DOS"}},
        {msg::kCP865DOSNordic, {"CP865", "DOS"}},
        {msg::kCopyright2026TheOmbixDevelopers, {"©", "2026", "Ombix"}},
        {msg::kRARArchivesAreReadWith, {"RAR", "Ombix"}},
        {msg::kAFastLightweightArchiveManager, {"Linux"}},
    };
    const int kLinuxWording[] = {msg::kAFastLightweightArchiveManager, msg::kShowInFileManager, msg::kSameAsSystem};
    for (const Style& s : kStyles)
        for (int i = 0; i < kMessageCount; ++i) {
            std::string_view t = text(s.language, static_cast<MessageId>(i));
            auto count = [](std::string_view hay, std::string_view needle) {
                int n = 0;
                for (size_t at = hay.find(needle); at != std::string_view::npos; at = hay.find(needle, at + 1)) ++n;
                return n;
            };
            EXPECT_EQ(count(t, "Ombix"), count(kEnglish[i], "Ombix")) << where(s, i);
            if (auto kept = kKept.find(i); kept != kKept.end())
                for (std::string_view word : kept->second) { EXPECT_NE(t.find(word), std::string_view::npos) << where(s, i); }
            for (int linux_text : kLinuxWording)
                if (i == linux_text)
                    for (std::string_view mac : {"macOS", "Mac", "Finder", "Apple"}) {
                        EXPECT_EQ(t.find(mac), std::string_view::npos) << where(s, i);
                    }
        }
}

// Items shown side by side (one menu, one popup, one alert's buttons) must
// read differently, or the user cannot tell them apart.
TEST(Catalogue, ChoicesShownTogetherDiffer) {
    std::vector<std::vector<MessageId>> groups;
    std::vector<std::vector<MessageId>> stack;
    for (const menu::Item& it : menu::bar()) {
        switch (it.kind) {
        case menu::Item::Kind::Submenu:
            if (!stack.empty()) stack.back().push_back(it.title);
            stack.emplace_back();
            break;
        case menu::Item::Kind::EndSubmenu:
            groups.push_back(std::move(stack.back()));
            stack.pop_back();
            break;
        case menu::Item::Kind::Action: stack.back().push_back(it.title); break;
        case menu::Item::Kind::Separator: break;
        }
    }
    using namespace msg;
    groups.push_back({kFast, kNormal, kBest});
    groups.push_back({kYes, kNo});
    groups.push_back({kReplace, kSkip, kKeepBoth});
    groups.push_back({kNewFolderForSeveralItems, kAlwaysIntoANewFolder, kNeverIntoANewFolder});
    groups.push_back({kTheLastFolderUsed, kTheArchiveSFolder, kAFixedFolder});
    groups.push_back({kShowInFileManager, kCloseTheArchiveWindow});
    groups.push_back({kAutomatic, kCP437DOSUS, kCP850DOSWesternEurope, kCP865DOSNordic});
    groups.push_back({kDonTSplit, k700MBCD, k47GBDVD, k4GB1ByteFAT32, kOtherSize});
    groups.push_back({kRestartNow, kLater});
    groups.push_back({kName38, kSize39, kPacked40, kKind, kModified42});
    groups.push_back({kChangelog130, kThirdPartyLicences139, kSupportOmbixWithADonation});
    for (const Style& s : kStyles)
        for (const auto& g : groups) {
            std::set<std::string_view> seen;
            for (MessageId id : g) { EXPECT_TRUE(seen.insert(text(s.language, id)).second) << where(s, id); }
        }
}

}  // namespace
}  // namespace ombix::app::l10n
