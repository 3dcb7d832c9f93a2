// Theme icons drawn at a size the theme lacks are kept in the user's cache
// folder: the first request draws and stores the picture, a later one reads
// the same picture back from there, other sizes get files of their own, and
// an icon the theme does not have stores nothing.
#include <gtest/gtest.h>

#include <QIcon>
#include <QImage>
#include <algorithm>
#include <cstdlib>

#include "app/qt/icon_cache.hpp"
#include "support/test_util.hpp"
#include "widget_support.hpp"

namespace ombix::test {
namespace {

std::vector<std::string> cached(const fs::path& dir) {
    std::vector<std::string> out;
    if (fs::exists(dir))
        for (auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
}

TEST(IconCache, DrawnOnceThenReadBack) {
    TempDir cache;
    setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
    qt();
    QIcon::setThemeSearchPaths(QIcon::themeSearchPaths() << "/usr/share/icons");
    QIcon::setThemeName("Adwaita");
    if (!QIcon::hasThemeIcon("package-x-generic")) GTEST_SKIP() << "no Adwaita icon theme (scripts/setup installs it)";
    const fs::path dir = cache / "ombix" / "icons";

    QPixmap drawn = app::ui::cached_theme_pixmap("package-x-generic", 128);
    ASSERT_FALSE(drawn.isNull());
    EXPECT_EQ(drawn.size(), QSize(128, 128));
    auto files = cached(dir);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_TRUE(files[0].starts_with("Adwaita-")) << files[0];
    EXPECT_TRUE(files[0].ends_with("-package-x-generic-128@1.png")) << files[0];

    QPixmap again = app::ui::cached_theme_pixmap("package-x-generic", 128);
    EXPECT_EQ(again.toImage().convertToFormat(QImage::Format_ARGB32),
              drawn.toImage().convertToFormat(QImage::Format_ARGB32));
    EXPECT_EQ(cached(dir), files);

    EXPECT_EQ(app::ui::cached_theme_pixmap("package-x-generic", 64).size(), QSize(64, 64));
    EXPECT_EQ(cached(dir).size(), 2u);
    EXPECT_TRUE(app::ui::cached_theme_pixmap("no-such-icon-anywhere", 128).isNull());
    EXPECT_EQ(cached(dir).size(), 2u);
}

}  // namespace
}  // namespace ombix::test
