/*
 * Decodes, encodes, classifies, trims, folds and compares UTF-8 text. Decoding rests on next,
 * which turns ill-formed bytes into the replacement character, and encoding on append;
 * white_space_at and fold decode short characters themselves and must agree with next. Case
 * mapping and folding share tables built from ICU on first use, with direct ICU calls for code
 * points above them. The distance functions count code points: levenshtein gives the exact number,
 * while levenshtein_within and NearText::within answer limit + 1 for anything further than the
 * limit.
 */
#include "util/unicode.hpp"

#include <algorithm>
#include <array>
#include <numeric>

#include <unicode/uchar.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

namespace dumvel::util::unicode {
namespace {

bool in(unsigned char b, unsigned char lo, unsigned char hi) { return b >= lo && b <= hi; }

// Range allowed for the second byte after a given lead byte (Unicode table 3-7).
std::pair<unsigned char, unsigned char> second_range(unsigned char lead) {
    // E0 and F0 raise the lower bound to shut out overlong forms, ED lowers the upper one to shut
    // out surrogates, and F4 stops at U+10FFFF.
    switch (lead) {
    case 0xE0: return {0xA0, 0xBF};
    case 0xED: return {0x80, 0x9F};
    case 0xF0: return {0x90, 0xBF};
    case 0xF4: return {0x80, 0x8F};
    default: return {0x80, 0xBF};
    }
}

// ICU's root locale is the empty name; a null name would mean the process default.
constexpr const char* kRootLocale = "";

enum class Case { Lower, Upper };

// Maps one code point without its neighbours; the result can be longer, as U+00DF upper-cased is
// the two letters SS. A value above U+10FFFF, or one ICU fails on, comes back unchanged.
std::u32string icu_map_case(char32_t c, Case which) {
    UChar src[2];
    int32_t src_len = 0;
    UBool bad = false;
    U16_APPEND(src, src_len, 2, static_cast<UChar32>(c), bad);
    if (bad) return std::u32string(1, c);

    UChar dest[16];
    UErrorCode err = U_ZERO_ERROR;
    int32_t len = which == Case::Lower
        ? u_strToLower(dest, 16, src, src_len, kRootLocale, &err)
        : u_strToUpper(dest, 16, src, src_len, kRootLocale, &err);
    if (U_FAILURE(err) || len > 16) return std::u32string(1, c);

    std::u32string out;
    for (int32_t i = 0; i < len;) {
        UChar32 cp;
        U16_NEXT(dest, i, len, cp);
        out.push_back(static_cast<char32_t>(cp));
    }
    return out;
}

// Latin, Greek and Cyrillic text maps through a table built once from ICU;
// the word search folds every directory record for every query.
constexpr char32_t kTableSize = 0x800;

struct CaseTable {
    std::array<std::u32string, kTableSize> lower;
    std::array<std::u32string, kTableSize> upper;

    CaseTable() {
        for (char32_t c = 0; c < kTableSize; ++c) {
            lower[c] = icu_map_case(c, Case::Lower);
            upper[c] = icu_map_case(c, Case::Upper);
        }
    }
};

const CaseTable& case_table() {
    static const CaseTable table;
    return table;
}

std::u32string map_case(char32_t c, Case which) {
    if (c < kTableSize) {
        const auto& table = case_table();
        return which == Case::Lower ? table.lower[c] : table.upper[c];
    }
    return icu_map_case(c, which);
}

// Each code point is mapped alone, so a capital sigma ending a word becomes σ, not the final form
// ς.
std::string map_text(std::string_view text, Case which) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : code_points(text)) {
        for (char32_t m : map_case(c, which)) append(out, m);
    }
    return out;
}

} // namespace

// Needs pos below text.size() and moves it by at least one byte, so loops over a text end. For Ж,
// bytes D0 96, the lead gives 0x10, and 0x10 << 6 | 0x16 is 0x416.
char32_t next(std::string_view text, std::size_t& pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        ++pos;
        return lead;
    }
    int extra = 0;
    char32_t cp = 0;
    if (in(lead, 0xC2, 0xDF)) {
        extra = 1;
        cp = lead & 0x1F;
    } else if (in(lead, 0xE0, 0xEF)) {
        extra = 2;
        cp = lead & 0x0F;
    } else if (in(lead, 0xF0, 0xF4)) {
        extra = 3;
        cp = lead & 0x07;
    } else {
        ++pos;
        return kReplacement;
    }
    std::size_t i = pos + 1;
    for (int k = 0; k < extra; ++k, ++i) {
        const auto [lo, hi] = k == 0 ? second_range(lead) : std::pair<unsigned char, unsigned char>{0x80, 0xBF};
        if (i >= text.size() || !in(byte(i), lo, hi)) {
            // The offending byte is not consumed, as it may start the next character: E2 82 41
            // gives one replacement character and then A.
            pos = i;
            return kReplacement;
        }
        cp = (cp << 6) | (byte(i) & 0x3F);
    }
    pos = i;
    return cp;
}

