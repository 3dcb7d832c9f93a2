// The user-interface language of the real program: chosen by the
// OmbixLanguage setting, else by the system's preferred languages
// (LANGUAGE, then LANG), shown in the menus, the launch window and the
// Settings, About and change-log windows.
#include <gtest/gtest.h>

#include "app/core/l10n.hpp"
#include "app/core/menu.hpp"
#include "support/png.hpp"
#include "support/test_util.hpp"

namespace ombix::test {
namespace {

namespace l10n = app::l10n;
namespace menu = app::menu;

// Runs ombix with its own settings folder (holding `setting` as
// OmbixLanguage when given) and the locale variables in `env`, on `args`.
CommandResult run_app(const std::string& env, const std::optional<std::string>& setting = std::nullopt,
                      const std::string& args = {}) {
    TempDir home;
    if (setting) write_file(home / "config" / "Ombix" / "Ombix.ini", "[General]\nOmbixLanguage=" + *setting + "\n");
    std::string cmd = "env -u DISPLAY -u WAYLAND_DISPLAY -u LANGUAGE -u LC_ALL -u LC_MESSAGES QT_QPA_PLATFORM=offscreen "
                      "LANG=C.UTF-8 XDG_CONFIG_HOME=" + sh_quote((home / "config").string()) +
                      " TMPDIR=" + sh_quote(home.path().string()) + " " + env + " timeout 20 " +
                      sh_quote(ombix::test::app_bin().string()) + " " + args + " 2>&1 >/dev/null";
    return run(cmd);
}

// The menu dump a language must produce, line by line.
std::vector<std::string> expected_dump(l10n::Language l) {
    std::vector<std::string> out;
    int depth = 0;
    for (const menu::Item& it : menu::bar()) {
        switch (it.kind) {
        case menu::Item::Kind::Separator: break;
        case menu::Item::Kind::EndSubmenu: --depth; break;
        case menu::Item::Kind::Submenu:
        case menu::Item::Kind::Action: {
            std::string title = it.title == l10n::msg::kOmbix ? "Ombix" : std::string(l10n::text(l, it.title));
            out.push_back(std::string(2 * depth, ' ') + title + "  " + menu::shortcut_text(it.key, it.mods));
            if (it.kind == menu::Item::Kind::Submenu) ++depth;
            break;
        }
        }
    }
    return out;
}

TEST(LanguageRun, MenuDumpsInTheChosenLanguage) {
    using L = l10n::Language;
    struct Case {
        const char* env;
        std::optional<std::string> setting;
        L want;
    };
    const Case cases[] = {
        {"LANGUAGE=de", std::nullopt, L::German},
        {"LANG=ja_JP.UTF-8", std::nullopt, L::Japanese},
        {"LANGUAGE=fil:sv:de", std::nullopt, L::Swedish},
        {"LANGUAGE=de", "ru", L::Russian},          // the setting wins
        {"LANGUAGE=ja:de", "xx", L::Japanese},      // a setting naming none is ignored
        {"LANGUAGE=ar", std::nullopt, L::English},  // none of ours
    };
    for (const Case& c : cases) {
        CommandResult r = run_app(std::string(c.env) + " OMBIX_DUMP_MENU=1", c.setting);
        ASSERT_EQ(r.status, 0) << c.env << "\n" << r.output;
        EXPECT_EQ(lines_of(r.output), expected_dump(c.want)) << c.env << " " << c.setting.value_or("");
    }
}

TEST(LanguageRun, LaunchScreenshotsInGermanAndJapanese) {
    for (const char* lang : {"de", "ja"}) {
        TempDir dir;
        fs::path png = dir / "launch.png";
        CommandResult r = run_app(std::string("LANGUAGE=") + lang + " OMBIX_METRICS=1 OMBIX_SCREENSHOT=" +
                                  sh_quote(png.string()));
        ASSERT_EQ(r.status, 0) << lang << "\n" << r.output;
        auto bytes = read_file(png);
        ASSERT_GT(bytes.size(), 1000u) << lang;
        EXPECT_EQ(std::string(bytes.begin() + 1, bytes.begin() + 4), "PNG") << lang;
    }
}

TEST(LanguageRun, SettingsAboutAndChangelogScreenshots) {
    for (const char* lang : {"en", "de"})
        for (const char* window : {"SETTINGS", "ABOUT", "TEXT"}) {
            TempDir dir;
            fs::path png = dir / "window.png";
            CommandResult r = run_app(std::string("LANGUAGE=") + lang + " OMBIX_SCREENSHOT_" + window + "=" +
                                      sh_quote(png.string()));
            ASSERT_EQ(r.status, 0) << lang << " " << window << "\n" << r.output;
            EXPECT_EQ(r.output, "") << lang << " " << window;
            auto bytes = read_file(png);
            ASSERT_GT(bytes.size(), 1000u) << lang << " " << window;
            EXPECT_EQ(std::string(bytes.begin() + 1, bytes.begin() + 4), "PNG");
        }
}

// The language chosen in the application, apart from the system's, shows
// the archive window as that system language does: its kinds ("Ordner",
// "Markdown-Dokument"), sizes ("1,5 MB", "Null KB") and dates included.
TEST(LanguageRun, ChosenLanguageDrawsTheWindowAsTheSystemLanguageDoes) {
    OMBIX_REQUIRE_TOOL("zip");
    TempDir dir;
    fs::create_directories(dir / "src" / "docs");
    write_file(dir / "src" / "docs" / "guide.md", std::string("# Guide\n"));
    write_file(dir / "src" / "README.md", std::string("# Readme\n"));
    write_file(dir / "src" / "notes.txt", std::string("notes\n"));
    write_file(dir / "src" / "empty.txt", std::string());
    write_file(dir / "src" / "big.bin", std::string(1'500'000, 'x'));
    run("cd " + sh_quote((dir / "src").string()) + " && zip -qr ../sample.zip .");
    const std::string archive = sh_quote((dir / "sample.zip").string());
    auto draw = [&](const std::string& name, const std::string& env, const std::optional<std::string>& setting) {
        fs::path png = dir / (name + ".png");
        CommandResult r = run_app(env + " OMBIX_SCREENSHOT_OPEN=" + sh_quote(png.string()), setting, archive);
        EXPECT_EQ(r.status, 0) << name << "\n" << r.output;
        return read_png(png);
    };
    auto system_de = draw("system-de", "LANG=de_DE.UTF-8", std::nullopt);
    auto chosen_de = draw("chosen-de", "LANG=en_US.UTF-8", "de");
    auto system_en = draw("system-en", "LANG=en_US.UTF-8", std::nullopt);
    ASSERT_TRUE(system_de && chosen_de && system_en);
    EXPECT_TRUE(chosen_de->width == system_de->width && chosen_de->height == system_de->height &&
                chosen_de->pixels == system_de->pixels)
        << "the window in the chosen German differs from the system's German";
    EXPECT_FALSE(system_en->pixels == system_de->pixels);
}

}  // namespace
}  // namespace ombix::test
