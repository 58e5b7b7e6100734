#pragma once

// Unicode text rules shared by the subsystems: everything here works on UTF-8
// text and Unicode code points, with ICU's root-locale data, never the process
// locale. A byte sequence that is not valid UTF-8 reads as U+FFFD, one for
// each maximal ill-formed subsequence (the usual replacement practice).

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

namespace dumvel::util::unicode {

inline constexpr char32_t kReplacement = U'\uFFFD';

// Decodes the code point starting at byte `pos` and moves `pos` past it.
// Precondition: pos < text.size().
char32_t next(std::string_view text, std::size_t& pos);

// Appends the UTF-8 form of `c`; a surrogate or out-of-range value is written
// as U+FFFD.
void append(std::string& out, char32_t c);
std::string encode(char32_t c);
std::string encode(std::u32string_view code_points);

std::u32string decode(std::string_view text);
std::size_t count(std::string_view text);

// Whether the bytes are well-formed UTF-8; the text with U+FFFD in place of each
// ill-formed subsequence.
bool is_valid(std::string_view text);
std::string replace_invalid(std::string_view text);

// Forward range over the code points of a UTF-8 text:
//   for (char32_t c : unicode::code_points(text)) ...
class CodePoints {
public:
    class iterator {
    public:
        using iterator_category = std::forward_iterator_tag;
        using value_type = char32_t;
        using difference_type = std::ptrdiff_t;
        using pointer = void;
        using reference = char32_t;

        iterator() = default;
        iterator(std::string_view text, std::size_t pos);

        char32_t operator*() const { return current_; }
        iterator& operator++();
        iterator operator++(int);
        bool operator==(const iterator& other) const { return pos_ == other.pos_; }

        // Byte offset of the current code point in the text.
        std::size_t offset() const { return pos_; }

    private:
        void load();

        std::string_view text_;
        std::size_t pos_ = 0;
        std::size_t next_ = 0;
        char32_t current_ = 0;
    };

    explicit CodePoints(std::string_view text) : text_(text) {}
    iterator begin() const { return {text_, 0}; }
    iterator end() const { return {text_, text_.size()}; }

private:
    std::string_view text_;
};

inline CodePoints code_points(std::string_view text) { return CodePoints(text); }

// Character classes.
bool is_white_space(char32_t c);   // the White_Space property
bool is_alphabetic(char32_t c);    // the Alphabetic property
bool is_decimal_digit(char32_t c); // general category Nd
bool is_numeric(char32_t c);       // general categories Nd, Nl, No
bool is_alphanumeric(char32_t c);  // alphabetic or numeric
bool is_uppercase(char32_t c);     // the Uppercase property
bool is_ascii_digit(char32_t c);
bool is_ascii_letter(char32_t c);
bool is_ascii_space(char32_t c);   // tab, line feed, form feed, carriage return, space
// The embeddings, overrides and isolates (U+202A..U+202E, U+2066..U+2069): they reorder
// what follows them, so "\u202Ea4m.exe" shows as "exe.m4a".
bool is_bidi_control(char32_t c);

// `text` without its bidirectional controls.
std::string without_bidi_controls(std::string_view text);

// Trimming by the White_Space property.
std::string_view trim(std::string_view text);
std::string_view trim_start(std::string_view text);
std::string_view trim_end(std::string_view text);

// Pieces between runs of White_Space characters; no empty pieces.
std::vector<std::string_view> split_white_space(std::string_view text);

// The pieces of split_white_space joined with one blank.
std::string collapse_white_space(std::string_view text);

// Full case mappings of one code point (one code point may map to several,
// e.g. U+0130 lower-cases to "i\u0307"), without context rules.
std::u32string lower_mapping(char32_t c);
std::u32string upper_mapping(char32_t c);

// The texts with every code point replaced by its full mapping.
std::string to_lower(std::string_view text);
std::string to_upper(std::string_view text);

// ASCII case only, byte by byte: A-Z as a-z, every other byte as it is. For protocol
// text (hosts, labels, tag and class names, file extensions), never for names.
std::string ascii_lower(std::string_view text);
bool ascii_iequal(std::string_view a, std::string_view b);

// The form in which names are compared and searched: every code point by its
// full lower-case mapping, "ё" as "е", and everything that is not alphanumeric
// (punctuation, hyphens, white space, ...) as one blank each. Blanks are not
// collapsed.
std::string fold(std::string_view text);

// Levenshtein distance counted over code points: insertions, deletions and
// substitutions cost 1 each. Uses one row of counters.
std::size_t levenshtein(std::string_view a, std::string_view b);
std::size_t levenshtein(std::u32string_view a, std::u32string_view b);
// The distance when it is at most `limit`, else limit + 1: only the band of `limit` cells
// either side of the diagonal is computed, and the work stops once every cell exceeds it.
std::size_t levenshtein_within(std::u32string_view a, std::u32string_view b, std::size_t limit);

// One text held for many bounded distances to others (levenshtein_within, same answers):
// a text of up to 64 code points runs bit-parallel (Myers), one machine word per column,
// its characters' match masks worked out once; a longer one takes the banded rows. The
// text is viewed, not copied: it must outlive this.
class NearText {
public:
    explicit NearText(std::u32string_view text);
    std::size_t within(std::u32string_view other, std::size_t limit) const;

private:
    static constexpr char32_t kFree = 0xFFFFFFFF; // not a code point
    struct Slot {
        char32_t c = kFree;
        std::uint64_t mask = 0;
    };
    std::uint64_t mask_of(char32_t c) const;
    void add(char32_t c, std::size_t i);

    // ASCII and the basic Cyrillic block by place, the rest hashed.
    static constexpr char32_t kCyrillic = 0x400;
    std::u32string_view text_;
    std::array<std::uint64_t, 128> ascii_{};
    std::array<std::uint64_t, 128> cyrillic_{};
    std::array<Slot, 128> slots_{}; // open addressing: at most 64 of 128 taken
};

} // namespace dumvel::util::unicode
