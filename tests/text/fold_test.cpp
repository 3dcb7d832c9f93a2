/*
 * Checks the folding that turns a name into a key, so that names differing only in case or in
 * composed against decomposed letters compare equal. Inputs are written as code points and turned
 * into UTF-8 by a local encoder, because the key is built from bytes. The remaining tests cover
 * what folding must leave alone: invalid bytes, the order of combining marks, and sharp s.
 */
#include <gtest/gtest.h>

#include "engine/text/fold.hpp"

using namespace ombix;

namespace {

// The copy is needed because the key is a temporary and its view must not outlive it.
std::string folded(std::string_view s) { return std::string(fold::key(s).view()); }

std::string utf8_of(std::u32string_view cps) {
    std::string out;
    for (char32_t c : cps) {
        if (c < 0x80) {
            out.push_back(char(c));
        } else if (c < 0x800) {
            out += {char(0xC0 | c >> 6), char(0x80 | (c & 0x3F))};
        } else if (c < 0x10000) {
            out += {char(0xE0 | c >> 12), char(0x80 | ((c >> 6) & 0x3F)), char(0x80 | (c & 0x3F))};
        } else {
            // U+1F600 becomes F0 9F 98 80: the top three bits, then three groups of six.
            out += {char(0xF0 | c >> 18), char(0x80 | ((c >> 12) & 0x3F)), char(0x80 | ((c >> 6) & 0x3F)),
                    char(0x80 | (c & 0x3F))};
        }
    }
    return out;
}

}  // namespace

TEST(Fold, AsciiBorrowsOrLowers) {
    std::string abc = "abc";
    FoldKey k = fold::key(abc);
    EXPECT_TRUE(k.borrowed());
    // The same address proves that a name needing no change is not copied, so the source string
    // must outlive the key.
    EXPECT_EQ(k.view().data(), abc.data());
    FoldKey up = fold::key("ABC");
    EXPECT_FALSE(up.borrowed());
    EXPECT_EQ(up.view(), "abc");
    // Long names go through the word-at-a-time path; every byte around the
    // letter range must survive.
    std::string all;
    for (int c = 1; c < 0x80; ++c) all.push_back(char(c));
    std::string want = all;
    for (char& c : want)
        if (c >= 'A' && c <= 'Z') c += 32;
    EXPECT_EQ(folded(all), want);
    EXPECT_TRUE(fold::key("@[`{ 0123456789 lower.case/path_x").borrowed());
    EXPECT_EQ(folded("Dir/SUB/File.TXT.@[Z"), "dir/sub/file.txt.@[z");
}

// Hangul syllables split by arithmetic: U+D558 has no final consonant and gives two parts, while
// U+D55C, four places on, gives a third, U+11A7 + 4 = U+11AB.
TEST(Fold, Cases) {
    struct Case { std::u32string in; std::u32string want; };
    const Case cases[] = {
        {U"\u00C9", U"e\u0301"},        {U"\u00E9", U"e\u0301"},         {U"e\u0301", U"e\u0301"},
        {U"E\u0301", U"e\u0301"},       {U"\u00C6", U"\u00E6"},          {U"\u00DF", U"\u00DF"},
        {U"\u00D7", U"\u00D7"},         {U"\u00D0\u00D8\u00DE", U"\u00F0\u00F8\u00FE"},
        {U"\u00B5\u00A0", U"\u00B5\u00A0"},  // Latin-1 symbols stay
        {U"\u03A9", U"\u03C9"},         {U"\u2126", U"\u03C9"},          {U"\u212A", U"k"},
        {U"\u0130", U"i\u0307"},        {U"\uD55C", U"\u1112\u1161\u11AB"}, {U"\uD558", U"\u1112\u1161"},
        {U"\uFA6C", U"\uFA6C"},         {U"\u0416", U"\u0436"},          {U"\U00010400", U"\U00010428"},
        {U"\u1E9E", U"\u00DF"},         {U"\u01C4", U"\u01C6"},          {U"\U0001F600", U"\U0001F600"},
        // Multi-level decomposition, every part folded: U+1E08 is C with
        // cedilla and acute.
        {U"\u1E08", U"c\u0327\u0301"},  {U"\u1F0C", U"\u03B1\u0313\u0301"},
        // The decomposition rule wins over the Latin-1 rule.
        {U"\u00FF", U"y\u0308"},        {U"\u00C5", U"a\u030A"},         {U"\u212B", U"a\u030A"},
    };
    for (const auto& c : cases) EXPECT_EQ(folded(utf8_of(c.in)), utf8_of(c.want)) << utf8_of(c.in);
}

TEST(Fold, ClashesAndNonClashes) {
    EXPECT_EQ(fold::key(utf8_of(U"Caf\u00E9/R\u00C9SUM\u00C9.txt")), fold::key(utf8_of(U"cafe\u0301/re\u0301sume\u0301.TXT")));
    EXPECT_EQ(fold::key(utf8_of(U"\u00FF")), fold::key(utf8_of(U"y\u0308")));
    // No canonical reordering.
    EXPECT_NE(fold::key(utf8_of(U"a\u0323\u0301")), fold::key(utf8_of(U"a\u0301\u0323")));
    // Sharp s is not expanded to ss, so these differ.
    EXPECT_NE(fold::key(utf8_of(U"stra\u00DFe")), fold::key("strasse"));
}

TEST(Fold, InvalidBytesAreKeptAndStayDistinct) {
    // The literal is split because B is a hex digit and would otherwise be read as part of the
    // escape.
    const std::string bad1 = "a\xFF" "B";
    const std::string bad2 = "a\xFE" "B";
    EXPECT_EQ(folded(bad1), "a\xFF" "b");
    // Replacing bad bytes with one common character would make these two names clash.
    EXPECT_NE(folded(bad1), folded(bad2));
    EXPECT_EQ(folded("\xC3"), "\xC3");               // truncated sequence
    EXPECT_EQ(folded("\xED\xA0\x80" "X"), "\xED\xA0\x80" "x");  // encoded surrogate
    EXPECT_EQ(folded("\xC0\xAF"), "\xC0\xAF");       // overlong '/'
}

TEST(Fold, PushFoldedChar) {
    std::string out = "x";
    fold::push_folded_char(U'\u01D5', out);  // U with diaeresis and macron: two levels
    EXPECT_EQ(out, utf8_of(U"xu\u0308\u0304"));
    out.clear();
    // A lone character has no source bytes to keep, so here U+FFFD is appended, unlike in a key.
    fold::push_folded_char(0x110000, out);  // not a character
    EXPECT_EQ(out, "\xEF\xBF\xBD");
}
