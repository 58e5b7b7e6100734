/*
 * Finds a case number and a court UID in free text and derives the case type and the region from
 * them. parse() cuts the text into tokens, strips number signs and tries each token first as a
 * UID, then as a number of the form index-seq/year; the first match of each kind is kept. Numbers
 * are rebuilt from their parsed parts, so different spellings give one text. Tokens that fit
 * neither form are passed over without an error, and a text without matches gives an empty result.
 */
#include "sync/case_ref.hpp"

#include <array>
#include <string_view>
#include <utility>
#include <vector>

#include "util/unicode.hpp"

namespace dumvel::sync::case_ref {
namespace {

namespace uc = dumvel::util::unicode;

constexpr std::string_view kCriminal = "Уголовное";
constexpr std::string_view kCivil = "Гражданское";
constexpr std::string_view kAdministrative = "Административное";

// Keys are compared exactly with what parse_index() yields, so the letter has to be a lower-case
// Cyrillic one. An index that is absent here, such as "М", has no type.
constexpr std::array<std::pair<std::string_view, std::string_view>, 15> kCaseTypes = {{
    {"1", kCriminal}, {"10", kCriminal}, {"12", kCriminal}, {"13", kCriminal},
    {"14", kCriminal}, {"15", kCriminal}, {"22", kCriminal},
    {"2", kCivil}, {"9", kCivil}, {"33", kCivil},
    {"5", kAdministrative}, {"2а", kAdministrative}, {"3а", kAdministrative},
    {"12а", kAdministrative}, {"33а", kAdministrative},
}};

// Index = the two-digit code; 00 has no region.
constexpr std::array<std::string_view, 100> kRegions = {
    "",
    "Республика Адыгея",
    "Республика Башкортостан",
    "Республика Бурятия",
    "Республика Алтай",
    "Республика Дагестан",
    "Республика Ингушетия",
    "Кабардино-Балкарская Республика",
    "Республика Калмыкия",
    "Карачаево-Черкесская Республика",
    "Республика Карелия",
    "Республика Коми",
    "Республика Марий Эл",
    "Республика Мордовия",
    "Республика Саха (Якутия)",
    "Республика Северная Осетия — Алания",
    "Республика Татарстан",
    "Республика Тыва",
    "Удмуртская Республика",
    "Республика Хакасия",
    "Чеченская Республика",
    "Чувашская Республика",
    "Алтайский край",
    "Краснодарский край",
    "Красноярский край",
    "Приморский край",
    "Ставропольский край",
    "Хабаровский край",
    "Амурская область",
    "Архангельская область",
    "Астраханская область",
    "Белгородская область",
    "Брянская область",
    "Владимирская область",
    "Волгоградская область",
    "Вологодская область",
    "Воронежская область",
    "Ивановская область",
    "Иркутская область",
    "Калининградская область",
    "Калужская область",
    "Камчатский край",
    "Кемеровская область",
    "Кировская область",
    "Костромская область",
    "Курганская область",
    "Курская область",
    "Ленинградская область",
    "Липецкая область",
    "Магаданская область",
    "Московская область",
    "Мурманская область",
    "Нижегородская область",
    "Новгородская область",
    "Новосибирская область",
    "Омская область",
    "Оренбургская область",
    "Орловская область",
    "Пензенская область",
    "Пермский край",
    "Псковская область",
    "Ростовская область",
    "Рязанская область",
    "Самарская область",
    "Саратовская область",
    "Сахалинская область",
    "Свердловская область",
    "Смоленская область",
    "Тамбовская область",
    "Тверская область",
    "Томская область",
    "Тульская область",
    "Тюменская область",
    "Ульяновская область",
    "Челябинская область",
    "Забайкальский край",
    "Ярославская область",
    "город Москва",
    "город Санкт-Петербург",
    "Еврейская автономная область",
    "Забайкальский край",
    "Пермский край",
    "Камчатский край",
    "Ненецкий автономный округ",
    "Красноярский край",
    "Иркутская область",
    "Ханты-Мансийский автономный округ — Югра",
    "Чукотский автономный округ",
    "Красноярский край",
    "Ямало-Ненецкий автономный округ",
    "Московская область",
    "Республика Крым",
    "город Севастополь",
    "Краснодарский край",
    "город Байконур",
    "Чеченская Республика",
    "Свердловская область",
    "город Москва",
    "город Санкт-Петербург",
    "город Москва",
};

// '-' and '/' are not among them because they belong inside numbers and UIDs.
constexpr std::u32string_view kSeparators = U"~()[]{},;";
// The Latin N in both cases stands in for the number sign.
constexpr std::u32string_view kNumberSigns = U"Nn#№";

bool is_separator(char32_t c) {
    return uc::is_white_space(c) || kSeparators.find(c) != std::u32string_view::npos;
}

// The pieces are views into `text` and are valid only as long as it is. Separators in a row give
// no empty tokens: "№ 2-15/2024 ~ М-3/2024" becomes "№", "2-15/2024" and "М-3/2024".
std::vector<std::string_view> tokens(std::string_view text) {
    std::vector<std::string_view> out;
    std::size_t start = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t here = pos;
        // next() moves `pos` past the character it reads, so `here` is where a separator begins
        // and `pos` where the next token may start, even when the separator takes several bytes.
        if (is_separator(uc::next(text, pos))) {
            if (here > start) out.push_back(text.substr(start, here - start));
            start = pos;
        }
    }
    if (start < text.size()) out.push_back(text.substr(start));
    return out;
}

// Only leading signs go: "№2-15/2024" becomes "2-15/2024", and a lone "№" becomes empty, which
// parse() skips.
std::string_view strip_number_signs(std::string_view token) {
    std::size_t pos = 0;
    while (pos < token.size()) {
        std::size_t after = pos;
        if (kNumberSigns.find(uc::next(token, after)) == std::u32string_view::npos) break;
        pos = after;
    }
    return token.substr(pos);
}

bool ascii_digit(char c) { return c >= '0' && c <= '9'; }
bool ascii_letter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }

