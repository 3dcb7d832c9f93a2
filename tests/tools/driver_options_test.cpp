// The engine driver's reading of its environment: the name encoding
// variable first, else the first locale variable set.
#include <gtest/gtest.h>

#include "support/test_util.hpp"
#include "tools/driver_options.hpp"

using namespace ombix;
using test::ScopedEnv;

TEST(DriverOptions, CodePageFromVariableOrLanguage) {
    ScopedEnv all("LC_ALL", nullptr), messages("LC_MESSAGES", nullptr), lang("LANG", "nn_NO.UTF-8");
    {
        ScopedEnv setting(driver::kNameEncodingVariable, nullptr);
        auto o = driver::open_options(std::string("secret"));
        EXPECT_EQ(o.password, "secret");
        EXPECT_EQ(o.code_page, CodePage::Cp865);
    }
    {
        ScopedEnv setting(driver::kNameEncodingVariable, "windows-1252");
        EXPECT_EQ(driver::open_options(std::nullopt).code_page, CodePage::Windows1252);
    }
    {
        ScopedEnv setting(driver::kNameEncodingVariable, "CP437");  // not exact: automatic
        EXPECT_EQ(driver::open_options(std::nullopt).code_page, CodePage::Cp865);
    }
    ScopedEnv over("LC_ALL", "fr_FR.UTF-8");
    EXPECT_EQ(driver::open_options(std::nullopt).code_page, CodePage::Cp850);
}
