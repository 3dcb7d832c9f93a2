// The create job in its progress panel under the offscreen platform: the
// summary of a finished job (with the volume count of a split one), and
// Cancel pressed while the job runs, which leaves no archive and no
// temporary file.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include "app/qt/create_flow.hpp"
#include "app/qt/progress_panel.hpp"
#include "support/test_util.hpp"
#include "widget_support.hpp"

namespace ombix::test {
namespace {

using app::ui::ProgressPanel;

// The newest panel whose title names the archive.
ProgressPanel* panel_for(const std::string& name) {
    // Each match overwrites the one before, so the last in Qt's list wins. Hidden panels are
    // skipped, and null means none is showing, which the summary test relies on to see its panel
    // close.
    ProgressPanel* found = nullptr;
    for (QWidget* w : QApplication::topLevelWidgets())
        if (auto* p = dynamic_cast<ProgressPanel*>(w); p && p->isVisible() && p->windowTitle().endsWith(name.c_str()))
            found = p;
    return found;
}

// Looks at the names directly in `dir`, not in its subfolders.
std::vector<std::string> temporaries(const fs::path& dir) {
    std::vector<std::string> out;
    for (auto& e : fs::directory_iterator(dir))
        if (e.path().filename().string().ends_with(".tmp")) out.push_back(e.path().filename().string());
    return out;
}

TEST(CreateWidgets, SummaryInThePanel) {
    qt();
    TempDir dir;
    fs::create_directories(dir / "in");
    write_file(dir / "in" / "a.txt", std::string(50000, 'a'));
    write_file(dir / "in" / "b.bin", random_bytes(30000));
    CreateOptions o;
    o.format = ArchiveFormat::Tar;
    // The two files hold 80000 bytes, exactly four volumes of 20000. Tar's headers and its padding
    // to 512-byte blocks push the total past that, which makes the fifth volume expected below.
    o.split_size = 20000;
    app::ui::create_flow::start_create({(dir / "in").string()}, dir / "out.tar", o, false);
    ProgressPanel* p = panel_for("out.tar");
    ASSERT_TRUE(p);
    EXPECT_EQ(p->windowTitle(), "Creating out.tar");
    ASSERT_TRUE(wait_for([&] { return p->finished(); }, 20000));
    const QString text = p->message()->toolTip();
    EXPECT_TRUE(text.startsWith("Done: 80 KB \u2192 ")) << text.toStdString();
    EXPECT_TRUE(text.endsWith("Split into 5 volumes.")) << text.toStdString();
    EXPECT_EQ(p->bar()->value(), p->bar()->maximum());
    EXPECT_TRUE(fs::exists(dir / "out.tar.005"));
    QTest::mouseClick(p->button(), Qt::LeftButton);  // Close
    // Searches by title again instead of asking `p`, so the check does not depend on the panel
    // object outliving its close.
    EXPECT_TRUE(wait_for([&] { return !panel_for("out.tar"); }));
}

TEST(CreateWidgets, CancelLeavesNothing) {
    qt();
    TempDir dir;
    // 32 MiB of random data, packed at the best xz level on one thread, keeps the job busy long
    // enough for the click to reach it before it finishes.
    write_file(dir / "big.bin", random_bytes(32 << 20, 5));
    CreateOptions o;
    o.format = ArchiveFormat::TarXz;
    o.level = LevelPreset::Best;
    o.threads = 1;
    app::ui::create_flow::start_create({(dir / "big.bin").string()}, dir / "big.tar.xz", o, false);
    ProgressPanel* p = panel_for("big.tar.xz");
    ASSERT_TRUE(p);
    QTest::mouseClick(p->button(), Qt::LeftButton);  // Cancel
    // The click only asks the job to stop, so the folder is checked after the job reports its end.
    ASSERT_TRUE(wait_for([&] { return p->finished(); }, 30000));
    EXPECT_EQ(p->message()->toolTip(), "Cancelled. Nothing was written.");
    EXPECT_EQ(p->bar()->value(), 0);
    EXPECT_FALSE(fs::exists(dir / "big.tar.xz"));
    EXPECT_TRUE(temporaries(dir.path()).empty());
    p->close_panel();
}

}  // namespace
}  // namespace ombix::test