void append(std::string& out, char32_t c) {
    // Surrogates and values past U+10FFFF have no UTF-8 form; without this the output could be
    // ill-formed.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacement;
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

std::string encode(char32_t c) {
    std::string out;
    append(out, c);
    return out;
}

std::string encode(std::u32string_view code_points) {
    std::string out;
    out.reserve(code_points.size());
    for (char32_t c : code_points) append(out, c);
    return out;
}

std::u32string decode(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) out.push_back(next(text, pos));
    return out;
}

bool is_valid(std::string_view text) {
    static constexpr std::string_view kReplacementBytes = "\xEF\xBF\xBD";
    for (std::size_t pos = 0; pos < text.size();) {
        if (static_cast<unsigned char>(text[pos]) < 0x80) {
            ++pos;
            continue;
        }
        const std::size_t start = pos;
        // next returns the replacement character for a genuine U+FFFD too, so only the source
        // bytes tell it from ill-formed input.
        if (next(text, pos) == kReplacement && text.substr(start, pos - start) != kReplacementBytes) return false;
    }
    return true;
}

std::string replace_invalid(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) append(out, next(text, pos));
    return out;
}

std::size_t count(std::string_view text) {
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < text.size(); ++n) next(text, pos);
    return n;
}

CodePoints::iterator::iterator(std::string_view text, std::size_t pos) : text_(text), pos_(pos) { load(); }

// pos_ stays on the current character and next_ behind it, so ++ need not decode the current one
// again. At the end of the text current_ is not updated and must not be read.
void CodePoints::iterator::load() {
    next_ = pos_;
    if (pos_ < text_.size()) current_ = next(text_, next_);
}

CodePoints::iterator& CodePoints::iterator::operator++() {
    pos_ = next_;
    load();
    return *this;
}

CodePoints::iterator CodePoints::iterator::operator++(int) {
    iterator old = *this;
    ++*this;
    return old;
}

bool is_white_space(char32_t c) {
    // Below U+1680 only these carry White_Space, so Latin and Cyrillic text skips the tables.
    if (c < 0x1680) return c == U' ' || (c >= U'\t' && c <= U'\r') || c == 0x85 || c == 0xA0;
    return u_isUWhiteSpace(static_cast<UChar32>(c));
}

bool is_alphabetic(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_ALPHABETIC); }

bool is_uppercase(char32_t c) { return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_UPPERCASE); }

bool is_decimal_digit(char32_t c) { return u_charType(static_cast<UChar32>(c)) == U_DECIMAL_DIGIT_NUMBER; }

// Wider than is_decimal_digit: Roman numeral signs (U+2163) and fractions (U+00BD) count as well.
bool is_numeric(char32_t c) {
    switch (u_charType(static_cast<UChar32>(c))) {
    case U_DECIMAL_DIGIT_NUMBER:
    case U_LETTER_NUMBER:
    case U_OTHER_NUMBER: return true;
    default: return false;
    }
}

bool is_alphanumeric(char32_t c) {
    // ASCII and the basic Russian alphabet without the tables: most text here is one or the other.
    if (c < 0x80) return is_ascii_letter(c) || is_ascii_digit(c);
    if ((c >= 0x0410 && c <= 0x044F) || c == 0x0401 || c == 0x0451) return true;
    return is_alphabetic(c) || is_numeric(c);
}

bool is_ascii_digit(char32_t c) { return c >= U'0' && c <= U'9'; }

bool is_ascii_letter(char32_t c) { return (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z'); }

bool is_ascii_space(char32_t c) { return c == U' ' || c == U'\t' || c == U'\n' || c == U'\f' || c == U'\r'; }

// Embeddings, overrides and isolates with their closing characters; the marks U+200E and U+200F
// are not among them.
bool is_bidi_control(char32_t c) { return (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069); }

std::string without_bidi_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t c : code_points(text)) {
        if (!is_bidi_control(c)) append(out, c);
    }
    return out;
}

