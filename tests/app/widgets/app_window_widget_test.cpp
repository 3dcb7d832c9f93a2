// The archive window driven like a user would, under the offscreen
// platform: header clicks sort, the search field finds items anywhere in
// the archive, Return and Backspace move between folders, a disabled
// action's shortcut does nothing, and a dragged column edge keeps the
// columns' total width.
#include <gtest/gtest.h>

#include <QApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QTableView>
#include <QTest>

#include "app/qt/application.hpp"
#include "app/qt/archive_window.hpp"
#include "support/test_util.hpp"
#include "widget_support.hpp"

namespace ombix::test {
namespace {

using app::ui::App;
using app::ui::ArchiveWindow;

struct Archive {
    TempDir dir;
    fs::path zip;
    Archive() {
        fs::create_directories(dir / "in" / "docs" / "sub");
        write_file(dir / "in" / "docs" / "readme.txt", std::string("hello\n"));
        write_file(dir / "in" / "docs" / "sub" / "deep.md", std::string("# deep\n"));
        write_file(dir / "in" / "README", std::string(100, 'r'));
        write_file(dir / "in" / "big.bin", std::string(5000, 'b'));
        write_file(dir / "in" / "file2.txt", std::string(10, 'x'));
        write_file(dir / "in" / "file10.txt", std::string(20, 'x'));
        zip = dir / "a.zip";
        run("cd " + sh_quote((dir / "in").string()) + " && zip -qr " + sh_quote(zip.string()) +
            " docs README big.bin file2.txt file10.txt");
    }
};

std::vector<std::string> column(QTableView* t, int c = 0) {
    std::vector<std::string> out;
    for (int r = 0; r < t->model()->rowCount(); ++r)
        out.push_back(t->model()->index(r, c).data().toString().toStdString());
    return out;
}

ArchiveWindow* open_window(const fs::path& zip) {
    qt();
    App::get().open_archive(zip.string());
    ArchiveWindow* w = nullptr;
    for (ArchiveWindow* each : App::get().windows())
        if (each->archive_path() == fs::canonical(zip).string()) w = each;
    EXPECT_TRUE(w);
    if (!w) return nullptr;
    QApplication::setActiveWindow(w);
    EXPECT_TRUE(wait_for([&] { return w->listing() && w->listing()->complete; }, 20000));
    return w;
}

TEST(WindowWidgets, HeaderSearchKeysAndShortcuts) {
    OMBIX_REQUIRE_TOOL("zip");
    Archive a;
    ArchiveWindow* w = open_window(a.zip);
    ASSERT_TRUE(w);
    auto* table = w->findChild<QTableView*>("OmbixFileList");
    ASSERT_TRUE(table);
    EXPECT_EQ(column(table), (std::vector<std::string>{"docs", "big.bin", "file2.txt", "file10.txt", "README"}));

    // The first click on Size sorts the largest first; folders stay first.
    QHeaderView* h = table->horizontalHeader();
    QTest::mouseClick(h->viewport(), Qt::LeftButton, {}, QPoint(h->sectionViewportPosition(1) + 10, 5));
    EXPECT_EQ(column(table), (std::vector<std::string>{"docs", "big.bin", "README", "file10.txt", "file2.txt"}));
    QTest::mouseClick(h->viewport(), Qt::LeftButton, {}, QPoint(h->sectionViewportPosition(0) + 10, 5));
    EXPECT_EQ(column(table).front(), "docs");

    // Typing searches the whole archive by item name.
    auto* field = w->findChild<QLineEdit*>("OmbixSearchField");
    ASSERT_TRUE(field);
    QTest::keyClicks(field, "read");
    ASSERT_TRUE(wait_for([&] { return w->searching() && table->model()->rowCount() == 2; }));
    EXPECT_EQ(column(table), (std::vector<std::string>{"README", "docs/readme.txt"}));
    field->clear();
    ASSERT_TRUE(wait_for([&] { return !w->searching(); }));
    EXPECT_EQ(table->model()->rowCount(), 5);

    // Return opens the selected folder, Backspace goes back up.
    table->setFocus();
    table->selectRow(0);
    QTest::keyClick(table, Qt::Key_Return);
    EXPECT_NE(w->folder(), 0u);
    EXPECT_EQ(column(table), (std::vector<std::string>{"sub", "readme.txt"}));
    QTest::keyClick(table, Qt::Key_Backspace);
    EXPECT_EQ(w->folder(), 0u);

    // An empty window: Filter (Ctrl+F) is disabled, so its shortcut leaves
    // the focus alone.
    ArchiveWindow* empty = App::get().new_empty_window();
    App::get().add_window(empty);
    empty->show();
    QApplication::setActiveWindow(empty);
    auto* empty_field = empty->findChild<QLineEdit*>("OmbixSearchField");
    ASSERT_TRUE(empty_field);
    QTest::keyClick(empty, Qt::Key_F, Qt::ControlModifier);
    EXPECT_FALSE(empty_field->hasFocus());
    // The same shortcut in the listed window focuses its search field.
    QApplication::setActiveWindow(w);
    w->validate();
    QTest::keyClick(w, Qt::Key_F, Qt::ControlModifier);
    EXPECT_TRUE(field->hasFocus());
    // Windows stay open: closing the last one would quit the application.
}

TEST(WindowWidgets, ResizingAColumnKeepsTheTotalWidth) {
    OMBIX_REQUIRE_TOOL("zip");
    Archive a;
    ArchiveWindow* w = open_window(a.zip);
    ASSERT_TRUE(w);
    w->show();
    auto* table = w->findChild<QTableView*>("OmbixFileList");
    ASSERT_TRUE(table);
    QHeaderView* h = table->horizontalHeader();
    int total = h->length();
    int last = h->logicalIndex(h->count() - 1);
    int last_width = h->sectionSize(last);
    h->resizeSection(h->logicalIndex(0), h->sectionSize(h->logicalIndex(0)) + 30);
    EXPECT_EQ(h->length(), total);
    EXPECT_EQ(h->sectionSize(last), last_width - 30);
}

}  // namespace
}  // namespace ombix::test
