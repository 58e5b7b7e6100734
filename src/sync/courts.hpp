#pragma once

// The built-in directory of courts of general jurisdiction (compiled in from
// courts.json) and the lookups over it.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace dumvel::sync::courts {

struct Court {
    std::string code;    // e.g. "77RS0001": region digits, level letters, number
    std::string name;
    std::string region;
    std::string site;    // scheme and host, or the court's page on the Moscow portal; may be empty
    std::string kind;    // "gas" or "mos_gorsud"

    bool operator==(const Court&) const = default;
};

inline constexpr std::size_t kSearchLimit = 30;

// The whole directory in data-file order; built once on first use, shared
// read-only afterwards. Unreadable embedded data throws std::logic_error.
const std::vector<Court>& directory();

// Reads a directory from JSON text (an array of Court objects, every key
// required, unknown keys ignored); throws nlohmann::json::exception.
std::vector<Court> read_directory(std::string_view json_text);

// First court whose code equals the trimmed text, ignoring ASCII case.
std::optional<Court> by_code(std::string_view code);

// by_code of the text before the first '-' (the whole text without one).
std::optional<Court> by_uid(std::string_view uid);

// Search form: full lower-case, ё as е, anything not alphanumeric as a blank.
std::string fold(std::string_view text);

// At most kSearchLimit courts, in directory order, whose name, region and code
// have, for every query word, a word starting with it.
std::vector<Court> search(std::string_view query);

// What the court search answers for a query: the court of a UID in it (or
// nothing), else the word search.
std::vector<Court> search_courts(std::string_view query);

// Whether the text holds an arbitrazh case number such as А40-12345/2024.
bool is_arbitrazh(std::string_view text);

void to_json(nlohmann::ordered_json& j, const Court& court);
void from_json(const nlohmann::ordered_json& j, Court& court);
void from_json(const nlohmann::json& j, Court& court);

} // namespace dumvel::sync::courts
