// Recognised text: the recogniser's tokens, transcript words, diarization turns and
// replies, and the pure rules that turn one into the other and keep an edited text timed.
//
// Everything here is a function of its arguments: no state, no locks, no failures. Input
// without usable content gives an empty or unchanged result.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "db/models/models.hpp"

namespace dumvel::transcripts::text {

using db::models::Word;

// One piece of a recognition result. A token that begins a new word begins with U+0020.
struct Token {
  std::string text;
  float start = 0;        // seconds from the start of the recognised chunk
  float probability = 0;
  bool operator==(const Token&) const = default;
};

// One diarization turn; `speaker` is local to one diarization call, counted from 0.
struct Turn {
  std::size_t speaker = 0;
  std::uint32_t start_ms = 0;
  std::uint32_t end_ms = 0;
  bool operator==(const Turn&) const = default;
};

// A run of consecutive words of one speaker: one transcript segment.
struct Reply {
  std::optional<std::int64_t> speaker;  // a recording_speakers id, or none
  std::vector<Word> words;
  bool operator==(const Reply&) const = default;
};

// The timed words of one recognised chunk that starts at `offset` ms and ends at `limit` ms
// of the recording.
std::vector<Word> tokens_to_words(std::span<const Token> tokens, std::uint32_t offset, std::uint32_t limit);

// "No"/"No." before a word starting with a digit becomes "№"; every other word goes through
// `correct`. Times and confidences stay.
void polish(std::vector<Word>& words, std::span<const std::string> dictionary);

// A capitalised word brought towards the closest dictionary word: the dictionary's stem
// with the word's own ending, prefix and suffix. Unchanged when nothing is close enough.
std::string correct(std::string_view text, std::span<const std::string> dictionary);

// The case dictionary: capitalised words of at least 4 characters (hyphens inside kept),
// first-seen order, one per fold.
std::vector<std::string> dictionary_words(std::span<const std::string> texts);

// The comparison and search key: letters and digits only, lower-cased, "ё" as "е".
std::string fold(std::string_view text);
void append_fold(std::string& out, std::string_view text);

// Whether every key is a prefix of the fold of some white-space piece of the text.
bool holds_prefixes(std::string_view text, std::span<const std::string> keys);

// The segment text of words: their texts joined by one blank.
std::string join(std::span<const Word> words);

// One optional local speaker index per word: the most overlapping turn, else the nearest
// within 1000 ms, else the previous word's speaker.
std::vector<std::optional<std::size_t>> assign_speakers(std::span<const Word> words, std::span<const Turn> turns);

// Groups words into replies by speaker, pauses and sentence ends. Words and speaker
// entries are paired in order; a word without an entry is left out.
std::vector<Reply> replies(std::vector<Word> words, std::span<const std::optional<std::int64_t>> speakers);

// The words of an edited segment text: tokens matching an old word (by fold, longest common
// subsequence) keep its times, the others are spread between their neighbours.
std::vector<Word> realign(std::span<const Word> old_words, std::uint32_t segment_start, std::uint32_t segment_end,
                          std::string_view new_text);

// The folded white-space pieces of a query, empty keys dropped.
std::vector<std::string> query_keys(std::string_view query);

// The stored form of a word list: [[start,end,"text",confidence],...] without blanks.
std::string words_json(std::span<const Word> words);
// Reads the stored form strictly: an array of four-element arrays with start and end in
// u32, a string text and confidence in u8. The error text is for diagnostics only.
std::expected<std::vector<Word>, std::string> parse_words(std::string_view json);

}  // namespace dumvel::transcripts::text