// True for an empty text, so callers check the length themselves.
bool all_digits(std::string_view s) {
    for (char c : s) {
        if (!ascii_digit(c)) return false;
    }
    return true;
}

// Empty parts are kept and there is at least one part: "a--b" gives three. A doubled dash
// therefore changes the count that is_uid() checks.
std::vector<std::string_view> split(std::string_view s, char sep) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (std::size_t at; (at = s.find(sep, start)) != std::string_view::npos; start = at + 1) {
        parts.push_back(s.substr(start, at - start));
    }
    parts.push_back(s.substr(start));
    return parts;
}

// Accepts the shape 77RS0001-01-2024-000123-45. Lengths are in bytes, so Cyrillic look-alikes of
// the two letters fail: they take two bytes each and make the first part 10 long, not 8.
bool is_uid(std::string_view token) {
    const auto parts = split(token, '-');
    if (parts.size() != 5) return false;
    const std::string_view court = parts[0];
    if (court.size() != 8) return false;
    // Two digits, two ASCII letters of either case and four digits.
    if (!all_digits(court.substr(0, 2)) || !ascii_letter(court[2]) || !ascii_letter(court[3]) ||
        !all_digits(court.substr(4))) {
        return false;
    }
    constexpr std::array<std::size_t, 4> kLengths = {2, 4, 6, 2};
    for (std::size_t i = 0; i < kLengths.size(); ++i) {
        if (parts[i + 1].size() != kLengths[i] || !all_digits(parts[i + 1])) return false;
    }
    return true;
}

// Decimal digits after an optional sign, with no overflow past `limit`.
std::optional<std::int64_t> parse_decimal(std::string_view s, bool allow_minus, std::int64_t limit) {
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || (allow_minus && s[0] == '-'))) {
        negative = s[0] == '-';
        s.remove_prefix(1);
    }
    // A sign alone is no number, and neither is an empty text.
    if (s.empty() || !all_digits(s)) return std::nullopt;
    std::int64_t value = 0;
    for (char c : s) {
        value = value * 10 + (c - '0');
        // Stopping at the first step past limit + 1 keeps the next multiplication far inside 64
        // bits for the limits used here, however long the text. The extra 1 leaves room for the
        // lowest negative value, and the check below refuses it when positive.
        if (value > limit + 1) return std::nullopt;
    }
    if (negative) value = -value;
    if (value > limit || value < -limit - 1) return std::nullopt;
    return value;
}

