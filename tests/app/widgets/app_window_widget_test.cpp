// The archive window driven like a user would, under the offscreen
// platform: header clicks sort, the search field finds items anywhere in
// the archive, Return and Backspace move between folders, a disabled
// action's shortcut does nothing, a dragged column edge keeps the columns'
// total width, Info opens a new window at each request, and a changed list
// setting lists the archive again in the folder shown, except in a window
// whose job runs. Name keeps its share of a narrow window.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QHeaderView>
#include <QLineEdit>
#include <QMenuBar>
#include <QTableView>
#include <QTest>
#include <algorithm>

#include "app/core/prefs.hpp"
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

// The Linux desktop's keys beside the Ctrl forms: Alt+Up, Alt+Left and
// Alt+Right move between folders, Escape empties the search field, Home
// and End go to the first and last row, F2 is Rename's key.
TEST(WindowWidgets, LinuxKeys) {
    OMBIX_REQUIRE_TOOL("zip");
    Archive a;
    ArchiveWindow* w = open_window(a.zip);
    ASSERT_TRUE(w);
    auto* table = w->findChild<QTableView*>("OmbixFileList");
    ASSERT_TRUE(table);
    w->validate();
    table->setFocus();
    table->selectRow(0);
    QTest::keyClick(table, Qt::Key_Return);  // into docs
    const uint32_t docs = w->folder();
    ASSERT_NE(docs, 0u);
    w->validate();
    QTest::keyClick(table, Qt::Key_Up, Qt::AltModifier);
    EXPECT_EQ(w->folder(), 0u);
    w->validate();
    QTest::keyClick(table, Qt::Key_Left, Qt::AltModifier);
    EXPECT_EQ(w->folder(), docs);
    w->validate();
    QTest::keyClick(table, Qt::Key_Right, Qt::AltModifier);
    EXPECT_EQ(w->folder(), 0u);

    table->setFocus();
    table->selectRow(2);
    QTest::keyClick(table, Qt::Key_End);
    EXPECT_EQ(table->currentIndex().row(), table->model()->rowCount() - 1);
    EXPECT_TRUE(table->selectionModel()->isRowSelected(table->model()->rowCount() - 1, {}));
    QTest::keyClick(table, Qt::Key_Home);
    EXPECT_EQ(table->currentIndex().row(), 0);

    auto* field = w->findChild<QLineEdit*>("OmbixSearchField");
    ASSERT_TRUE(field);
    field->setFocus();
    QTest::keyClicks(field, "read");
    ASSERT_TRUE(wait_for([&] { return w->searching() && table->model()->rowCount() == 2; }));
    QTest::keyClick(field, Qt::Key_Escape);
    EXPECT_TRUE(field->text().isEmpty());
    ASSERT_TRUE(wait_for([&] { return !w->searching(); }));
    EXPECT_EQ(table->model()->rowCount(), 5);

    bool f2 = false;
    for (QAction* act : w->menu_bar()->findChildren<QAction*>())
        if (act->shortcuts().contains(QKeySequence(Qt::Key_F2))) f2 = act->text().startsWith("Rename");
    EXPECT_TRUE(f2);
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

// Kind starts wide enough for "Markdown document"; in a narrow window the
// other columns give way before Name goes below two fifths of the list.
TEST(WindowWidgets, NameKeepsItsShareOfANarrowWindow) {
    OMBIX_REQUIRE_TOOL("zip");
    Archive a;
    ArchiveWindow* w = open_window(a.zip);
    ASSERT_TRUE(w);
    w->show();
    auto* table = w->findChild<QTableView*>("OmbixFileList");
    ASSERT_TRUE(table);
    QHeaderView* h = table->horizontalHeader();
    int name = -1, kind = -1;
    for (int c = 0; c < table->model()->columnCount(); ++c) {
        QString title = table->model()->headerData(c, Qt::Horizontal).toString();
        if (title == "Name") name = c;
        if (title == "Kind") kind = c;
    }
    ASSERT_GE(name, 0);
    ASSERT_GE(kind, 0);
    const QString markdown = w->kind_for("x.md", false);
    EXPECT_LE(table->fontMetrics().horizontalAdvance(markdown) + 8, h->sectionSize(kind))
        << markdown.toStdString() << " is cut";
    const QSize before = w->size();
    const int kind_width = h->sectionSize(kind);

    w->resize(560, before.height());
    QTest::qWait(50);
    const int list = table->viewport()->width();
    ASSERT_LT(list, 560);
    EXPECT_GE(h->sectionSize(name), list * 2 / 5 - 1);
    EXPECT_LT(h->sectionSize(kind), kind_width);
    EXPECT_EQ(h->length(), list);  // everything shown, nothing to scroll
    w->resize(before);
}

std::vector<QWidget*> info_windows() {
    std::vector<QWidget*> out;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->isVisible() && w->windowTitle().startsWith(QString::fromUtf8("Info \u2013 "))) out.push_back(w);
    return out;
}

