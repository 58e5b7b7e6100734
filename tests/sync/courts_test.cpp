/*
 * Exercises the court directory and the functions that query it: exact lookup by code or case UID,
 * word search, the choice between the two for free text, arbitrazh number recognition and JSON
 * reading. Most tests run against the real built-in data, so the expected names, sites and result
 * counts have to change together with that data. Search results are compared in order, because
 * directory order is part of what search promises.
 */
#include "sync/courts.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace {

namespace courts = dumvel::sync::courts;
using courts::Court;

// Keeps the order of the list, so comparing two results through it also compares their order.
std::vector<std::string> codes(const std::vector<Court>& list) {
    std::vector<std::string> out;
    for (const auto& c : list) out.push_back(c.code);
    return out;
}

TEST(Courts, DirectoryRecordsAreWellFormed) {
    const auto& all = courts::directory();
    ASSERT_GT(all.size(), 2000u);
    std::set<std::string> seen;
    std::size_t moscow_portal = 0;
    for (const auto& c : all) {
        // An assertion rather than an expectation, because the next check indexes the first four
        // characters and calls substr(4), which throws on a shorter string.
        ASSERT_EQ(c.code.size(), 8u) << c.code;
        // Two digits, two capital Latin letters, four digits, as in 77RS0030.
        EXPECT_TRUE(std::isdigit(c.code[0]) && std::isdigit(c.code[1]) && std::isupper(c.code[2]) &&
                    std::isupper(c.code[3]) && c.code.substr(4).find_first_not_of("0123456789") == std::string::npos)
            << c.code;
        // insert() reports false in second when the code is already in the set.
        EXPECT_TRUE(seen.insert(c.code).second) << "duplicate " << c.code;
        EXPECT_FALSE(c.name.empty());
        EXPECT_FALSE(c.region.empty());
        ASSERT_TRUE(c.kind == "gas" || c.kind == "mos_gorsud") << c.code;
        if (c.kind == "mos_gorsud") {
            ++moscow_portal;
            // A portal court must have a site, since an empty one fails this prefix check. A "gas"
            // court may have none.
            EXPECT_TRUE(c.site.starts_with("https://mos-gorsud.ru/")) << c.site;
            EXPECT_TRUE(c.code.starts_with("77")) << c.code;
        } else if (!c.site.empty()) {
            EXPECT_TRUE(c.site.starts_with("http")) << c.site;
            EXPECT_FALSE(c.site.ends_with("/")) << c.site;
        }
    }
    EXPECT_EQ(moscow_portal, 36u);  // the city court and its district courts
    EXPECT_EQ(&courts::directory(), &all);  // built once
}

TEST(Courts, ByCodeTrimsAndIgnoresAsciiCase) {
    const auto court = courts::by_code(" \u00A077rs0030\t");
    ASSERT_TRUE(court);
    EXPECT_EQ(court->code, "77RS0030");
    EXPECT_EQ(court->name, "Хамовнический районный суд (Город Москва)");
    EXPECT_EQ(court->kind, "mos_gorsud");
    EXPECT_EQ(court->site, "https://mos-gorsud.ru/rs/hamovnicheskij");

    EXPECT_FALSE(courts::by_code(""));
    // One character short, then one too many: by_code wants the whole code, while search accepts a
    // prefix.
    EXPECT_FALSE(courts::by_code("77RS003"));
    EXPECT_FALSE(courts::by_code("77RS00300"));
    EXPECT_FALSE(courts::by_code("77РС0030"));  // Cyrillic letters do not fold to Latin
}

TEST(Courts, ByUidUsesTheCourtPart) {
    const auto court = courts::by_uid("22RS0001-01-2024-000123-45");
    ASSERT_TRUE(court);
    EXPECT_EQ(court->name, "Алейский городской суд (Алтайский край)");
    EXPECT_EQ(court->kind, "gas");
    EXPECT_EQ(court->site, "http://aleysky.alt.sudrf.ru");
    EXPECT_EQ(courts::by_uid("22rs0001"), court);  // no hyphen: the whole text is the code
    EXPECT_FALSE(courts::by_uid("00XX0000-01-2024-000123-45"));
    // A leading hyphen leaves an empty court part, which finds nothing.
    EXPECT_FALSE(courts::by_uid("-22RS0001"));
}

TEST(Courts, FoldIsTheSearchForm) {
    // Each punctuation mark turns into one space and runs are not collapsed, so "г. К" yields two
    // spaces and the closing bracket leaves one at the end.
    EXPECT_EQ(courts::fold("Суд г. Кемерово (Кузбасс)"), "суд г  кемерово  кузбасс ");
    EXPECT_EQ(courts::fold("Ё-ё"), "е е");
}