// Accepts 0 to 4294967295 and a leading plus but no minus; leading zeros vanish, so "0015" gives
// 15.
std::optional<std::uint32_t> parse_seq(std::string_view s) {
    const auto v = parse_decimal(s, false, 0xFFFFFFFFLL);
    if (!v) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

// Only full years from 2000 to 2100 pass: "24" is refused, and parse_number() then refuses the
// token.
std::optional<std::int32_t> parse_year(std::string_view s) {
    const auto v = parse_decimal(s, true, 0x7FFFFFFFLL);
    if (!v || *v < 2000 || *v > 2100) return std::nullopt;
    return static_cast<std::int32_t>(*v);
}

// The index of a number's head ("2", "12а", "М"), or nothing when the head is no index.
std::optional<std::string> parse_index(std::string_view head_text) {
    const std::u32string head = uc::decode(uc::trim(head_text));
    // Counted in characters after decoding, so a Cyrillic letter counts as one. The longest index
    // is two digits and a letter.
    if (head.empty() || head.size() > 3) return std::nullopt;
    std::string index;
    std::size_t i = 0;
    if (uc::is_ascii_digit(head[0])) {
        index.push_back(static_cast<char>(head[0]));
        i = 1;
        if (head.size() > 1 && uc::is_ascii_digit(head[1])) {
            index.push_back(static_cast<char>(head[1]));
            i = 2;
        }
    } else if (head[0] == U'M' || head[0] == U'm' || head[0] == U'М' || head[0] == U'м') {
        // Latin and Cyrillic M in either case all become the Cyrillic capital, so one index has
        // one spelling.
        index = "М";
        i = 1;
    } else {
        return std::nullopt;
    }
    if (i == head.size()) return index;
    // One closing letter is allowed if it is not ASCII, and it is lowered: "2А" gives "2а", while
    // "2a" with a Latin letter is refused. A third digit, as in "123", fails here too.
    if (head.size() - i == 1 && uc::is_alphabetic(head[i]) && !uc::is_ascii_letter(head[i])) {
        index += uc::encode(uc::lower_mapping(head[i]));
        return index;
    }
    return std::nullopt;
}

// At least one of `seq` and `year` is set in a parsed number: "2-15" has no year and "2-/2024" has
// no seq.
struct Number {
    std::string index;
    std::optional<std::uint32_t> seq;
    std::optional<std::int32_t> year;
};

std::optional<Number> parse_number(std::string_view token) {
    // The first dash ends the index. A further one falls into the seq or the year and makes the
    // token fail, as in "2-15-1/2024".
    const std::size_t dash = token.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    auto index = parse_index(token.substr(0, dash));
    if (!index) return std::nullopt;

    const std::string_view tail = token.substr(dash + 1);
    const std::size_t slash = tail.find('/');
    // Without a slash `slash` is npos and the whole tail is the seq.
    const std::string_view seq_text = tail.substr(0, slash);

    Number number{std::move(*index), std::nullopt, std::nullopt};
    if (!seq_text.empty()) {
        number.seq = parse_seq(seq_text);
        // An empty seq is allowed, but one that is present and unreadable refuses the token.
        if (!number.seq) return std::nullopt;
    }
    if (slash == std::string_view::npos) {
        if (!number.seq) return std::nullopt;
        return number;
    }
    number.year = parse_year(tail.substr(slash + 1));
    // After a slash the year is required, so "2-15/" is no number, though "2-15" is.
    if (!number.year) return std::nullopt;
    return number;
}

void take_number(ParsedCaseRef& ref, Number number) {
    ref.case_type = std::string(case_type_for(number.index));
    ref.seq = number.seq;
    ref.year = number.year;
    // The full number is written only when both parts are known, and from their values:
    // "2а-0015/2024" becomes "2а-15/2024".
    if (number.seq && number.year) {
        ref.number = number.index + "-" + std::to_string(*number.seq) + "/" + std::to_string(*number.year);
    }
    // Moved last because the type and the number above still read it.
    ref.index = std::move(number.index);
}

} // namespace

// An unknown index gives an empty view, not an error. The result points at constants and stays
// valid.
std::string_view case_type_for(std::string_view index) {
    for (const auto& [key, type] : kCaseTypes) {
        if (key == index) return type;
    }
    return {};
}

std::string_view region_for(std::string_view code) {
    // This check keeps the index below between 0 and 99, the bounds of the table; "7" and "7a"
    // give an empty region, as "00" does.
    if (code.size() != 2 || !all_digits(code)) return {};
    return kRegions[static_cast<std::size_t>((code[0] - '0') * 10 + (code[1] - '0'))];
}

ParsedCaseRef parse(std::string_view text) {
    ParsedCaseRef ref;
    for (std::string_view raw : tokens(text)) {
        // Stripping the sign can lay blanks bare, hence the second trim.
        const std::string_view token = uc::trim(strip_number_signs(uc::trim(raw)));
        if (token.empty()) continue;
        // The UID comes first and `continue` keeps it from being tried as a number. A second UID
        // does reach parse_number(), where its long first part is no index.
        if (!ref.uid && is_uid(token)) {
            ref.uid = uc::to_upper(token);
            // The region comes only from the first two digits of the UID; a number without a UID
            // leaves it empty.
            ref.region = std::string(region_for(token.substr(0, 2)));
            continue;
        }
        // The index is checked too because a number without seq or year leaves ref.number unset.
        // The first number found thus closes the search, even if it is partial: after "2-15" a
        // later "2-16/2024" is not taken.
        if (!ref.number && ref.index.empty()) {
            if (auto number = parse_number(token)) take_number(ref, std::move(*number));
        }
    }
    return ref;
}

// Every key is written in any case. Missing optional values become null, while an unknown type,
// index or region is an empty text.
void to_json(nlohmann::ordered_json& j, const ParsedCaseRef& ref) {
    const auto or_null = [](const auto& v) { return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr); };
    j = nlohmann::ordered_json::object();
    j["caseType"] = ref.case_type;
    j["index"] = ref.index;
    j["seq"] = or_null(ref.seq);
    j["year"] = or_null(ref.year);
    j["number"] = or_null(ref.number);
    j["uid"] = or_null(ref.uid);
    j["region"] = ref.region;
}

} // namespace dumvel::sync::case_ref
