// The panel that picks what goes into an archive, answered like a user
// would under the offscreen platform: folders and files selected together
// are chosen together (the New Archive form receives them; Add Files… adds
// them to the ZIP shown), the accept button keeps its own name with a
// folder selected and is off with nothing selected, Return on a folder
// opens it instead of choosing it, and Cancel chooses nothing.
#include <gtest/gtest.h>

#include <QApplication>
#include <QDialogButtonBox>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QListView>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <set>

#include "app/qt/application.hpp"
#include "app/qt/archive_window.hpp"
#include "app/qt/create_flow.hpp"
#include "app/qt/item_chooser.hpp"
#include "support/test_util.hpp"
#include "widget_support.hpp"
#include "window_support.hpp"

namespace ombix::test {
namespace {

using app::ui::App;
using app::ui::ArchiveWindow;
using Paths = std::vector<std::string>;

// pick/ holds a folder with a file inside and two plain files.
struct Place {
    TempDir dir;
    fs::path pick, folder, note, other;
    Place() {
        pick = dir / "pick";
        folder = pick / "photos";
        note = pick / "note.txt";
        other = pick / "other.bin";
        fs::create_directories(folder);
        write_file(folder / "x.txt", std::string("x"));
        write_file(note, std::string("note"));
        write_file(other, std::string("other"));
    }
};

QListView* list_of(QFileDialog& d) { return d.findChild<QListView*>("listView"); }

QPushButton* accept_button(QFileDialog& d) {
    auto* box = d.findChild<QDialogButtonBox*>("buttonBox");
    if (!box) return nullptr;
    for (QAbstractButton* b : box->buttons())
        if (box->buttonRole(b) == QDialogButtonBox::AcceptRole) return qobject_cast<QPushButton*>(b);
    return nullptr;
}

// Shows `folder` in the panel and waits until its entries are listed.
QModelIndex show_folder(QFileDialog& d, const fs::path& folder, int entries) {
    d.setDirectory(QString::fromStdString(folder.string()));
    auto* model = d.findChild<QFileSystemModel*>();
    EXPECT_TRUE(model);
    if (!model) return {};
    QModelIndex root = model->index(QString::fromStdString(folder.string()));
    EXPECT_TRUE(wait_for([&] { return model->rowCount(root) == entries; }));
    return root;
}

void select(QFileDialog& d, const std::vector<fs::path>& items) {
    auto* model = d.findChild<QFileSystemModel*>();
    QListView* list = list_of(d);
    ASSERT_TRUE(model && list);
    for (const fs::path& p : items) {
        QModelIndex i = model->index(QString::fromStdString(p.string()));
        ASSERT_TRUE(i.isValid()) << p;
        list->selectionModel()->select(i, QItemSelectionModel::Select | QItemSelectionModel::Rows);
    }
}

std::set<std::string> as_set(const Paths& p) { return {p.begin(), p.end()}; }

// Installs a driver for the next panel and removes it when done. A panel
// the driver left open (a failed check) is cancelled, so no test hangs.
struct Driver {
    explicit Driver(std::function<void(QFileDialog&)> f) {
        app::ui::set_item_chooser_driver_for_test([f = std::move(f)](QFileDialog& d) {
            f(d);
            if (d.isVisible()) d.reject();
        });
    }
    ~Driver() { app::ui::set_item_chooser_driver_for_test({}); }
};

TEST(ChooserWidgets, SelectedFoldersAndFilesAreChosen) {
    qt();
    Place p;
    struct Case {
        const char* what;
        std::vector<fs::path> selected;
    };
    const Case cases[] = {
        {"a folder and a file", {p.folder, p.note}},
        {"a folder alone", {p.folder}},
        {"two files", {p.note, p.other}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        bool driven = false;
        Driver driver([&](QFileDialog& d) {
            driven = true;
            show_folder(d, p.pick, 3);
            QPushButton* choose = accept_button(d);
            ASSERT_TRUE(choose);
            EXPECT_FALSE(choose->isEnabled());  // nothing selected yet
            select(d, c.selected);
            // Qt's own button would read "Open" with a folder selected and
            // step into it.
            EXPECT_EQ(choose->text(), "Choose");
            EXPECT_TRUE(choose->isEnabled());
            choose->click();
        });
        auto chosen = app::ui::choose_items(nullptr, "New Archive", "Choose");
        EXPECT_TRUE(driven);
        ASSERT_TRUE(chosen);
        std::set<std::string> want;
        for (const fs::path& s : c.selected) want.insert(s.string());
        EXPECT_EQ(as_set(*chosen), want);
    }

    Driver cancel([&](QFileDialog& d) {
        show_folder(d, p.pick, 3);
        select(d, {p.folder, p.note});
        d.reject();
    });
    EXPECT_FALSE(app::ui::choose_items(nullptr, "New Archive", "Choose"));
}

TEST(ChooserWidgets, ReturnOnAFolderOpensIt) {
    qt();
    Place p;
    Driver driver([&](QFileDialog& d) {
        show_folder(d, p.pick, 3);
        auto* model = d.findChild<QFileSystemModel*>();
        QListView* list = list_of(d);
        ASSERT_TRUE(model && list);
        list->setCurrentIndex(model->index(QString::fromStdString(p.folder.string())));
        QTest::keyClick(list, Qt::Key_Return);
        EXPECT_TRUE(d.isVisible());
        EXPECT_EQ(d.directory().absolutePath().toStdString(), p.folder.string());
        show_folder(d, p.folder, 1);
        select(d, {p.folder / "x.txt"});
        accept_button(d)->click();
    });
    auto chosen = app::ui::choose_items(nullptr, "New Archive", "Choose");
    ASSERT_TRUE(chosen);
    EXPECT_EQ(*chosen, Paths{(p.folder / "x.txt").string()});
}

TEST(ChooserWidgets, NewArchiveFormReceivesTheFolderAndTheFile) {
    qt();
    Place p;
    std::vector<Paths> offered;
    app::ui::create_flow::set_form_opener_for_test([&](const Paths& in) { offered.push_back(in); });
    {
        Driver driver([&](QFileDialog& d) {
            EXPECT_EQ(d.windowTitle(), "New Archive");
            show_folder(d, p.pick, 3);
            select(d, {p.folder, p.note});
            accept_button(d)->click();
        });
        app::ui::create_flow::show_create_form({});
    }
    {
        // Cancelled: no form.
        Driver driver([](QFileDialog& d) { d.reject(); });
        app::ui::create_flow::show_create_form({});
    }
    app::ui::create_flow::set_form_opener_for_test({});
    ASSERT_EQ(offered.size(), 1u);
    EXPECT_EQ(as_set(offered[0]), (std::set<std::string>{p.folder.string(), p.note.string()}));
}

TEST(ChooserWidgets, AddFilesAddsTheFolderAndTheFile) {
    OMBIX_REQUIRE_TOOL("zip");
    qt();
    Place p;
    fs::path zip = p.dir / "a.zip";
    write_file(p.dir / "top.txt", std::string("t"));
    run("cd " + sh_quote(p.dir.path().string()) + " && zip -q " + sh_quote(zip.string()) + " top.txt");
    ArchiveWindow* w = open_window(zip);
    ASSERT_TRUE(w && w->listing() && w->listing()->complete);
    ASSERT_TRUE(w->can_edit());
    {
        Driver driver([&](QFileDialog& d) {
            EXPECT_EQ(accept_button(d)->text(), "Add");
            show_folder(d, p.pick, 3);
            select(d, {p.folder, p.note});
            accept_button(d)->click();
        });
        w->choose_files_to_add();
    }
    auto lists = [&](std::string_view path) {
        const auto& l = w->listing();
        return l && l->complete && Tree::find(l->tree, l->table, path).has_value();
    };
    EXPECT_TRUE(wait_for([&] { return lists("photos/x.txt") && lists("note.txt"); }, 20000));
    EXPECT_TRUE(lists("top.txt"));
    EXPECT_FALSE(lists("other.bin"));
    EXPECT_EQ(run("unzip -tq " + sh_quote(zip.string())).status, 0);
    w->close();
}

}  // namespace
}  // namespace ombix::test
