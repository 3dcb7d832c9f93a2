// The preview window driven from the file list under the offscreen
// platform: Space with only folders selected does nothing, a folder and a
// file preview the file alone, the down arrow in the preview moves the
// selection and the preview follows, Space hides it, the toolbar's Quick
// Look button shows and hides it, and Space pressed twice before the first
// preview is ready shows the second while the first one's folder goes.
#include <gtest/gtest.h>

#include <QApplication>
#include <QItemSelectionModel>
#include <QTableView>
#include <QToolBar>
#include <QTest>

#include "app/core/prefs.hpp"
#include "app/core/tmp.hpp"
#include "app/qt/application.hpp"
#include "app/qt/archive_window.hpp"
#include "support/test_util.hpp"
#include "widget_support.hpp"
#include "window_support.hpp"

namespace ombix::test {
namespace {

using app::ui::App;
using app::ui::ArchiveWindow;

// Selects the rows whose first column reads one of `names`.
void select(QTableView* t, std::initializer_list<const char*> names) {
    QItemSelection sel;
    for (int r = 0; r < t->model()->rowCount(); ++r)
        for (const char* n : names)
            if (t->model()->index(r, 0).data().toString() == n)
                sel.select(t->model()->index(r, 0), t->model()->index(r, t->model()->columnCount() - 1));
    t->selectionModel()->select(sel, QItemSelectionModel::ClearAndSelect);
    // The current row is the last one, as after a click on it.
    if (!sel.isEmpty()) t->selectionModel()->setCurrentIndex(sel.indexes().back(), QItemSelectionModel::NoUpdate);
}

std::vector<fs::path> preview_folders(uint64_t window_id) {
    std::vector<fs::path> out;
    fs::path folder = app::tmp::window_folder(window_id);
    if (!fs::exists(folder)) return out;
    for (auto& e : fs::directory_iterator(folder))
        if (e.path().filename().string().starts_with("preview-")) out.push_back(e.path());
    return out;
}

TEST(PreviewWidgets, SpaceShowsFilesFollowsTheSelectionAndHides) {
    OMBIX_REQUIRE_TOOL("zip");
    qt();
    TempDir dir;
    fs::create_directories(dir / "in" / "docs");
    write_file(dir / "in" / "docs" / "inner.txt", std::string("inner\n"));
    write_file(dir / "in" / "a.txt", std::string("first file\n"));
    write_file(dir / "in" / "b.txt", std::string("second file\n"));
    fs::path zip = dir / "p.zip";
    run("cd " + sh_quote((dir / "in").string()) + " && zip -qr " + sh_quote(zip.string()) + " docs a.txt b.txt");

    // The customised toolbar holds the Quick Look button.
    app::prefs::set_string(app::prefs::key::kToolbar, "open,quicklook,search");
    ArchiveWindow* w = open_window(zip);
    ASSERT_TRUE(w && w->listing() && w->listing()->complete);
    auto* table = w->findChild<QTableView*>("OmbixFileList");
    ASSERT_TRUE(table);
    table->setFocus();
    auto preview = [&] { return w->findChild<QWidget*>("OmbixPreview"); };
    auto shown = [&] { return preview() && preview()->isVisible(); };

    // Only a folder: nothing to preview.
    select(table, {"docs"});
    QTest::keyClick(table, Qt::Key_Space);
    QTest::qWait(300);
    EXPECT_FALSE(shown());

    // A folder and a file: the file alone.
    select(table, {"docs", "a.txt"});
    QTest::keyClick(table, Qt::Key_Space);
    ASSERT_TRUE(wait_for(shown));
    EXPECT_EQ(preview()->windowTitle(), "a.txt");

    // The down arrow in the preview moves the selection; the preview follows.
    QTest::keyClick(preview(), Qt::Key_Down);
    EXPECT_TRUE(wait_for([&] { return preview()->windowTitle() == "b.txt"; })) << preview()->windowTitle().toStdString();

    // Space in the preview hides it.
    QTest::keyClick(preview(), Qt::Key_Space);
    EXPECT_FALSE(shown());

    // The toolbar button shows it and hides it too.
    QAction* button = nullptr;
    for (QAction* a : w->findChild<QToolBar*>("OmbixToolbar")->actions())
        if (a->text() == "Quick Look") button = a;
    ASSERT_TRUE(button);
    select(table, {"b.txt"});
    w->validate();
    ASSERT_TRUE(button->isEnabled());
    button->trigger();
    ASSERT_TRUE(wait_for(shown));
    EXPECT_EQ(preview()->windowTitle(), "b.txt");
    button->trigger();
    EXPECT_FALSE(shown());

    // Twice before the first is ready: the second is shown, and of the two
    // extractions' folders only the shown one stays.
    select(table, {"a.txt"});
    QTest::keyClick(table, Qt::Key_Space);
    QTest::keyClick(table, Qt::Key_Space);
    ASSERT_TRUE(wait_for(shown));
    EXPECT_EQ(preview()->windowTitle(), "a.txt");
    EXPECT_TRUE(wait_for([&] { return preview_folders(w->window_id()).size() == 1; }));
}

}  // namespace
}  // namespace ombix::test
