/*
 * Answers court lookups by scanning one list parsed from the embedded JSON text. The first lookup
 * builds that list through directory(), and later ones share it and return copies of its entries.
 * A query holding a UID goes through by_code; other text is folded and matched word by word.
 * Recognising arbitrazh numbers needs no list and works on the text alone.
 */
#include "sync/courts.hpp"

#include <algorithm>
#include <stdexcept>

#include "sync/case_ref.hpp"
#include "util/unicode.hpp"

namespace dumvel::sync::courts {

namespace data {
extern const std::string_view kCourtsJson;
}

namespace {

namespace uc = dumvel::util::unicode;

// The words are copied because the folded text they are cut from ends with this call.
std::vector<std::string> folded_words(std::string_view text) {
    const std::string folded = fold(text);
    std::vector<std::string> words;
    for (std::string_view w : uc::split_white_space(folded)) words.emplace_back(w);
    return words;
}

// Words may match in any order and field: "мос гор" finds a region "город Москва". An empty word
// list would match every court, so search returns before calling this.
bool matches(const std::vector<std::string>& query_words, const Court& court) {
    const auto words = folded_words(court.name + " " + court.region + " " + court.code);
    return std::ranges::all_of(query_words, [&](const std::string& q) {
        return std::ranges::any_of(words, [&](const std::string& w) { return w.starts_with(q); });
    });
}

template <typename Json>
void read_court(const Json& j, Court& court) {
    j.at("code").get_to(court.code);
    j.at("name").get_to(court.name);
    j.at("region").get_to(court.region);
    j.at("site").get_to(court.site);
    j.at("kind").get_to(court.kind);
}

// Thrown inside the static's initialisation, the error leaves the list unbuilt, and the next
// directory() call tries again.
std::vector<Court> load() {
    try {
        return read_directory(data::kCourtsJson);
    } catch (const std::exception& e) {
        throw std::logic_error(std::string("courts.json is valid: ") + e.what());
    }
}

} // namespace

std::vector<Court> read_directory(std::string_view json_text) {
    return nlohmann::json::parse(json_text).get<std::vector<Court>>();
}

const std::vector<Court>& directory() {
    // A function-local static: concurrent first callers wait for the one build.
    static const std::vector<Court> courts = load();
    return courts;
}

std::optional<Court> by_code(std::string_view code) {
    const std::string_view wanted = uc::trim(code);
    for (const auto& court : directory()) {
        if (uc::ascii_iequal(court.code, wanted)) return court;
    }
    return std::nullopt;
}

std::optional<Court> by_uid(std::string_view uid) { return by_code(uid.substr(0, uid.find('-'))); }

std::string fold(std::string_view text) { return uc::fold(text); }

std::vector<Court> search(std::string_view query) {
    std::vector<Court> found;
    const auto query_words = folded_words(query);
    if (query_words.empty()) return found;
    for (const auto& court : directory()) {
        if (!matches(query_words, court)) continue;
        found.push_back(court);
        if (found.size() == kSearchLimit) break;
    }
    return found;
}

// A UID settles the answer: when its court is not listed the result is empty, with no word search
// after it.
std::vector<Court> search_courts(std::string_view query) {
    const auto ref = case_ref::parse(query);
    if (ref.uid) {
        if (auto court = by_uid(*ref.uid)) return {std::move(*court)};
        return {};
    }
    return search(query);
}

bool is_arbitrazh(std::string_view text) {
    for (std::string_view word : uc::split_white_space(text)) {
        std::u32string w = uc::decode(word);
        const std::size_t start = w.find_first_not_of(U'№');
        // Skips a word that is only "№" and guarantees that w[start + 1] exists.
        if (start == std::u32string::npos || start + 1 >= w.size()) continue;
        const char32_t letter = w[start];
        // Latin and Cyrillic letters both count. In "№А40-12345/2024" start is 1, the letter is А,
        // the next character is 4, and the dash and slash are both present.
        const bool a = letter == U'A' || letter == U'a' || letter == U'А' || letter == U'а';
        if (a && uc::is_ascii_digit(w[start + 1]) && word.find('-') != std::string_view::npos &&
            word.find('/') != std::string_view::npos) {
            return true;
        }
    }
    return false;
}

void to_json(nlohmann::ordered_json& j, const Court& court) {
    j = nlohmann::ordered_json::object();
    j["code"] = court.code;
    j["name"] = court.name;
    j["region"] = court.region;
    j["site"] = court.site;
    j["kind"] = court.kind;
}

void from_json(const nlohmann::ordered_json& j, Court& court) { read_court(j, court); }

void from_json(const nlohmann::json& j, Court& court) { read_court(j, court); }

} // namespace dumvel::sync::courts
