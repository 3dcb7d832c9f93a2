// The desktop's files the build writes beside the program (as `cmake
// --install` puts them): their archive types are the format list's MIME
// types, each once, and no placeholder is left.
#include <gtest/gtest.h>

#include <sstream>

#include "engine/archive/registry.hpp"
#include "support/test_util.hpp"

namespace ombix::test {
namespace {

TEST(DesktopFilesTest, ArchiveTypesAreTheFormatListsOwn) {
    std::string types;
    for (std::string_view m : registry::mime_types(registry::builtin())) (types += m) += ';';
    ASSERT_NE(types.find("application/zip;"), std::string::npos);

    const fs::path share = test::app_bin().parent_path() / "share";
    const std::pair<const char*, const char*> files[] = {
        {"applications/ombix.desktop", "MimeType="},
        {"file-manager/actions/ombix-extract-here.desktop", "MimeTypes="},
        {"file-manager/actions/ombix-extract-to.desktop", "MimeTypes="},
        {"nemo/actions/ombix-extract-here.nemo_action", "Mimetypes="},
        {"nemo/actions/ombix-extract-to.nemo_action", "Mimetypes="},
        {"kio/servicemenus/ombix-servicemenu.desktop", "MimeType="},
    };
    for (auto [name, key] : files) {
        ASSERT_TRUE(fs::exists(share / name)) << name;
        const std::string text = read_text(share / name);
        EXPECT_EQ(text.find('@'), std::string::npos) << name;
        std::istringstream lines(text);
        bool found = false;
        for (std::string line; std::getline(lines, line);) found |= line == std::string(key) + types;
        EXPECT_TRUE(found) << name << " has no line " << key << types;
    }
}

}  // namespace
}  // namespace ombix::test