namespace {

// Whether the code point at `pos` is White_Space, stepping past it as next() does. ASCII
// and two-byte characters (Cyrillic among them), most of what court cards hold, are read
// here without a call: of them only U+0085 and U+00A0 are White_Space beyond ASCII.
[[gnu::always_inline]] inline bool white_space_at(std::string_view text, std::size_t& pos) {
    const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
    const unsigned char lead = byte(pos);
    if (lead < 0x80) {
        ++pos;
        return lead == ' ' || (lead >= '\t' && lead <= '\r');
    }
    // A pair that fails these checks falls through to next, so a cut-off or ill-formed sequence
    // advances as it does elsewhere.
    if (lead >= 0xC2 && lead <= 0xDF && pos + 1 < text.size() && (byte(pos + 1) & 0xC0) == 0x80) {
        const unsigned char trail = byte(pos + 1);
        pos += 2;
        return lead == 0xC2 && (trail == 0x85 || trail == 0xA0);
    }
    return is_white_space(next(text, pos));
}

} // namespace

std::string_view trim_start(std::string_view text) {
    std::size_t pos = 0;
    while (pos < text.size()) {
        std::size_t after = pos;
        if (!white_space_at(text, after)) break;
        pos = after;
    }
    return text.substr(pos);
}

std::string_view trim_end(std::string_view text) {
    // Scanning forward keeps the decoding of ill-formed bytes the same as elsewhere.
    std::size_t end = 0;
    // `end` moves behind each character that is not white space, so the last one wins: "a b  "
    // leaves it at 3, and text of white space alone at 0.
    for (std::size_t pos = 0; pos < text.size();) {
        if (!white_space_at(text, pos)) end = pos;
    }
    return text.substr(0, end);
}

std::string_view trim(std::string_view text) { return trim_end(trim_start(text)); }

// The pieces are views into the text, which must outlive them. For " ab c" start becomes 1, the
// space at 3 closes "ab", and "c", still open at the end, is added after the loop.
std::vector<std::string_view> split_white_space(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::size_t start = 0;
    bool in_piece = false;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t here = pos;
        const bool space = white_space_at(text, pos);
        if (space && in_piece) pieces.push_back(text.substr(start, here - start));
        if (!space && !in_piece) start = here;
        in_piece = !space;
    }
    if (in_piece) pieces.push_back(text.substr(start));
    return pieces;
}

namespace {

// Whether collapsing leaves `text` as it is: its only white space is single spaces between
// other characters. Most table cells are such.
bool collapsed_already(std::string_view text) {
    bool after_space = true; // the start counts as one
    for (std::size_t pos = 0; pos < text.size();) {
        const bool space_byte = text[pos] == ' ';
        if (white_space_at(text, pos)) {
            if (!space_byte || after_space) return false;
            after_space = true;
        } else {
            after_space = false;
        }
    }
    // A trailing space leaves after_space set; so does empty text, which still counts as
    // collapsed.
    return !after_space || text.empty();
}

} // namespace

std::string collapse_white_space(std::string_view text) {
    if (collapsed_already(text)) return std::string(text);
    // One pass, no list of pieces: court cards clean every table cell through here.
    std::string out;
    out.reserve(text.size());
    // The start of the piece being read, or npos between pieces. flush writes that piece, with one
    // space before it unless it is the first, and does nothing when none is open, so "\ta \n b"
    // becomes "a b".
    std::size_t run = std::string_view::npos;
    const auto flush = [&](std::size_t end) {
        if (run == std::string_view::npos) return;
        if (!out.empty()) out.push_back(' ');
        out.append(text.substr(run, end - run));
        run = std::string_view::npos;
    };
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t here = pos;
        if (white_space_at(text, pos))
            flush(here);
        else if (run == std::string_view::npos)
            run = here;
    }
    flush(text.size());
    return out;
}

namespace {

// Expects a lower-cased code point: ё joins е, and what is neither alphabetic nor numeric becomes
// a space, so "Ёлка-2" folds to "елка 2".
char32_t fold_one(char32_t lower) {
    if (lower == U'ё') lower = U'е';
    return is_alphanumeric(lower) ? lower : U' ';
}

// What fold makes of each code point of the case table that lower-cases to one code point;
// kSeveral for the few that lower-case to more. Client review folds every card's name.
constexpr char32_t kSeveral = 0xFFFFFFFF; // not a code point

struct FoldTable {
    std::array<char32_t, kTableSize> folded{};

    FoldTable() {
        const auto& lower = case_table().lower;
        for (char32_t c = 0; c < kTableSize; ++c) folded[c] = lower[c].size() == 1 ? fold_one(lower[c][0]) : kSeveral;
    }
};

const FoldTable& fold_table() {
    static const FoldTable table;
    return table;
}

} // namespace

