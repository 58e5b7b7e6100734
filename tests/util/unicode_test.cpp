#include "util/unicode.hpp"

#include <gtest/gtest.h>
#include <unicode/uloc.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

namespace uc = dumvel::util::unicode;

TEST(Unicode, DecodesAndEncodesRoundTrip) {
    const std::string text = "aЖ€😀";
    EXPECT_EQ(uc::decode(text), (std::u32string{U'a', U'Ж', U'€', U'😀'}));
    EXPECT_EQ(uc::encode(uc::decode(text)), text);
    EXPECT_EQ(uc::count(text), 4u);
    EXPECT_EQ(uc::count(""), 0u);
}

TEST(Unicode, IllFormedBytesReadAsReplacement) {
    struct Case {
        std::string bytes;
        std::u32string expected;
    };
    const std::vector<Case> cases = {
        {"\xFF" "a", U"\uFFFDa"},
        {"\xC0\xAF", U"\uFFFD\uFFFD"},            // overlong lead never valid
        {"\xE2\x82" "a", U"\uFFFDa"},             // truncated sequence is one replacement
        {"\xED\xA0\x80", U"\uFFFD\uFFFD\uFFFD"},  // encoded surrogate
        {"\xF4\x90\x80\x80", U"\uFFFD\uFFFD\uFFFD\uFFFD"}, // above U+10FFFF
        {"\xD0", U"\uFFFD"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(uc::decode(c.bytes), c.expected) << testing::PrintToString(c.bytes);
        EXPECT_EQ(uc::count(c.bytes), c.expected.size());
    }
    EXPECT_EQ(uc::encode(char32_t{0xD800}), "\uFFFD");
}

TEST(Unicode, IteratesCodePointsWithOffsets) {
    const std::string text = "яx€";
    std::vector<std::pair<char32_t, std::size_t>> seen;
    const auto range = uc::code_points(text);
    for (auto it = range.begin(); it != range.end(); ++it) seen.emplace_back(*it, it.offset());
    const std::vector<std::pair<char32_t, std::size_t>> expected = {{U'я', 0}, {U'x', 2}, {U'€', 3}};
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(uc::code_points("").begin(), uc::code_points("").end());
}

TEST(Unicode, TrimsByWhiteSpacePropertyOnly) {
    // NBSP, ideographic space, NEL, narrow NBSP and line separator are White_Space.
    EXPECT_EQ(uc::trim("\u00A0\u3000 x y\t\u0085\u202F\u2028"), "x y");
    EXPECT_EQ(uc::trim_start("\u2003a "), "a ");
    EXPECT_EQ(uc::trim_end(" a\u2009"), " a");
    EXPECT_EQ(uc::trim(" \n\u00A0 "), "");
    // Zero-width space and BOM are not White_Space, so they stay.
    EXPECT_EQ(uc::trim("\u200Bx\uFEFF"), "\u200Bx\uFEFF");
    EXPECT_EQ(uc::split_white_space("  a\u00A0bb\u3000\u3000c "), (std::vector<std::string_view>{"a", "bb", "c"}));
    EXPECT_TRUE(uc::split_white_space(" \t ").empty());
    EXPECT_EQ(uc::collapse_white_space("\u00A0 a \n\u3000b  "), "a b");
    EXPECT_EQ(uc::collapse_white_space("  "), "");
}

TEST(Unicode, LowerCaseIsFullRootMappingPerCodePoint) {
    EXPECT_EQ(uc::to_lower("ИВАНОВ Ёлкин ABC"), "иванов ёлкин abc");
    // Full mapping: capital I with dot becomes two code points, as in the root locale.
    EXPECT_EQ(uc::lower_mapping(U'\u0130'), (std::u32string{U'i', U'\u0307'}));
    // Root locale whatever the default: a plain I never becomes the Turkish dotless i.
    const std::string saved = uloc_getDefault();
    UErrorCode err = U_ZERO_ERROR;
    uloc_setDefault("tr_TR", &err);
    EXPECT_EQ(uc::to_lower("I"), "i");
    EXPECT_EQ(uc::to_upper("i"), "I");
    uloc_setDefault(saved.c_str(), &err);
    // No context rule: a final capital sigma maps to the plain small sigma.
    EXPECT_EQ(uc::to_lower("ΟΣ"), "οσ");
    EXPECT_EQ(uc::to_lower("\xFF"), "\uFFFD");
}

TEST(Unicode, UpperCaseIsFullMapping) {
    EXPECT_EQ(uc::to_upper("77rs0001-ая"), "77RS0001-АЯ");
    EXPECT_EQ(uc::to_upper("ß"), "SS");
    EXPECT_EQ(uc::upper_mapping(U'ё'), std::u32string(1, U'Ё'));
}

TEST(Unicode, AsciiCaseLeavesOtherBytesAlone) {
    EXPECT_EQ(uc::ascii_lower("Sudrf.RU/Ж\xC0"), "sudrf.ru/Ж\xC0");
    EXPECT_TRUE(uc::ascii_iequal("MSK-Tverskoy", "msk-tverskoy"));
    EXPECT_FALSE(uc::ascii_iequal("Ж", "ж"));
    EXPECT_FALSE(uc::ascii_iequal("ab", "abc"));
    for (char c : std::string(" \t\n\f\r")) EXPECT_TRUE(uc::is_ascii_space(c)) << int(c);
    EXPECT_FALSE(uc::is_ascii_space('\v'));
    EXPECT_FALSE(uc::is_ascii_space(U'\u00A0'));
}

TEST(Unicode, CharacterClasses) {
    EXPECT_TRUE(uc::is_alphabetic(U'ж'));
    EXPECT_TRUE(uc::is_alphabetic(U'ª'));
    EXPECT_FALSE(uc::is_alphabetic(U'5'));
    EXPECT_FALSE(uc::is_alphabetic(U'-'));
    EXPECT_TRUE(uc::is_decimal_digit(U'٣'));
    EXPECT_FALSE(uc::is_decimal_digit(U'²'));
    EXPECT_TRUE(uc::is_numeric(U'²'));  // No
    EXPECT_TRUE(uc::is_numeric(U'Ⅻ'));  // Nl
    EXPECT_TRUE(uc::is_numeric(U'7'));
    EXPECT_FALSE(uc::is_numeric(U'x'));
    EXPECT_TRUE(uc::is_alphanumeric(U'Ё'));
    EXPECT_FALSE(uc::is_alphanumeric(U'«'));
    EXPECT_FALSE(uc::is_alphanumeric(U'№'));
    EXPECT_TRUE(uc::is_white_space(U'\u1680'));
    EXPECT_FALSE(uc::is_white_space(U'\u200B'));
    EXPECT_TRUE(uc::is_ascii_letter(U'Z'));
    EXPECT_FALSE(uc::is_ascii_letter(U'а'));
    EXPECT_FALSE(uc::is_ascii_digit(U'٣'));
}

TEST(Unicode, FoldKeepsLettersAndDigitsOnly) {
    struct Case {
        const char* text;
        const char* folded;
    };
    const std::vector<Case> cases = {
        {"ИВАНОВ   Иван-Иванович", "иванов   иван иванович"},
        {"Ёлкина А.Ё.", "елкина а е "},
        {"ООО «Ромашка-2»", "ооо  ромашка 2 "},
        {"x²\u00A0Ⅻ٣", "x² ⅻ٣"},
        {"№1/2", " 1 2"},
        {"\u0130", "i "},  // i and a combining dot, which is neither letter nor digit
        {"!?", "  "},
        {"", ""},
    };
    for (const auto& c : cases) EXPECT_EQ(uc::fold(c.text), c.folded) << c.text;
    EXPECT_EQ(uc::collapse_white_space(uc::fold("  ООО «Ромашка-2» ")), "ооо ромашка 2");
}

TEST(Unicode, FoldOfEachCodePointFollowsItsLowerCase) {
    // The fast path reads a table below U+0800; both sides of its edge are checked.
    for (char32_t c = 0; c < 0x1000; ++c) {
        std::string expected;
        for (char32_t lower : uc::lower_mapping(c)) {
            if (lower == U'ё') lower = U'е';
            expected += uc::is_alphanumeric(lower) ? uc::encode(lower) : " ";
        }
        EXPECT_EQ(uc::fold(uc::encode(c) + "Ab"), expected + "ab") << static_cast<std::uint32_t>(c);
    }
    EXPECT_EQ(uc::fold("\xFF\xC3Ж"), "  ж");  // ill-formed bytes read as U+FFFD
}

TEST(Unicode, LevenshteinCountsCodePoints) {
    struct Case {
        const char* a;
        const char* b;
        std::size_t distance;
    };
    const std::vector<Case> cases = {
        {"", "", 0},
        {"", "абв", 3},
        {"иванов иван", "иванова иван", 1},
        {"петрова", "петров", 1},
        {"kitten", "sitting", 3},
        {"ёж", "еж", 1},  // one substitution, although the bytes differ in two places
        {"абв", "вба", 2},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(uc::levenshtein(c.a, c.b), c.distance) << c.a << " / " << c.b;
        EXPECT_EQ(uc::levenshtein(c.b, c.a), c.distance) << c.b << " / " << c.a;
    }
}

// The banded distance against the full one over random strings of a small alphabet (so
// that near and far pairs both come up), for each limit.
TEST(Unicode, LevenshteinWithinAgreesWithTheFullDistanceUpToItsLimit) {
    std::mt19937 random(38);
    const std::u32string alphabet = U"абвеё";
    const auto word = [&] {
        std::u32string w(random() % 9, U' ');
        for (auto& c : w) c = alphabet[random() % alphabet.size()];
        return w;
    };
    for (int round = 0; round < 20000; ++round) {
        const auto a = word(), b = word();
        const std::size_t limit = random() % 4;
        EXPECT_EQ(uc::levenshtein_within(a, b, limit), std::min(uc::levenshtein(a, b), limit + 1))
            << uc::encode(a) << " / " << uc::encode(b) << " within " << limit;
    }
}

// The bit-parallel distance against the plain one: names with Cyrillic, ё and е, blanks,
// empty texts, texts either side of one machine word (64 code points), and differences at
// both ends and in the middle; each pair both ways and for every limit up to 3.
TEST(Unicode, NearTextAgreesWithThePlainDistance) {
    const std::u32string word64(64, U'ж'), word63(63, U'ж'), word65(65, U'ж');
    std::vector<std::pair<std::u32string, std::u32string>> pairs = {
        {U"", U""},
        {U"", U"а"},
        {U"", U"абв"},
        {U"иванов иван", U"иванова иван"},
        {U"семенов петр", U"семёнов пётр"},
        {U"елкина а е", U"ёлкина а ё"},
        {U"петрова", U"петров"},
        {U"иван", U"иваны"},
        {U"абвгд", U"вгдеж"},
        {U"ооо ромашка 2", U"ооо ромашка"},
        {U"кузнецов олег", U"кузнецоволег"},
        {U"aбв", U"абв"},  // a Latin look-alike first letter
        {U"αβγδε ζ", U"αβγδεζ"},
        {U"日本語テキスト", U"日本語テクスト"},
        {U"ѐѿҀ😀", U"ѿҀ😀"},  // either side of the Cyrillic block's end, and beyond the BMP
        {word64, word64},
        {word64, word63},
        {word64, word65},
        {word63, word65},
        {word64, U"я" + word64.substr(1)},
        {word64, word64.substr(0, 63) + U"я"},
        {word64, U"яя" + word64.substr(2)},
        {word65, U"я" + word65.substr(1)},
        {std::u32string(100, U'ф'), std::u32string(99, U'ф') + U"ы"},
        {U"смирнов дмитрий алексеевич", U"дмитрий смирнов алексеевич"},
    };
    std::mt19937 random(47);
    const std::u32string alphabet = U"абвеё a1αҀ";
    for (int round = 0; round < 3000; ++round) {
        std::u32string a(random() % 70, U' '), b;
        for (auto& c : a) c = alphabet[random() % alphabet.size()];
        b = a;
        for (int edits = random() % 4; edits > 0 && !b.empty(); --edits) {
            const std::size_t at = random() % b.size();
            switch (random() % 3) {
            case 0: b.erase(at, 1); break;
            case 1: b.insert(at, 1, alphabet[random() % alphabet.size()]); break;
            default: b[at] = alphabet[random() % alphabet.size()];
            }
        }
        pairs.emplace_back(std::move(a), std::move(b));
    }
    for (const auto& [a, b] : pairs) {
        const std::size_t full = uc::levenshtein(a, b);
        for (std::size_t limit = 0; limit <= 3; ++limit) {
            EXPECT_EQ(uc::NearText(a).within(b, limit), std::min(full, limit + 1))
                << uc::encode(a) << " / " << uc::encode(b) << " within " << limit;
            EXPECT_EQ(uc::NearText(b).within(a, limit), std::min(full, limit + 1))
                << uc::encode(b) << " / " << uc::encode(a) << " within " << limit;
        }
    }
}
