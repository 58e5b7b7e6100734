/*
 * Checks how free text pasted by a user is read into a case reference: number, unique identifier,
 * and the case type and region that follow from them. Tables of inputs go through parse, and
 * mostly the whole record is compared, so a field set by mistake fails as surely as one missed.
 * The text is read token by token; the first token with the form of a case number and the first
 * with the form of an identifier win, whichever comes first. The JSON form and the two lookup
 * tables are checked at the end.
 */
#include "sync/case_ref.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace dumvel::sync::case_ref {
// Failures print the record as its JSON.
void PrintTo(const ParsedCaseRef& r, std::ostream* os) {
    // GoogleTest finds this function by argument-dependent lookup, so it has to stay in the
    // namespace of ParsedCaseRef.
    nlohmann::ordered_json j = r;
    *os << j.dump();
}
} // namespace dumvel::sync::case_ref

namespace {

using dumvel::sync::case_ref::ParsedCaseRef;
using dumvel::sync::case_ref::parse;

// `number` is expected only where index, seq and year are all known: "2-1234" has no year and
// "2-/2024" no seq, so both leave it empty, yet the case type still follows from the index.
struct NumberCase {
    std::string input;
    std::string index;
    std::optional<std::uint32_t> seq;
    std::optional<std::int32_t> year;
    std::optional<std::string> number;
    std::string case_type;
};

// Leaves uid and region at their defaults, so comparing with the result also shows that a plain
// number sets neither.
ParsedCaseRef number_only(const NumberCase& c) {
    ParsedCaseRef r;
    r.index = c.index;
    r.seq = c.seq;
    r.year = c.year;
    r.number = c.number;
    r.case_type = c.case_type;
    return r;
}

// The number is put together again from its parts, not copied: "1-07/2024" gives seq 7 and
// "1-7/2024". The index keeps its zero, so "02" stays "02" and finds no case type. Letters are
// brought to one form: "2А" becomes "2а", and a Latin or small "m" becomes the Cyrillic capital
// «М». The years 2000 and 2100 are the outermost accepted, and 4294967295 is the largest seq that
// 32 bits hold.
TEST(CaseRef, NumbersAsThePastedTextGivesThem) {
    const std::vector<NumberCase> cases = {
        {"Дело № 2-1234/2024", "2", 1234, 2024, "2-1234/2024", "Гражданское"},
        {"№2-1234/2024", "2", 1234, 2024, "2-1234/2024", "Гражданское"},
        {"N#№n2-1234/2024", "2", 1234, 2024, "2-1234/2024", "Гражданское"},
        {"2а-15/2023", "2а", 15, 2023, "2а-15/2023", "Административное"},
        {"2А-15/2023", "2а", 15, 2023, "2а-15/2023", "Административное"},
        {"12а-3/2022", "12а", 3, 2022, "12а-3/2022", "Административное"},
        {"2б-1/2024", "2б", 1, 2024, "2б-1/2024", ""},
        {"М-512/2024", "М", 512, 2024, "М-512/2024", ""},
        {"m-512/2024", "М", 512, 2024, "М-512/2024", ""},
        {"м-512/2024", "М", 512, 2024, "М-512/2024", ""},
        {"1-07/2024", "1", 7, 2024, "1-7/2024", "Уголовное"},
        {"22-1/2000", "22", 1, 2000, "22-1/2000", "Уголовное"},
        {"02-1/2100", "02", 1, 2100, "02-1/2100", ""},
        {"5-+4/+2024", "5", 4, 2024, "5-4/2024", "Административное"},
        {"33-4294967295/2024", "33", 4294967295u, 2024, "33-4294967295/2024", "Гражданское"},
        {"2-1234", "2", 1234, std::nullopt, std::nullopt, "Гражданское"},
        {"2-/2024", "2", std::nullopt, 2024, std::nullopt, "Гражданское"},
        // Separators: brackets and semicolons cut tokens, non-breaking and ideographic spaces too.
        {"(2-1/2024)", "2", 1, 2024, "2-1/2024", "Гражданское"},
        {"[9-1/2024];{1-2/2023}", "9", 1, 2024, "9-1/2024", "Гражданское"},
        {"дело\u00A0№\u30002-5/2024", "2", 5, 2024, "2-5/2024", "Гражданское"},
        // Only the first number counts, even when it is incomplete.
        {"2-1234 и 2-1234/2024", "2", 1234, std::nullopt, std::nullopt, "Гражданское"},
        {"1-1/2024 2-2/2024", "1", 1, 2024, "1-1/2024", "Уголовное"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(parse(c.input), number_only(c)) << c.input;
    }
}

// A token that breaks the form leaves nothing behind, not even its index. "2-" and "2-/" fail
// because both seq and year are absent, while "2-/2024" above passes with the year alone. A link
// is one token, so neither the number nor the identifier inside it is found.
TEST(CaseRef, TokensThatAreNoNumberSetNothing) {
    const std::vector<std::string> inputs = {
        "",
        " \t\u00A0\u2028 ",
        "№",
        "2a-15/2023",           // Latin a after the digit
        "2-1234/24",            // two-digit year
        "2-1234/1999",
        "2-1234/2101",
        "2-1234/-2024",
        "2-1234/",
        "2-1234/2024.",         // trailing dot stays in the token
        "2-12x/2024",
        "2-4294967296/2024",    // seq overflows 32 bits
        "2-",
        "2-/",
        "2--1/2024",
        "123-1/2024",           // three digits
        "2аб-1/2024",
        "-1/2024",
        "\"2-1/2024\"",         // quotes stay in the token
        "«2-1/2024»",
        "Д-1/2024",
        "https://example.test/card?number=2-1/2024&uid=77RS0001-02-2024-001234-56",
    };
    for (const auto& input : inputs) {
        EXPECT_EQ(parse(input), ParsedCaseRef{}) << input;
    }
}

// "2-1/24" has a two-digit year, so it is no number and does not use up the place of the first
// one. An incomplete but well-formed "2-1234" does use it up, as the table above shows.
TEST(CaseRef, FailedTokenLeavesLaterNumbersFree) {
    const auto r = parse("2-1/24 3-5/2024");
    EXPECT_EQ(r.index, "3");
    EXPECT_EQ(r.number, "3-5/2024");
    EXPECT_EQ(r.case_type, "");
}

// The form is strict: "77RS001" is one digit short, and a trailing dot or an extra group spoils
// the whole token. The region comes from the first two digits; "00" names none, yet the identifier
// is kept.
TEST(CaseRef, UniqueIdentifiers) {
    struct Case {
        std::string input;
        std::optional<std::string> uid;
        std::string region;
    };
    const std::vector<Case> cases = {
        {"77rs0001-02-2024-001234-56", "77RS0001-02-2024-001234-56", "город Москва"},
        {"УИД: 50RS0002-01-2023-000001-11", "50RS0002-01-2023-000001-11", "Московская область"},
        {"15OS0000-01-2023-000001-11", "15OS0000-01-2023-000001-11", "Республика Северная Осетия — Алания"},
        {"94RS0001-01-2023-000001-11", "94RS0001-01-2023-000001-11", "город Байконур"},
        {"00RS0001-01-2023-000001-11", "00RS0001-01-2023-000001-11", ""},
        {"77RS0001-02-2024-001234-56.", std::nullopt, ""},
        {"77RS0001-02-2024-001234-56-1", std::nullopt, ""},
        {"77RS001-02-2024-001234-56", std::nullopt, ""},
        {"77RS0001-02-2024-01234-56", std::nullopt, ""},
        {"77РС0001-02-2024-001234-56", std::nullopt, ""},  // Cyrillic letters
        {"7ARS0001-02-2024-001234-56", std::nullopt, ""},
    };
    for (const auto& c : cases) {
        const auto r = parse(c.input);
        EXPECT_EQ(r.uid, c.uid) << c.input;
        EXPECT_EQ(r.region, c.region) << c.input;
        // An identifier is full of digits and dashes, but must not be taken for a case number.
        EXPECT_EQ(r.number, std::nullopt) << c.input;
    }
}

TEST(CaseRef, UidAndNumberTogetherInEitherOrder) {
    ParsedCaseRef expected;
    expected.case_type = "Гражданское";
    expected.index = "2";
    expected.seq = 1234;
    expected.year = 2024;
    expected.number = "2-1234/2024";
    expected.uid = "77RS0001-02-2024-001234-56";
    expected.region = "город Москва";
    EXPECT_EQ(parse("Дело № 2-1234/2024 УИД 77RS0001-02-2024-001234-56"), expected);
    // The comma after the identifier ends its token; a dot in that place would have become part of
    // it.
    EXPECT_EQ(parse("УИД 77rs0001-02-2024-001234-56, дело №2-1234/2024"), expected);

    // The first identifier stays, and the region goes with it and not with the second.
    const auto two = parse("23RS0001-01-2020-000001-01 77RS0001-02-2024-001234-56");
    EXPECT_EQ(two.uid, "23RS0001-01-2020-000001-01");
    EXPECT_EQ(two.region, "Краснодарский край");
}

// Keys are written even when nothing was found: texts as "", optional values as null. seq and year
// are JSON numbers, not strings.
TEST(CaseRef, JsonKeysInOrderWithNulls) {
    nlohmann::ordered_json empty = parse("");
    EXPECT_EQ(empty.dump(),
              R"({"caseType":"","index":"","seq":null,"year":null,"number":null,"uid":null,"region":""})");
    nlohmann::ordered_json full = parse("№ 2а-7/2024 77RS0001-02-2024-001234-56");
    EXPECT_EQ(full.dump(), R"({"caseType":"Административное","index":"2а","seq":7,"year":2024,)"
                           R"("number":"2а-7/2024","uid":"77RS0001-02-2024-001234-56","region":"город Москва"})");
}

// The letter belongs to the index: "33а" is administrative, while "33" in the table above is
// civil. Region codes need both digits, so "7" finds nothing, and two codes may share a region, as
// 77 and 99 do.
TEST(CaseRef, Tables) {
    using dumvel::sync::case_ref::case_type_for;
    using dumvel::sync::case_ref::region_for;
    EXPECT_EQ(case_type_for("12"), "Уголовное");
    EXPECT_EQ(case_type_for("33а"), "Административное");
    EXPECT_EQ(case_type_for("3"), "");
    EXPECT_EQ(case_type_for("М"), "");
    EXPECT_EQ(region_for("01"), "Республика Адыгея");
    EXPECT_EQ(region_for("86"), "Ханты-Мансийский автономный округ — Югра");
    EXPECT_EQ(region_for("99"), "город Москва");
    EXPECT_EQ(region_for("00"), "");
    EXPECT_EQ(region_for("7"), "");
}

} // namespace