// Folds each character on its own; spaces are neither joined nor trimmed, and ill-formed bytes
// become spaces by way of the replacement character.
std::string fold(std::string_view text) {
    const auto& table = fold_table().folded;
    std::string out;
    out.reserve(text.size());
    const auto put = [&](char32_t c) {
        // Taken outside the table and for kSeveral, such as U+0130, whose lower case is i and a
        // combining dot; each part is folded by itself, giving "i" and a space.
        if (c >= kTableSize || table[c] == kSeveral) {
            for (char32_t lower : map_case(c, Case::Lower)) append(out, fold_one(lower));
        } else if (table[c] < 0x80) {
            out.push_back(static_cast<char>(table[c]));
        } else if (table[c] < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (table[c] >> 6)));
            out.push_back(static_cast<char>(0x80 | (table[c] & 0x3F)));
        } else {
            // Lower case can leave the two-byte range: U+023A becomes U+2C65, three bytes.
            append(out, table[c]);
        }
    };
    for (std::size_t pos = 0; pos < text.size();) {
        const auto byte = static_cast<unsigned char>(text[pos]);
        if (byte < 0x80) {
            put(byte);
            ++pos;
        } else if (byte >= 0xC2 && byte <= 0xDF && pos + 1 < text.size() && (text[pos + 1] & 0xC0) == 0x80) {
            // Two bytes (Cyrillic among them) decoded in place.
            put(((byte & 0x1Fu) << 6) | (static_cast<unsigned char>(text[pos + 1]) & 0x3Fu));
            pos += 2;
        } else {
            put(next(text, pos));
        }
    }
    return out;
}

std::u32string lower_mapping(char32_t c) { return map_case(c, Case::Lower); }

std::u32string upper_mapping(char32_t c) { return map_case(c, Case::Upper); }

std::string to_lower(std::string_view text) { return map_text(text, Case::Lower); }

std::string to_upper(std::string_view text) { return map_text(text, Case::Upper); }

namespace {
// Bytes from 0x80 up are not touched, so UTF-8 sequences survive.
char ascii_lower_byte(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }
} // namespace

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = ascii_lower_byte(c);
    return out;
}

bool ascii_iequal(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower_byte(a[i]) != ascii_lower_byte(b[i])) return false;
    }
    return true;
}

std::size_t levenshtein(std::string_view a, std::string_view b) { return levenshtein(decode(a), decode(b)); }

// Keeps one row of the distance table: after pass i, row[j] is the distance from the first i
// characters of x to the first j of y. For кот and кит the row goes 0 1 2 3, then 1 0 1 2, 2 1 1 2
// and 3 2 2 1; its last cell, 1, is the answer.
std::size_t levenshtein(std::u32string_view x, std::u32string_view y) {
    std::vector<std::size_t> row(y.size() + 1);
    std::iota(row.begin(), row.end(), std::size_t{0});
    for (std::size_t i = 1; i <= x.size(); ++i) {
        std::size_t diagonal = row[0];
        row[0] = i;
        for (std::size_t j = 1; j <= y.size(); ++j) {
            const std::size_t above = row[j];
            const std::size_t substitute = diagonal + (x[i - 1] == y[j - 1] ? 0 : 1);
            row[j] = std::min({above + 1, row[j - 1] + 1, substitute});
            diagonal = above;
        }
    }
    return row[y.size()];
}

// Computes only cells within `limit` of the diagonal, since a cell further off needs more
// insertions or deletions than the limit allows.
std::size_t levenshtein_within(std::u32string_view x, std::u32string_view y, std::size_t limit) {
    // The distance is symmetric, and having the shorter text first keeps m - n from wrapping below
    // zero.
    if (x.size() > y.size()) std::swap(x, y);
    const std::size_t n = x.size(), m = y.size(), over = limit + 1;
    if (m - n > limit) return over;
    // Names fit the stack; only a long text pays for the heap.
    constexpr std::size_t kShort = 128;
    std::size_t short_rows[2][kShort];
    std::vector<std::size_t> long_rows;
    std::size_t* above = short_rows[0];
    std::size_t* here = short_rows[1];
    if (m + 1 > kShort) {
        long_rows.resize(2 * (m + 1));
        above = long_rows.data();
        here = above + m + 1;
    }
    std::fill(above, above + m + 1, over);
    std::fill(here, here + m + 1, over);
    for (std::size_t j = 0; j <= std::min(m, limit); ++j) above[j] = j;
    for (std::size_t i = 1; i <= n; ++i) {
        // With limit 2, row 5 covers columns 3 to 7, cut at m. The cell left of the band is set to
        // over, or to i while column 0 is still within the limit.
        const std::size_t lo = i > limit ? i - limit : 1;
        const std::size_t hi = std::min(m, i + limit);
        here[lo - 1] = lo == 1 && i <= limit ? i : over;
        std::size_t best = here[lo - 1];
        for (std::size_t j = lo; j <= hi; ++j) {
            const std::size_t substitute = above[j - 1] + (x[i - 1] == y[j - 1] ? 0 : 1);
            here[j] = std::min({above[j] + 1, here[j - 1] + 1, substitute, over});
            best = std::min(best, here[j]);
        }
        if (hi < m) here[hi + 1] = over;  // the next row reads it as the cell above its band's end
        // The smallest value of a row never falls in later rows, so the distance cannot come back
        // within the limit.
        if (best > limit) return over;
        std::swap(above, here);
    }
    return std::min(above[m], over);
}

