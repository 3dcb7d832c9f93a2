// The About window's texts and the text windows' documents: the version
// line, the change log of a language, missing or unreadable resources, and
// the change-log simplification.
#include <gtest/gtest.h>

#include <sstream>

#include "app/core/about.hpp"
#include "support/test_util.hpp"

namespace ombix::app::about {
namespace {

TEST(About, VersionLineFallsBack) {
    EXPECT_EQ(version_line("", ""), "Version 0.2.0 (build 0.2.0)");
    EXPECT_EQ(version_line("1.4.0", ""), "Version 1.4.0 (build 1.4.0)");
    EXPECT_EQ(version_line("1.4.0", "77"), "Version 1.4.0 (build 77)");
    EXPECT_EQ(version_line("{b}", "x"), "Version {b} (build x)");  // values are never scanned again
}

TEST(About, NorwegianReadsItsOwnChangelog) {
    EXPECT_EQ(changelog_for(l10n::Language::NorwegianBokmal), "CHANGELOG.nb.md");
    for (int l = 0; l < l10n::kLanguageCount; ++l) {
        auto lang = static_cast<l10n::Language>(l);
        if (lang != l10n::Language::NorwegianBokmal) {
            EXPECT_EQ(changelog_for(lang), "CHANGELOG.md");
        }
    }
}

TEST(About, DocumentsAndTheirAbsence) {
    test::TempDir dir;
    test::write_file(dir / "CHANGELOG.md", std::string("## 1.0\n- first\n"));
    test::write_file(dir / "THIRD_PARTY_LICENSES.md", std::string("## zlib\n- kept as is\n"));
    test::write_file(dir / "bad.md", std::string("caf\xE9\n"));
    EXPECT_EQ(document_text(dir.path(), "CHANGELOG.md"), "1.0\n•  first");
    EXPECT_EQ(document_text(dir.path(), "THIRD_PARTY_LICENSES.md"), "## zlib\n- kept as is\n");
    EXPECT_EQ(document_text(dir.path(), "CHANGELOG.nb.md"), "CHANGELOG.nb.md is missing from this copy of Ombix.");
    EXPECT_EQ(document_text(dir.path(), "bad.md"), "bad.md is missing from this copy of Ombix.");
    EXPECT_EQ(document_text({}, "THIRD_PARTY_LICENSES.md"),
              "THIRD_PARTY_LICENSES.md is missing from this copy of Ombix.");
}

TEST(About, ShippedDocumentsAreFoundBesideTheProgram) {
    // The test programs live beside ombix, so they find the same folder.
    std::filesystem::path dir = resource_dir();
    for (std::string_view f : {kChangelog, kChangelogNorwegian, kLicences})
        EXPECT_TRUE(read_text(dir / f).has_value()) << (dir / f);
}

TEST(About, LicenceNoticesNameEveryLinkedLibrary) {
    auto text = read_text(resource_dir() / kLicences);
    ASSERT_TRUE(text);
    // Section titles are the lines underlined with dashes.
    std::vector<std::string> lines;
    std::istringstream in(*text);
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    std::string titles;
    for (size_t i = 0; i + 1 < lines.size(); ++i)
        if (!lines[i].empty() && lines[i + 1].starts_with("---")) titles += lines[i] + "\n";
    for (const char* library : {"Qt 6", "zlib", "ISA-L", "liblzma", "libbz2", "libzstd", "liblz4", "libbrotlidec",
                                "OpenSSL", "libdeflate"})
        EXPECT_NE(titles.find(library), std::string::npos) << library << " is not among\n" << titles;
}

TEST(Changelog, Simplification) {
    struct Case {
        const char* in;
        const char* want;
    };
    const Case cases[] = {
        {"### 1.4.0", "1.4.0"},
        {"- a few words", "•  a few words"},
        {"- item\n  continued here  \n  and on", "•  item continued here and on"},
        {"  indented first line\n- x", "  indented first line\n•  x"},
        {"#", ""},
        {"-", "-"},
        {"#\t Title", "Title"},
        {"line\r\nnext\r\n", "line\nnext"},
        {"a\n\nb\n", "a\n\nb"},
        {"- x\n   \n- y", "•  x\n   \n•  y"},  // a blank indented line stays a line
        {"- x\n \u3000wide\u3000", "•  x\n \u3000wide\u3000"},  // one blank is no continuation
        {"- x\n  \u3000wide\u3000", "•  x wide"},  // Unicode white space is trimmed
        {"", ""},
    };
    for (const Case& c : cases) EXPECT_EQ(simplify_changelog(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace ombix::app::about