// The windows of earlier tests show archives that are gone: listing them
// again would fail.
void close_windows_but(const std::vector<ArchiveWindow*>& keep) {
    std::vector<ArchiveWindow*> others;
    for (ArchiveWindow* o : App::get().windows())
        if (std::find(keep.begin(), keep.end(), o) == keep.end()) others.push_back(o);
    for (ArchiveWindow* o : others) o->close();
}

TEST(WindowWidgets, InfoWindowsAndRelistingInTheSameFolder) {
    OMBIX_REQUIRE_TOOL("zip");
    Archive a;
    write_file(a.dir / "in" / "docs" / ".hidden", std::string("h"));
    run("cd " + sh_quote((a.dir / "in").string()) + " && zip -q " + sh_quote(a.zip.string()) + " docs/.hidden");
    ArchiveWindow* w = open_window(a.zip);
    ASSERT_TRUE(w);
    auto* table = w->findChild<QTableView*>("OmbixFileList");
    ASSERT_TRUE(table);

    // Every request opens one more snapshot; they outlive nothing of the
    // window but are closed here so later tests start clean.
    ASSERT_TRUE(w->enabled(app::menu::Action::ShowInfo));
    w->perform(app::menu::Action::ShowInfo);
    w->perform(app::menu::Action::ShowInfo);
    std::vector<QWidget*> infos = info_windows();
    ASSERT_EQ(infos.size(), 2u);
    EXPECT_EQ(infos[0]->windowTitle(), QString::fromUtf8("Info \u2013 a.zip"));
    for (QWidget* i : infos) i->close();

    // Showing hidden items lists the archive again and stays in docs.
    close_windows_but({w});
    table->setFocus();
    table->selectRow(0);
    QTest::keyClick(table, Qt::Key_Return);
    EXPECT_EQ(column(table), (std::vector<std::string>{"sub", "readme.txt"}));
    app::prefs::set_bool(app::prefs::key::kShowHidden, true);
    App::get().relist_idle_windows();
    ASSERT_TRUE(wait_for([&] { return w->listing() && w->listing()->complete; }, 20000));
    EXPECT_EQ(column(table), (std::vector<std::string>{"sub", ".hidden", "readme.txt"}));
    app::prefs::set_bool(app::prefs::key::kShowHidden, false);
}

TEST(WindowWidgets, RelistingSkipsAWindowAtWork) {
    OMBIX_REQUIRE_TOOL("zip");
    Archive a, b;
    ArchiveWindow* busy = open_window(a.zip);
    ArchiveWindow* idle = open_window(b.zip);
    ASSERT_TRUE(busy && idle && busy != idle);
    close_windows_but({busy, idle});
    busy->perform(app::menu::Action::TestArchive);
    ASSERT_TRUE(busy->job_running());
    app::ListingPtr kept = busy->listing();
    App::get().relist_idle_windows();
    EXPECT_EQ(busy->listing(), kept);
    EXPECT_EQ(idle->listing(), nullptr);  // listing again
    busy->close();  // ends the job; its result finds no window
    ASSERT_TRUE(wait_for([&] { return idle->listing() && idle->listing()->complete; }, 20000));
}

}  // namespace
}  // namespace ombix::test
