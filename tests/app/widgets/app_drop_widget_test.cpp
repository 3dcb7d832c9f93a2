// Files dropped on archive windows under the offscreen platform, as
// QDropEvents: on the window, archives open and other items are offered to
// the New Archive form; on the list of an editable ZIP, files are added to
// the folder shown (with Alt held, or on an archive that cannot be changed,
// the drop takes the window's route instead). A window closed during its
// edit leaves the archive as it was and no temporary file.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDropEvent>
#include <QMimeData>
#include <QTableView>
#include <QUrl>

#include "app/core/jobs.hpp"
#include "app/qt/application.hpp"
#include "app/qt/archive_window.hpp"
#include "app/qt/create_flow.hpp"
#include "support/test_util.hpp"
#include "widget_support.hpp"
#include "window_support.hpp"

namespace ombix::test {
namespace {

using app::ui::App;
using app::ui::ArchiveWindow;

struct Files {
    TempDir dir;
    fs::path zip, other_zip, tgz, note, folder;
    Files() {
        fs::create_directories(dir / "in" / "docs");
        write_file(dir / "in" / "docs" / "a.txt", std::string("a"));
        write_file(dir / "in" / "top.txt", std::string("t"));
        zip = dir / "a.zip";
        other_zip = dir / "b.zip";
        tgz = dir / "c.tar.gz";
        std::string in = sh_quote((dir / "in").string());
        run("cd " + in + " && zip -qr " + sh_quote(zip.string()) + " docs top.txt");
        run("cd " + in + " && zip -qr " + sh_quote(other_zip.string()) + " top.txt");
        run("tar -czf " + sh_quote(tgz.string()) + " -C " + in + " docs");
        note = dir / "note.txt";
        write_file(note, std::string("note"));
        folder = dir / "folder";
        fs::create_directories(folder);
    }
};

void drop(QWidget* target, const std::vector<fs::path>& paths, Qt::KeyboardModifiers mods = {}) {
    QMimeData data;
    QList<QUrl> urls;
    for (const fs::path& p : paths) urls << QUrl::fromLocalFile(QString::fromStdString(p.string()));
    data.setUrls(urls);
    // As a drag arrives: entered (which makes the target the drop's), then dropped.
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, mods);
    QCoreApplication::sendEvent(target, &enter);
    EXPECT_TRUE(enter.isAccepted());
    QDropEvent e(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, mods);
    QCoreApplication::sendEvent(target, &e);
}

bool lists(ArchiveWindow* w, std::string_view path) {
    const auto& l = w->listing();
    return l && l->complete && Tree::find(l->tree, l->table, path).has_value();
}

TEST(DropWidgets, EachDropTakesItsRoute) {
    OMBIX_REQUIRE_TOOL("zip");
    Files f;
    std::vector<std::vector<std::string>> offered;
    app::ui::create_flow::set_form_opener_for_test([&](const std::vector<std::string>& in) { offered.push_back(in); });
    ArchiveWindow* w = open_window(f.zip);
    ASSERT_TRUE(w);
    EXPECT_TRUE(w->can_edit());
    auto* list = w->findChild<QTableView*>("OmbixFileList");
    ASSERT_TRUE(list);

    // On the window: the archive opens, the file and the folder go to the form.
    drop(w, {f.other_zip, f.note, f.folder});
    ArchiveWindow* other = window_of(f.other_zip);
    EXPECT_TRUE(other);
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_EQ(offered[0], (std::vector<std::string>{f.note.string(), f.folder.string()}));
    EXPECT_FALSE(lists(w, "note.txt"));

    // On the list, in the folder shown: added there once the drop has returned.
    w->show_folder(*Tree::find(w->listing()->tree, w->listing()->table, "docs"), true);
    drop(list->viewport(), {f.note});
    EXPECT_TRUE(wait_for([&] { return lists(w, "docs/note.txt"); }, 20000));
    EXPECT_EQ(offered.size(), 1u);
    EXPECT_EQ(run("unzip -tq " + sh_quote(f.zip.string())).status, 0);

    // With Alt held the drop takes the window's route: offered, not added.
    write_file(f.dir / "alt.txt", std::string("alt"));
    drop(list->viewport(), {f.dir / "alt.txt"}, Qt::AltModifier);
    ASSERT_EQ(offered.size(), 2u);
    EXPECT_EQ(offered[1], std::vector<std::string>{(f.dir / "alt.txt").string()});

    // A tar.gz cannot be changed: its list passes files to the form.
    ArchiveWindow* t = open_window(f.tgz);
    ASSERT_TRUE(t);
    EXPECT_FALSE(t->can_edit());
    drop(t->findChild<QTableView*>("OmbixFileList")->viewport(), {f.note});
    ASSERT_EQ(offered.size(), 3u);
    EXPECT_EQ(offered[2], std::vector<std::string>{f.note.string()});

    app::ui::create_flow::set_form_opener_for_test({});
    for (ArchiveWindow* each : std::vector<ArchiveWindow*>(App::get().windows())) each->close();
}

TEST(DropWidgets, ClosingDuringAnEditLeavesTheArchive) {
    OMBIX_REQUIRE_TOOL("zip");
    Files f;
    write_file(f.dir / "big.bin", random_bytes(24 << 20, 3));
    const std::vector<uint8_t> before = read_file(f.zip);
    ArchiveWindow* w = open_window(f.zip);
    ASSERT_TRUE(w);
    w->add_files({(f.dir / "big.bin").string()});
    EXPECT_TRUE(w->job_running());
    w->close();
    // The job stops at its next check and removes its temporary file.
    EXPECT_TRUE(wait_for([] { return app::JobTracker::global().running() == 0; }, 30000));
    EXPECT_EQ(read_file(f.zip), before);
    for (auto& e : fs::directory_iterator(f.dir.path()))
        EXPECT_FALSE(e.path().filename().string().ends_with(".tmp")) << e.path();
}

}  // namespace
}  // namespace ombix::test
