#pragma once

// Picks the identifiers Russian courts give a case (the unique case identifier
// and the number INDEX-SEQ/YEAR) out of pasted free text.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace dumvel::sync::case_ref {

struct ParsedCaseRef {
    std::string case_type;              // kind of proceedings by the index, or empty
    std::string index;                  // "2", "2а", "М", ... or empty
    std::optional<std::uint32_t> seq;
    std::optional<std::int32_t> year;   // 2000..2100
    std::optional<std::string> number;  // INDEX-SEQ/YEAR, only with both seq and year
    std::optional<std::string> uid;     // upper-cased
    std::string region;                 // by the UID's first two digits, or empty

    bool operator==(const ParsedCaseRef&) const = default;
};

// Never fails: text without a case reference gives the empty record.
ParsedCaseRef parse(std::string_view text);

// Kind of proceedings for a number's index ("Уголовное", ...), empty when unknown.
std::string_view case_type_for(std::string_view index);

// Region named by a two-digit code ("77" -> "город Москва"), empty for "00" and
// anything else.
std::string_view region_for(std::string_view code);

// caseType, index, seq, year, number, uid, region, in that order; every key written.
void to_json(nlohmann::ordered_json& j, const ParsedCaseRef& ref);

} // namespace dumvel::sync::case_ref
