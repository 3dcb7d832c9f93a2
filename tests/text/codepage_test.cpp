/*
 * Checks the upper-half tables of the legacy code pages, the decoder that appends UTF-8 through
 * them, and the choice of a page from a setting or a language tag. Single cells are read straight
 * from the tables first, then whole byte strings go through the local wrapper around the decoder.
 * The last test runs the table generator's own check, so the samples here need not cover every
 * byte.
 */
#include <gtest/gtest.h>

#include "engine/text/codepage.hpp"
#include "support/test_util.hpp"

using namespace ombix;

namespace {

std::string decode(CodePage page, std::initializer_list<uint8_t> bytes) {
    std::string out;
    codepage::decode(codepage::high_table(page), std::span(bytes.begin(), bytes.size()), out);
    return out;
}

}  // namespace

TEST(CodePage, UpperHalfSamples) {
    struct Case { CodePage page; uint8_t byte; char32_t want; };
    const Case cases[] = {
        {CodePage::Cp437, 0x9B, 0x00A2}, {CodePage::Cp865, 0x9B, 0x00F8}, {CodePage::Cp865, 0x9D, 0x00D8},
        {CodePage::Cp865, 0xAF, 0x00A4}, {CodePage::Cp437, 0xAF, 0x00BB}, {CodePage::Windows1252, 0x80, 0x20AC},
        {CodePage::Cp437, 0x80, 0x00C7}, {CodePage::Cp850, 0x80, 0x00C7}, {CodePage::Cp850, 0x9B, 0x00F8},
        {CodePage::Cp437, 0xE1, 0x00DF}, {CodePage::Cp850, 0xD5, 0x0131}, {CodePage::Cp437, 0xFF, 0x00A0},
        {CodePage::Windows1252, 0x9F, 0x0178}, {CodePage::Windows1252, 0xE9, 0x00E9},
        // Bytes Windows-1252 leaves undefined keep their own number.
        {CodePage::Windows1252, 0x81, 0x0081}, {CodePage::Windows1252, 0x8D, 0x008D},
        {CodePage::Windows1252, 0x8F, 0x008F}, {CodePage::Windows1252, 0x90, 0x0090},
        {CodePage::Windows1252, 0x9D, 0x009D},
    };
    // A table starts at byte 0x80, so byte 0x9B is read at index 0x1B, which is 27.
    for (const auto& c : cases)
        EXPECT_EQ(codepage::high_table(c.page)[c.byte - 0x80], c.want)
            << "page " << int(c.page) << " byte " << std::hex << int(c.byte);
    // Code 865 differs from 437 in exactly three places.
    int diffs = 0;
    // Each unequal pair adds 1. The three are 0x9B, 0x9D and 0xAF, the bytes sampled for page 865
    // above.
    for (int i = 0; i < 128; ++i)
        diffs += codepage::high_table(CodePage::Cp437)[i] != codepage::high_table(CodePage::Cp865)[i];
    EXPECT_EQ(diffs, 3);
    // Unknown page numbers read as Windows-1252.
    EXPECT_EQ(&codepage::high_table(static_cast<CodePage>(9)), &codepage::high_table(CodePage::Windows1252));
}

TEST(CodePage, DecodeAppendsUtf8) {
    // ASCII and control characters pass unchanged; two- and three-byte forms.
    EXPECT_EQ(decode(CodePage::Cp437, {'a', 0x01, 0x7F, 0x82, 0xC4, 0x9E}),
              "a\x01\x7F\xC3\xA9\xE2\x94\x80\xE2\x82\xA7");
    EXPECT_EQ(decode(CodePage::Windows1252, {0x80, 0x81, 0xFF}), "\xE2\x82\xAC\xC2\x81\xC3\xBF");
    // Text already in the string must survive, since the decoder appends and does not clear.
    std::string out = "pre/";
    const uint8_t b[] = {0x9B};
    codepage::decode(codepage::high_table(CodePage::Cp865), b, out);
    EXPECT_EQ(out, "pre/\xC3\xB8");
}

TEST(CodePage, ChoiceFromSettingOrLanguage) {
    const std::pair<const char*, CodePage> langs[] = {
        {"nb_NO.UTF-8", CodePage::Cp865}, {"da", CodePage::Cp865},       {"sv-SE", CodePage::Cp850},
        {"fi_FI", CodePage::Cp850},       {"de_DE.UTF-8", CodePage::Cp850}, {"en_US.UTF-8", CodePage::Cp437},
        {"ja", CodePage::Cp437},          {"fil_PH", CodePage::Cp437},   {"C", CodePage::Cp437},
        {"", CodePage::Cp437},            {"DE_de", CodePage::Cp437},
    };
    // Territory and charset play no part, but the language must match whole and in lower case:
    // "fil" is not taken for "fi", and "DE_de" falls to 437.
    for (auto [tag, want] : langs) EXPECT_EQ(codepage::for_language(tag), want) << tag;
    EXPECT_EQ(codepage::named("windows-1252"), CodePage::Windows1252);
    EXPECT_EQ(codepage::named("cp865"), CodePage::Cp865);
    EXPECT_EQ(codepage::named("CP437"), std::nullopt);  // only the exact names
    EXPECT_EQ(codepage::named("auto"), std::nullopt);
}

// The committed tables against Python's codecs and unicodedata.
TEST(GeneratedTables, MatchTheirSources) {
    OMBIX_REQUIRE_TOOL("python3");
    auto r = test::run("python3 " + test::sh_quote((test::source_dir() / "tools/gen_tables.py").string()) + " --check");
    // Status 77 means the script could not make the comparison here, so its output becomes the
    // reason for a skip.
    if (r.status == 77) GTEST_SKIP() << r.output;
    EXPECT_EQ(r.status, 0) << r.output;
}
