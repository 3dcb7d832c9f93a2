// The New Archive form as built: the password fields stand disabled, with
// the reason shown under them, for every kind that cannot encrypt, and come
// back when ZIP is chosen again.
#include <gtest/gtest.h>

#include <QComboBox>
#include <QDialog>
#include <QLabel>
#include <QLineEdit>

#include "app/core/prefs.hpp"
#include "app/qt/create_flow.hpp"
#include "support/test_util.hpp"
#include "widget_support.hpp"

namespace ombix::test {
namespace {

TEST(CreateFormWidgets, PasswordOnlyForKindsThatEncrypt) {
    qt();
    TempDir dir;
    write_file(dir / "a.txt", std::string("a"));
    bool probed = false;
    app::ui::create_flow::set_form_probe_for_test([&](QDialog& d) {
        probed = true;
        auto* format = d.findChild<QComboBox*>("OmbixCreateFormat");
        auto* password = d.findChild<QLineEdit*>("OmbixCreatePassword");
        auto* repeat = d.findChild<QLineEdit*>("OmbixCreateRepeat");
        auto* note = d.findChild<QLabel*>("OmbixCreatePasswordNote");
        ASSERT_TRUE(format && password && repeat && note);
        d.show();
        for (int i = 0; i < format->count(); ++i) {
            format->setCurrentIndex(i);
            const bool zip = app::prefs::kCreateFormats[i].format == ArchiveFormat::Zip;
            EXPECT_EQ(password->isEnabled(), zip) << i;
            EXPECT_EQ(repeat->isEnabled(), zip) << i;
            EXPECT_EQ(note->isVisible(), !zip) << i;
            if (!zip) {
                EXPECT_EQ(note->text(), "A password needs the ZIP format.");
            }
        }
        format->setCurrentIndex(0);
        EXPECT_TRUE(password->isEnabled());
        EXPECT_FALSE(note->isVisible());
        d.hide();
    });
    app::ui::create_flow::show_create_form({(dir / "a.txt").string()});
    app::ui::create_flow::set_form_probe_for_test({});
    EXPECT_TRUE(probed);
}

}  // namespace
}  // namespace ombix::test
