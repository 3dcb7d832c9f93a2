// The Settings window's logic: what each control shows for stored values
// (hand-written ones included), what a change writes, the starts-in popup
// with its folder panel, the language change and the restart command.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include "app/core/prefs.hpp"
#include "app/core/settings_form.hpp"
#include "support/test_util.hpp"

namespace ombix::app::settings {
namespace {

namespace key = prefs::key;

class Settings : public ::testing::Test {
protected:
    void SetUp() override { prefs::install_store(std::make_shared<prefs::MemoryStore>()); }
};

TEST_F(Settings, AFreshUserSeesTheDefaults) {
    Shown s = read();
    EXPECT_EQ(s.language, 0u);
    EXPECT_EQ(s.extract_here, 0u);
    EXPECT_EQ(s.destination, 0u);
    EXPECT_TRUE(s.reveal_after_extract);
    EXPECT_FALSE(s.close_after_extract);
    EXPECT_TRUE(s.reveal_after_create);
    EXPECT_EQ(s.format, 0u);
    EXPECT_EQ(s.compression, 1u);
    EXPECT_TRUE(s.skip_clutter);
    EXPECT_EQ(s.zip_names, 0u);
    EXPECT_FALSE(s.show_hidden);
    EXPECT_TRUE(s.merge_apple_double);
    EXPECT_EQ(s.fixed_folder, "");
}

TEST_F(Settings, StoredValuesPickTheNearestItem) {
    struct Case {
        const char* key;
        const char* stored;
        size_t Shown::*field;
        size_t want;
    };
    const Case cases[] = {
        {key::kExtractHereFolder, "9", &Shown::extract_here, 2},
        {key::kExtractHereFolder, "-1", &Shown::extract_here, 0},
        {key::kExtractDestination, "1", &Shown::destination, 1},
        {key::kCreateLevel, "0", &Shown::compression, 1},
        {key::kCreateLevel, "1", &Shown::compression, 0},
        {key::kCreateLevel, "7", &Shown::compression, 2},
        {key::kCreateFormat, "tar.zst", &Shown::format, 3},
        {key::kCreateFormat, "TAR.ZST", &Shown::format, 0},  // a title, not a stored value
        {key::kZipNameEncoding, "cp865", &Shown::zip_names, 3},
        {key::kZipNameEncoding, "windows-1252", &Shown::zip_names, 4},
        {key::kZipNameEncoding, "CP437", &Shown::zip_names, 0},
        {key::kLanguage, "pt-BR", &Shown::language, 10},
        {key::kLanguage, "zh-Hant", &Shown::language, 17},
        {key::kLanguage, "de-DE", &Shown::language, 0},  // region-qualified: not one of ours exactly
        {key::kLanguage, "", &Shown::language, 0},
    };
    for (const Case& c : cases) {
        SetUp();
        prefs::set_string(c.key, c.stored);
        EXPECT_EQ(read().*c.field, c.want) << c.key << "=" << c.stored;
    }
}

TEST_F(Settings, EveryControlWritesItsKey) {
    save(Control::ExtractHere, 2);
    save(Control::RevealAfterExtract, 0);
    save(Control::CloseAfterExtract, 1);
    save(Control::RevealAfterCreate, 0);
    save(Control::SkipClutter, 0);
    save(Control::ShowHidden, 1);
    save(Control::MergeAppleDouble, 0);
    save(Control::Format, 4);
    save(Control::Compression, 2);
    save(Control::ZipNames, 7);  // past the end counts as the last
    EXPECT_EQ(prefs::integer(key::kExtractHereFolder), 2);
    EXPECT_EQ(prefs::string(key::kRevealAfterExtract), "false");  // stored, not removed
    EXPECT_TRUE(prefs::bool_or(key::kCloseAfterExtract, false));
    EXPECT_FALSE(prefs::bool_or(key::kRevealAfterCreate, true));
    EXPECT_FALSE(prefs::bool_or(key::kSkipClutter, true));
    EXPECT_TRUE(prefs::bool_or(key::kShowHidden, false));
    EXPECT_FALSE(prefs::bool_or(key::kMergeAppleDouble, true));
    EXPECT_EQ(prefs::string(key::kCreateFormat), "tar.bz2");
    EXPECT_EQ(prefs::integer(key::kCreateLevel), 3);
    EXPECT_EQ(prefs::string(key::kZipNameEncoding), "windows-1252");
    save(Control::ZipNames, 0);
    EXPECT_EQ(prefs::string(key::kZipNameEncoding), "auto");

    Shown s = read();  // what the window shows when it comes back
    EXPECT_EQ(s.extract_here, 2u);
    EXPECT_EQ(s.format, 4u);
    EXPECT_EQ(s.compression, 2u);
    EXPECT_TRUE(s.show_hidden);

    for (Control c : {Control::ZipNames, Control::ShowHidden, Control::MergeAppleDouble}) EXPECT_TRUE(relists(c));
    for (Control c : {Control::ExtractHere, Control::Format, Control::SkipClutter}) EXPECT_FALSE(relists(c));
}

TEST_F(Settings, FixedFolderChoiceAndCancel) {
    // Fixed folder stored as the destination but no folder: label hidden.
    prefs::set_integer(key::kExtractDestination, 2);
    EXPECT_EQ(read().destination, 2u);
    EXPECT_EQ(read().fixed_folder, "");

    // Cancelled with no folder stored: back to what was stored before.
    prefs::set_integer(key::kExtractDestination, 1);
    DestinationOutcome o = destination_changed(2, std::nullopt);
    EXPECT_FALSE(o.written);
    EXPECT_EQ(o.select, 1u);
    prefs::set_integer(key::kExtractDestination, 0);
    EXPECT_EQ(destination_changed(2, std::nullopt).select, 0u);
    EXPECT_EQ(prefs::integer(key::kExtractDestination), 0);

    // A folder chosen: stored and shown.
    o = destination_changed(2, std::string("/srv/unpacked"));
    EXPECT_TRUE(o.written);
    EXPECT_EQ(o.select, 2u);
    EXPECT_EQ(read().fixed_folder, "/srv/unpacked");

    // The archive's folder hides the label but keeps the folder; choosing
    // the fixed folder again and cancelling shows the old one.
    destination_changed(1, std::nullopt);
    EXPECT_EQ(read().fixed_folder, "");
    EXPECT_EQ(prefs::string(key::kFixedExtractFolder), "/srv/unpacked");
    o = destination_changed(2, std::nullopt);
    EXPECT_TRUE(o.written);
    EXPECT_EQ(read().fixed_folder, "/srv/unpacked");
}

TEST_F(Settings, LanguageChangeOnlyWhenItChanges) {
    EXPECT_EQ(language_code_at(0), std::nullopt);
    EXPECT_EQ(language_code_at(3), "de");
    EXPECT_EQ(language_code_at(18), std::nullopt);
    EXPECT_EQ(language_change(std::nullopt, std::nullopt), LanguageChange::Nothing);
    EXPECT_EQ(language_change(std::string(""), std::nullopt), LanguageChange::Nothing);
    EXPECT_EQ(language_change(std::string("de"), "de"), LanguageChange::Nothing);
    EXPECT_EQ(language_change(std::string("de"), "ja"), LanguageChange::Store);
    EXPECT_EQ(language_change(std::string("de"), std::nullopt), LanguageChange::Remove);

    EXPECT_FALSE(apply_language(std::nullopt));
    EXPECT_TRUE(apply_language("ja"));
    EXPECT_EQ(prefs::string(key::kLanguage), "ja");
    EXPECT_FALSE(apply_language("ja"));
    EXPECT_TRUE(apply_language(std::nullopt));
    EXPECT_EQ(prefs::string(key::kLanguage), std::nullopt);
}

TEST(Restart, ValuesArePositionalNeverScript) {
    auto cmd = restart_command(4242, "/opt/my ombix/bin/ombix", {"a.zip", "$(touch /tmp/x); b.zip"});
    ASSERT_EQ(cmd.size(), 8u);
    EXPECT_EQ(cmd[0], "/bin/sh");
    EXPECT_EQ(cmd[1], "-c");
    EXPECT_EQ(cmd[2].find("ombix"), std::string::npos);  // the script names nothing of ours
    EXPECT_EQ(cmd[3], "ombix-restart");
    EXPECT_EQ(cmd[4], "4242");
    EXPECT_EQ(cmd[5], "/opt/my ombix/bin/ombix");
    EXPECT_EQ(cmd[7], "$(touch /tmp/x); b.zip");
}

pid_t spawn(const std::vector<std::string>& argv) {
    std::vector<char*> v;
    for (const std::string& a : argv) v.push_back(const_cast<char*>(a.c_str()));
    v.push_back(nullptr);
    pid_t pid = 0;
    EXPECT_EQ(posix_spawn(&pid, v[0], nullptr, nullptr, v.data(), environ), 0);
    return pid;
}

// The restart waits for a process that has ended, then runs the program
// with its arguments exactly as given: nothing in them is run as a command.
TEST(Restart, RunsTheProgramWithItsArgumentsVerbatim) {
    test::TempDir dir;
    pid_t gone = spawn({"/bin/true"});
    int status = 0;
    ASSERT_EQ(waitpid(gone, &status, 0), gone);
    std::string spaced = (dir / "a b").string();
    std::string tricky = (dir / "$(touch injected)").string();
    pid_t sh = spawn(restart_command(gone, "/usr/bin/touch", {spaced, tricky}));
    ASSERT_EQ(waitpid(sh, &status, 0), sh);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    EXPECT_TRUE(std::filesystem::exists(spaced));
    EXPECT_TRUE(std::filesystem::exists(tricky));
    EXPECT_FALSE(std::filesystem::exists("injected"));
    EXPECT_FALSE(std::filesystem::exists(dir / "injected"));
}

}  // namespace
}  // namespace ombix::app::settings