namespace {

constexpr std::size_t kWordBits = 64;

// The product wraps at 32 bits and its top seven bits remain, 0 to 127, so slots_ must have at
// least 128 places.
std::size_t slot_of(char32_t c) { return (static_cast<std::uint32_t>(c) * 0x9E3779B1u) >> 25; }

} // namespace

// A text over 64 characters gets no masks: within passes it to levenshtein_within instead.
NearText::NearText(std::u32string_view text) : text_(text) {
    if (text.size() > kWordBits) return;
    for (std::size_t i = 0; i < text.size(); ++i) add(text[i], i);
}

// Bit i of a character's mask says that it stands at position i: for "anna", a has the mask 1001
// and n 0110 in binary.
void NearText::add(char32_t c, std::size_t i) {
    const std::uint64_t bit = std::uint64_t{1} << i;
    if (c < ascii_.size()) {
        ascii_[c] |= bit;
        return;
    }
    // For c below kCyrillic the unsigned difference wraps to a huge value, so one comparison
    // checks both ends.
    if (c - kCyrillic < cyrillic_.size()) {
        cyrillic_[c - kCyrillic] |= bit;
        return;
    }
    // Linear probing. At most 64 different characters come in, so a table with more slots keeps a
    // free one, on which mask_of relies to stop.
    std::size_t at = slot_of(c);
    while (slots_[at].c != kFree && slots_[at].c != c) at = (at + 1) % slots_.size();
    slots_[at].c = c;
    slots_[at].mask |= bit;
}

// Must look in the same order and probe the same way as add; 0 means the character is not in the
// text.
std::uint64_t NearText::mask_of(char32_t c) const {
    if (c < ascii_.size()) return ascii_[c];
    if (c - kCyrillic < cyrillic_.size()) return cyrillic_[c - kCyrillic];
    for (std::size_t at = slot_of(c);; at = (at + 1) % slots_.size()) {
        if (slots_[at].c == c) return slots_[at].mask;
        if (slots_[at].c == kFree) return 0;
    }
}

// Myers' column of vertical deltas as Hyyrö gives it for the whole-text distance: the
// score is the bottom row's cell, which moves by at most one per column, so once it is
// further from the limit than the columns left the answer is known.
std::size_t NearText::within(std::u32string_view other, std::size_t limit) const {
    const std::size_t m = text_.size(), n = other.size(), over = limit + 1;
    if (m > kWordBits) return levenshtein_within(text_, other, limit);
    if ((m > n ? m - n : n - m) > limit) return over;
    if (m == 0) return n;
    const std::uint64_t last = std::uint64_t{1} << (m - 1);
    // Bits in pv and mv mark rows whose cell is one more or one less than the cell above. The
    // first column counts from 0 up to m, hence pv all ones and a score of m.
    std::uint64_t pv = ~std::uint64_t{0}, mv = 0;
    std::size_t score = m;
    for (std::size_t j = 0; j < n; ++j) {
        const std::uint64_t eq = mask_of(other[j]);
        const std::uint64_t xv = eq | mv;
        // The addition carries a match along a run of set pv bits, which handles the whole column
        // at once. For "ab" against "b", eq is 10 in binary, the sum wraps to 1, mh gets the last
        // bit and score falls from 2 to 1.
        const std::uint64_t xh = (((eq & pv) + pv) ^ pv) | eq;
        std::uint64_t ph = mv | ~(xh | pv);
        std::uint64_t mh = pv & xh;
        if (ph & last) ++score;
        else if (mh & last) --score;
        if (score > limit + (n - j - 1)) return over;
        // The 1 shifted in stands for the top row, the distance from an empty text, which grows by
        // one per column.
        ph = (ph << 1) | 1;
        mh <<= 1;
        pv = mh | ~(xv | ph);
        mv = ph & xv;
    }
    return std::min(score, over);
}

} // namespace dumvel::util::unicode
