// The progress panel and a batch driven under the offscreen platform: panel
// ids, Cancel that only sets the flag, the finished forms of the bar, Return
// closing a finished panel, no way to close a running one, and a batch that
// runs to its end and closes its panel.
#include <gtest/gtest.h>

#include <QApplication>
#include <QLabel>
#include <QProgressBar>
#include <QPushButton>
#include <QTest>

#include "app/qt/batch_flow.hpp"
#include "app/qt/progress_panel.hpp"
#include "widget_support.hpp"
#include "support/test_util.hpp"

namespace ombix::test {
namespace {

using app::ui::ProgressPanel;

TEST(ProgressPanel, FromRunningToClosed) {
    qt();
    ProgressPanel* first = ProgressPanel::open("Extracting 2 archives");
    ProgressPanel* second = ProgressPanel::open("Extracting b.zip");
    EXPECT_EQ(first->id(), 1u);
    EXPECT_EQ(second->id(), 2u);
    EXPECT_EQ(ProgressPanel::find(1), first);
    EXPECT_EQ(first->size(), QSize(460, 130));
    EXPECT_FALSE(first->windowFlags() & Qt::WindowCloseButtonHint);
    EXPECT_TRUE(first->windowFlags() & Qt::WindowMinimizeButtonHint);

    // Cancel sets the flag; only the job's end changes the panel.
    EXPECT_EQ(first->button()->text(), "Cancel");
    QTest::mouseClick(first->button(), Qt::LeftButton);
    QTest::mouseClick(first->button(), Qt::LeftButton);
    EXPECT_TRUE(first->cancel_flag().is_set());
    EXPECT_EQ(first->button()->text(), "Cancel");
    EXPECT_FALSE(first->finished());
    // A running panel cannot be closed away, by the window manager or Escape.
    EXPECT_FALSE(first->close());
    QTest::keyClick(first, Qt::Key_Escape);
    EXPECT_TRUE(first->isVisible());

    first->set_progress(true, "Archive 1 of 2: a.zip", 0.4);
    EXPECT_EQ(first->bar()->value(), 400);
    first->set_progress(false, "x", 0);
    EXPECT_EQ(first->bar()->maximum(), 0);  // indeterminate

    first->finish("Extraction cancelled. 0 of 2 archives were extracted.", false);
    EXPECT_EQ(first->bar()->maximum(), 1000);
    EXPECT_EQ(first->bar()->value(), 0);
    EXPECT_EQ(first->button()->text(), "Close");
    second->finish("Extracted 1 archives (1 KB) in 0.10 s.", true);
    EXPECT_EQ(second->bar()->value(), 1000);

    // Return closes a finished panel; it leaves the registry and the ids go on.
    first->activateWindow();
    first->button()->setFocus();
    QTest::keyClick(first, Qt::Key_Return);
    EXPECT_FALSE(first->isVisible());
    EXPECT_EQ(ProgressPanel::find(1), nullptr);
    EXPECT_EQ(ProgressPanel::find(2), second);
    ProgressPanel* third = ProgressPanel::open("Extracting c.zip");
    EXPECT_EQ(third->id(), 3u);
    // An error's detail stays on the one line.
    third->finish("Extraction failed. Bad.\nbad CRC", false);
    EXPECT_EQ(third->message()->text(), "Extraction failed. Bad. \u2014 bad CRC");
    third->close_panel();
}

TEST(ProgressPanel, ABatchRunsToItsEndAndItsPanelCloses) {
    qt();
    TempDir d;
    fs::create_directories(d / "in");
    write_file(d / "in" / "one.txt", std::string("one\n"));
    write_file(d / "in" / "two.txt", std::string("two\n"));
    run("cd " + sh_quote((d / "in").string()) + " && zip -q " + sh_quote((d / "a.zip").string()) + " one.txt two.txt");
    // Keeps the application from its quit check while the batch ends.
    ProgressPanel* keep = ProgressPanel::open("keep");
    app::ui::batch_flow::start({app::batch::BatchItem{d / "a.zip", d.path(), true}}, false);
    EXPECT_EQ(app::ui::batch_flow::running(), 1u);
    ASSERT_TRUE(wait_for([] { return app::ui::batch_flow::running() == 0; }, 20000));
    EXPECT_EQ(read_text(d / "a" / "two.txt"), "two\n");
    // One archive without problems: its panel closes at once.
    EXPECT_EQ(ProgressPanel::find(keep->id() + 1), nullptr);
    EXPECT_EQ(ProgressPanel::find(keep->id()), keep);
}

}  // namespace
}  // namespace ombix::test
