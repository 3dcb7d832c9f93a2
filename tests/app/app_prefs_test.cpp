// The settings store: absent versus stored values, the legacy name
// encoding rule and the create-format table.
#include <gtest/gtest.h>

#include "app/core/prefs.hpp"

namespace ombix::app::prefs {
namespace {

// Checks the stored settings through an in-memory store, and the code page, format and level
// choices through plain arguments. The fixture installs a new store before each of its tests, so a
// value written by one cannot reach the next. The later tests pass their inputs directly and need
// no store.
class Prefs : public ::testing::Test {
protected:
    void SetUp() override { install_store(std::make_shared<MemoryStore>()); }
};

TEST_F(Prefs, AbsentIsDistinctFromStoredFalse) {
    // This key's default is true, so a stored false read as absent would show up as true.
    EXPECT_TRUE(bool_or(key::kRevealAfterExtract, kDefaultRevealAfterExtract));
    set_bool(key::kRevealAfterExtract, false);
    EXPECT_FALSE(bool_or(key::kRevealAfterExtract, kDefaultRevealAfterExtract));
    EXPECT_TRUE(string(key::kRevealAfterExtract).has_value());
    remove(key::kRevealAfterExtract);
    EXPECT_TRUE(bool_or(key::kRevealAfterExtract, kDefaultRevealAfterExtract));
    EXPECT_FALSE(bool_or(key::kShowHidden, kDefaultShowHidden));
    set_bool(key::kShowHidden, true);
    EXPECT_TRUE(bool_or(key::kShowHidden, kDefaultShowHidden));
}

TEST_F(Prefs, IntegersReadZeroWhenAbsentOrNotANumber) {
    EXPECT_EQ(integer(key::kExtractHereFolder), 0);
    set_integer(key::kExtractHereFolder, 2);
    EXPECT_EQ(integer(key::kExtractHereFolder), 2);
    // Text that is no number replaces the 2 and reads as 0, just as an absent key does.
    set_string(key::kExtractHereFolder, "two");
    EXPECT_EQ(integer(key::kExtractHereFolder), 0);
    set_create_level(3);
    EXPECT_EQ(integer(key::kCreateLevel), 3);
}

TEST(CodePage, SettingWinsOnlyWhenExact) {
    using V = std::vector<std::string>;
    EXPECT_EQ(code_page_choice("cp865", V{"en-US"}), CodePage::Cp865);
    EXPECT_EQ(code_page_choice("windows-1252", V{}), CodePage::Windows1252);
    // The upper-case spelling does not count as a setting, so "de" decides and gives Cp850 instead
    // of Cp437.
    EXPECT_EQ(code_page_choice("CP437", V{"de"}), CodePage::Cp850);
    EXPECT_EQ(code_page_choice("auto", V{"nb-NO"}), CodePage::Cp865);
    struct Case {
        const char* first;
        CodePage want;
    };
    // "fil" must not be taken for "fi" by its first two letters: they expect different pages.
    const Case cases[] = {{"nb-NO", CodePage::Cp865}, {"da", CodePage::Cp865}, {"sv-SE", CodePage::Cp850},
                          {"fi", CodePage::Cp850},    {"en-US", CodePage::Cp437}, {"ja", CodePage::Cp437},
                          {"zh-Hans", CodePage::Cp437}, {"fil", CodePage::Cp437}};
    for (const Case& c : cases) EXPECT_EQ(code_page_choice(std::nullopt, V{c.first}), c.want) << c.first;
    EXPECT_EQ(code_page_choice(std::nullopt, V{}), CodePage::Cp437);
}

TEST(CreateChoices, StoredValuesAndLevels) {
    EXPECT_EQ(create_format_position(std::nullopt), 0u);
    EXPECT_EQ(create_format_position("tar.zst"), 3u);
    EXPECT_EQ(create_format_position("TAR.ZST"), 0u);  // a popup title is no stored value
    EXPECT_EQ(kCreateFormats[4].format, ArchiveFormat::TarBz2);
    // A level is not its own position: 0 maps to 1, while 1 and -4 both map to 0.
    EXPECT_EQ(create_level_position(0), 1u);
    EXPECT_EQ(create_level_position(1), 0u);
    EXPECT_EQ(create_level_position(7), 2u);
    EXPECT_EQ(create_level_position(-4), 0u);
}

}  // namespace
}  // namespace ombix::app::prefs