TEST(Courts, SearchMatchesWordPrefixesInAnyOrder) {
    const auto found = courts::search("Ленинский суд кемер");
    ASSERT_FALSE(found.empty());
    EXPECT_EQ(found.front().name, "Ленинский районный суд г. Кемерово (Кемеровская область - Кузбасс)");
    EXPECT_EQ(codes(courts::search("кемер суд ленинский")), codes(found));
    for (const auto& c : found) EXPECT_NE(courts::fold(c.name).find("ленинск"), std::string::npos) << c.name;

    // The data spells this court with ё; е and Ё in the query find it alike.
    const auto yo = courts::search("олёкминский");
    // Pinning the size first keeps the comparisons below from passing on two empty lists.
    ASSERT_EQ(yo.size(), 1u);
    EXPECT_EQ(codes(courts::search("ОЛЕКМИНСКИЙ")), codes(yo));
    EXPECT_EQ(codes(courts::search("ОлЁкмин")), codes(yo));

    // A hyphenated region name splits into two words, each matched on its own.
    const auto kb = courts::search("Кабардино-Балкарская");
    ASSERT_FALSE(kb.empty());
    EXPECT_EQ(codes(courts::search("балкарская кабардино")), codes(kb));
    for (const auto& c : kb) EXPECT_EQ(c.region, "Кабардино-Балкарская Республика");

    // Every query word must match; a word matching nothing rules the court out.
    EXPECT_TRUE(courts::search("ленинский zzzz").empty());
}

TEST(Courts, SearchByCodeWords) {
    const auto one = courts::search("77rs0001");
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].code, "77RS0001");

    const auto prefix = courts::search("77rs");
    // More courts share this prefix than the limit allows, so the result is cut to exactly
    // kSearchLimit.
    ASSERT_EQ(prefix.size(), courts::kSearchLimit);
    for (const auto& c : prefix) EXPECT_TRUE(c.code.starts_with("77RS")) << c.code;
}

TEST(Courts, SearchKeepsDirectoryOrderAndStopsAtThirty) {
    const auto found = courts::search("суд");
    ASSERT_EQ(found.size(), courts::kSearchLimit);
    const auto& all = courts::directory();
    std::vector<Court> first(all.begin(), all.begin() + courts::kSearchLimit);
    EXPECT_EQ(found, first);  // every court's name holds the word суд

    EXPECT_TRUE(courts::search("").empty());
    // Punctuation folds to blanks and leaves no words; such a query returns nothing rather than
    // every court.
    EXPECT_TRUE(courts::search(" -- «». / ").empty());
}

TEST(Courts, SearchCourtsPrefersTheUidsCourt) {
    // The words also name a Ленинский court, yet only the court of the UID comes back.
    const auto by_uid = courts::search_courts("Дело № 2-1234/2024 УИД 77RS0001-02-2024-001234-56 Ленинский суд");
    EXPECT_EQ(codes(by_uid), std::vector<std::string>{"77RS0001"});
    // A UID with an unknown court does not fall back to the word "суд", which alone would fill the
    // limit.
    EXPECT_TRUE(courts::search_courts("00RS9999-01-2024-000001-01 суд").empty());
    EXPECT_EQ(codes(courts::search_courts("Хамовнический")), std::vector<std::string>{"77RS0030"});
}

TEST(Courts, ArbitrazhNumbers) {
    struct Case {
        const char* text;
        bool arbitrazh;
    };
    // Accepted words start with А, Cyrillic or Latin in either case, followed by digits and two
    // separators, where "-" and "/" may swap places. Leading № signs are skipped, but an opening
    // bracket is not. "А40-12345" fails for want of the second separator.
    const std::vector<Case> cases = {
        {"А40-12345/2024", true},
        {"дело №a12-345/2023", true},
        {"№№A40-1/2024", true},
        {"а40/1-2024", true},
        {"А40-12345", false},
        {"А-1/2024", false},
        {"2-1234/2024", false},
        {"Б40-12345/2024", false},
        {"(А40-12345/2024)", false},
        {"А40\u00A0-12345/2024", false},  // the no-break space splits the word
        {"", false},
        {"№", false},
    };
    for (const auto& c : cases) EXPECT_EQ(courts::is_arbitrazh(c.text), c.arbitrazh) << c.text;
}

TEST(Courts, JsonReadsAndWritesTheFiveKeys) {
    const Court court{"77RS0001", "Суд", "Город Москва", "https://example.test/rs/x", "mos_gorsud"};
    // ordered_json keeps insertion order, so the dump below also fixes the order of the keys;
    // plain json would sort them.
    nlohmann::ordered_json j = court;
    EXPECT_EQ(j.dump(), R"({"code":"77RS0001","name":"Суд","region":"Город Москва",)"
                        R"("site":"https://example.test/rs/x","kind":"mos_gorsud"})");

    // Keys may come in another order, an unknown key is ignored and an empty site is accepted.
    const auto read = courts::read_directory(
        R"([{"kind":"gas","site":"","region":"R","name":"N","code":"01RS0001","extra":1}])");
    EXPECT_EQ(read, (std::vector<Court>{{"01RS0001", "N", "R", "", "gas"}}));
    // The kind key is missing here; below, a numeric code is refused rather than converted to
    // text.
    EXPECT_THROW(courts::read_directory(R"([{"code":"01RS0001","name":"N","region":"R","site":""}])"),
                 nlohmann::json::exception);
    EXPECT_THROW(courts::read_directory(R"([{"code":1,"name":"N","region":"R","site":"","kind":"gas"}])"),
                 nlohmann::json::exception);
    EXPECT_THROW(courts::read_directory("not json"), nlohmann::json::exception);
}

} // namespace
