/*
 * Turns recognised tokens into timed words, corrects their spelling, gives them speakers and
 * groups them into replies. Each step takes the previous step's words, but speaker assignment
 * yields local indices while grouping takes stored ids, so the caller maps one to the other in
 * between. Edited text goes through a separate path that carries old times over to the new words.
 * Folding is the shared notion of equality: realignment, dictionary duplicates and prefix search
 * all compare folded keys. The last two functions write and read the stored JSON form.
 */
#include "transcripts/text.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>
#include <unicode/uchar.h>

#include "db/models/stored_json.hpp"
#include "util/json_text.hpp"
#include "util/unicode.hpp"

namespace dumvel::transcripts::text {

namespace unicode = util::unicode;

namespace {

constexpr std::uint32_t kMaxU32 = std::numeric_limits<std::uint32_t>::max();

// x + y held at the top of u32; only the bounds of word ends can get there.
std::uint32_t add_held(std::uint32_t x, std::uint64_t y) {
  // Added in 64 bits, so the sum cannot wrap before the cap: 4294967290 + 300 gives 4294967295.
  return static_cast<std::uint32_t>(std::min<std::uint64_t>(std::uint64_t{x} + y, kMaxU32));
}

// The nearest integer to a product taken as f32, halves away from zero, held at lo..hi;
// NaN gives lo.
std::uint64_t rounded_product(float value, float factor, std::uint64_t hi) {
  const float product = value * factor;
  if (std::isnan(product)) return 0;
  const float r = std::round(product);
  if (r <= 0.0f) return 0;
  // Both bounds are applied before the cast, because converting a float outside the target's range
  // is undefined. For u32 the bound becomes 4294967296.0f, and every float below that fits.
  if (r >= static_cast<float>(hi)) return hi;  // hi itself may round up as a float
  return static_cast<std::uint64_t>(r);
}

bool has_alphanumeric(std::string_view text) {
  return std::ranges::any_of(unicode::code_points(text), unicode::is_alphanumeric);
}

// Probability clamped to 0..1; NaN stays NaN.
float clamp_unit(float p) {
  // NaN fails both comparisons and falls through.
  if (p < 0.0f) return 0.0f;
  if (p > 1.0f) return 1.0f;
  return p;
}

// Lower-cased character by character with "ё" as "е".
std::u32string key(std::u32string_view text) {
  std::u32string out;
  out.reserve(text.size());
  for (char32_t c : text) {
    // One character may lower to several, so a key can be longer than its text; `correct` bounds
    // its cuts for that reason.
    for (char32_t l : unicode::lower_mapping(c)) out += (l == U'ё' ? U'е' : l);
  }
  return out;
}

bool ends_sentence(std::string_view text) {
  // Looks at the very end only, so a full stop followed by a closing quote does not count.
  return text.ends_with('.') || text.ends_with('!') || text.ends_with('?') || text.ends_with("…");
}

}  // namespace

// Works in two passes, because a word's end depends on where the next word starts. With offset
// 10000 and limit 12000, the tokens " При" at 0.5 s, "вет" at 0.7 s, "," at 0.9 s and " мир" at
// 1.2 s give "Привет," at 10500–11000 and "мир" at 11200–11500.
std::vector<Word> tokens_to_words(std::span<const Token> tokens, std::uint32_t offset, std::uint32_t limit) {
  struct Draft {
    Word word;
    // Start of the latest token with a letter or digit; the word's end is estimated from it.
    std::uint32_t last_start = 0;
    // Lowest token probability so far, which becomes the word's confidence.
    float weight = 1;
  };
  std::vector<Draft> drafts;
  bool previous_empty = false;
  for (const Token& token : tokens) {
    const bool continues = !token.text.starts_with(' ');
    const std::string_view trimmed = unicode::trim(token.text);
    const bool was_empty = previous_empty;
    previous_empty = trimmed.empty();
    if (trimmed.empty()) continue;

    const float seconds = std::isnan(token.start) ? 0.0f : std::max(token.start, 0.0f);
    const std::uint32_t start = offset + static_cast<std::uint32_t>(rounded_product(seconds, 1000.0f, kMaxU32));
    const bool punctuation = !has_alphanumeric(trimmed);
    // Punctuation counts as certain, so it cannot lower the confidence of the word it is attached
    // to.
    const float p = punctuation ? 1.0f : clamp_unit(token.probability);

    // A blank token also separates words: the next token starts a new word even without a leading
    // space, unless it is punctuation, which still joins the word before.
    if (!drafts.empty() && continues && (!was_empty || punctuation)) {
      Draft& last = drafts.back();
      last.word.text += trimmed;
      // A late comma must not stretch the word, so punctuation leaves this alone.
      if (!punctuation) last.last_start = start;
      // `fmin` passes over a NaN when the other value is a number, so one unusable probability
      // does not spoil the word.
      last.weight = std::fmin(last.weight, p);
    } else {
      drafts.push_back({Word{start, start, std::string(trimmed), 0}, start, p});
    }
  }

  std::vector<Word> words;
  words.reserve(drafts.size());
  for (std::size_t i = 0; i < drafts.size(); ++i) {
    Draft& d = drafts[i];
    const std::uint32_t next = i + 1 < drafts.size() ? drafts[i + 1].word.start : limit;
    const std::uint32_t least = add_held(d.word.start, 1);
    // A word lasts at most 300 ms past the start of its last spoken token and stops where the next
    // word begins.
    std::uint32_t end = std::min(next, add_held(d.last_start, 300));
    // The order of the clamps matters: a word keeps at least 1 ms even if the next one starts at
    // the same time or the limit is already passed. Start 500 with next 500 gives 501; start 1200
    // with limit 1000 gives 1201.
    end = std::max(end, least);
    end = std::min(end, std::max(limit, least));
    d.word.end = end;
    d.word.confidence = static_cast<std::uint8_t>(rounded_product(d.weight, 100.0f, 255));
    words.push_back(std::move(d.word));
  }
  return words;
}

void polish(std::vector<Word>& words, std::span<const std::string> dictionary) {
  for (std::size_t i = 0; i < words.size(); ++i) {
    std::string& text = words[i].text;
    // Looks ahead at a word this loop has not changed yet. The cast to unsigned keeps a non-ASCII
    // UTF-8 byte from turning negative.
    const bool before_number = i + 1 < words.size() && !words[i + 1].text.empty() &&
                               unicode::is_ascii_digit(static_cast<unsigned char>(words[i + 1].text[0]));
    if (before_number && (text == "No" || text == "No.")) {
      text = "№";
    } else {
      text = correct(text, dictionary);
    }
  }
}

// Compares stems: up to 2 characters are cut from the end of the entry and up to 3 from the end of
// the word, and the cheapest pairing wins. For "Масквой," and the entry "Москва", cutting 1 and 2
// leaves "москв" and "маскв", one edit apart, score 13. The result is "Москв" + "ой" + ",", so the
// case ending and the comma survive.
std::string correct(std::string_view text, std::span<const std::string> dictionary) {
  const std::u32string chars = unicode::decode(text);
  const auto first = std::ranges::find_if(chars, unicode::is_alphanumeric);
  if (first == chars.end() || dictionary.empty()) return std::string(text);
  // `base()` of the reverse iterator points just past the last letter or digit, which makes it the
  // end of the core.
  const auto last = std::find_if(chars.rbegin(), chars.rend(), unicode::is_alphanumeric).base();
  const std::u32string_view all(chars);
  const auto begin = static_cast<std::size_t>(first - chars.begin());
  const auto end = static_cast<std::size_t>(last - chars.begin());
  const std::u32string_view prefix = all.substr(0, begin);
  const std::u32string_view core = all.substr(begin, end - begin);
  const std::u32string_view suffix = all.substr(end);
  if (!unicode::is_uppercase(core.front())) return std::string(text);

  const std::u32string k = key(core);
  const std::size_t y = k.size();
  std::optional<std::u32string> best;
  std::size_t best_score = 0;
  for (const std::string& entry : dictionary) {
    const std::u32string d = unicode::decode(entry);
    const std::u32string kd = key(d);
    const std::size_t w = kd.size();
    // The first letter has to agree; this also skips most entries before the costly distance.
    if (w == 0 || k.empty() || k.front() != kd.front()) continue;
    // The cuts leave at least 4 characters of anything longer than that; shorter entries are
    // compared whole.
    const std::size_t max_u = std::min<std::size_t>(w > 4 ? w - 4 : 0, 2);
    const std::size_t max_a = std::min<std::size_t>(y > 4 ? y - 4 : 0, 3);
    for (std::size_t u = 0; u <= max_u; ++u) {
      const std::size_t x = w - u;
      // Stems under 8 characters may differ by one edit, longer ones by two.
      const std::size_t allowed = x < 8 ? 1 : 2;
      for (std::size_t a = 0; a <= max_a; ++a) {
        // Reached only by words under 4 characters, which are therefore never corrected; it also
        // keeps very short stems from matching by chance.
        if (y - a < 4) continue;
        const std::size_t dist = unicode::levenshtein(std::u32string_view(k).substr(0, y - a),
                                                      std::u32string_view(kd).substr(0, x));
        if (dist > allowed) continue;
        // The cuts add up to 5 at most, so one edit less always outweighs any saving in cuts.
        const std::size_t score = 10 * dist + u + a;
        // A tie keeps the earlier find: first the earlier entry, then the smaller cut of the
        // entry.
        if (best && score >= best_score) continue;
        std::u32string candidate(prefix);
        // Taken from the entry as written rather than from its key, so its capitals and "ё" come
        // through.
        candidate += std::u32string_view(d).substr(0, d.size() >= u ? d.size() - u : 0);
        candidate += core.substr(std::min(y - a, core.size()));
        candidate += suffix;
        best = std::move(candidate);
        best_score = score;
      }
    }
  }
  if (!best) return std::string(text);
  return unicode::encode(*best);
}

std::vector<std::string> dictionary_words(std::span<const std::string> texts) {
  std::vector<std::string> kept;
  std::vector<std::string> kept_keys;
  const auto keep = [&](std::u32string_view piece) {
    while (!piece.empty() && piece.front() == U'-') piece.remove_prefix(1);
    while (!piece.empty() && piece.back() == U'-') piece.remove_suffix(1);
    // Length is counted in characters, not bytes. The alphabetic test comes on top of the
    // uppercase one.
    if (piece.size() < 4 || !unicode::is_uppercase(piece.front()) || !unicode::is_alphabetic(piece.front())) return;
    std::string word = unicode::encode(piece);
    std::string folded = fold(word);
    // Folding drops hyphens, so "Санкт-Петербург" and "Санктпетербург" count as one word and the
    // first spelling seen is kept.
    if (std::ranges::find(kept_keys, folded) != kept_keys.end()) return;
    kept_keys.push_back(std::move(folded));
    kept.push_back(std::move(word));
  };
  for (const std::string& text : texts) {
    const std::u32string chars = unicode::decode(text);
    std::size_t begin = 0;
    // Runs one step past the end so that a word reaching the end of the text is handed over too.
    for (std::size_t i = 0; i <= chars.size(); ++i) {
      const bool inside = i < chars.size() && (chars[i] == U'-' || unicode::is_alphanumeric(chars[i]));
      if (inside) continue;
      if (i > begin) keep(std::u32string_view(chars).substr(begin, i - begin));
      begin = i + 1;
    }
  }
  return kept;
}

namespace {

// Appends the key of one character: nothing for what is not a letter or digit.
void fold_char(std::string& out, char32_t c) {
  if (c < 0x80) {  // the common cases without the general tables
    if ((c >= U'a' && c <= U'z') || (c >= U'0' && c <= U'9')) out += static_cast<char>(c);
    else if (c >= U'A' && c <= U'Z') out += static_cast<char>(c + 32);
    return;
  }
  if (c >= U'А' && c <= U'я') {  // the basic Russian alphabet
    unicode::append(out, c <= U'Я' ? c + 0x20 : c);
    return;
  }
  // Both letters lie outside the А–я range above, so they need their own branch.
  if (c == U'Ё' || c == U'ё') {
    unicode::append(out, U'е');
    return;
  }
  if (!unicode::is_alphanumeric(c)) return;
  if (c >= 0x0400 && c <= 0x052F) {  // Cyrillic: one-to-one mappings only
    const auto lower = static_cast<char32_t>(u_tolower(static_cast<UChar32>(c)));
    unicode::append(out, lower == U'ё' ? U'е' : lower);
    return;
  }
  for (char32_t l : unicode::lower_mapping(c)) unicode::append(out, l == U'ё' ? U'е' : l);
}

}  // namespace

void append_fold(std::string& out, std::string_view text) {
  // No increment here, because `next` moves `pos` forward itself.
  for (std::size_t pos = 0; pos < text.size();) fold_char(out, unicode::next(text, pos));
}

std::string fold(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  append_fold(out, text);
  return out;
}

// The text "Большой театр" holds the keys "теат" and "бол": order does not matter, and one piece
// may satisfy several keys. With no keys the answer is true.
bool holds_prefixes(std::string_view text, std::span<const std::string> keys) {
  std::vector<bool> found(keys.size(), false);
  std::size_t left = keys.size();
  std::size_t longest = 0;
  for (const std::string& k : keys) longest = std::max(longest, k.size());
  std::string key;
  bool in_piece = false;
  // One pass: each white-space piece is folded into `key`, no further than the longest key
  // can reach, and checked when it ends.
  const auto piece_ends = [&] {
    for (std::size_t i = 0; i < keys.size(); ++i) {
      if (!found[i] && key.starts_with(keys[i])) {
        found[i] = true;
        // Each key is counted down once, guarded by `found`, so zero means that all were seen.
        --left;
      }
    }
    key.clear();
    return left == 0;
  };
  for (std::size_t pos = 0; pos < text.size();) {
    const char32_t c = unicode::next(text, pos);
    if (unicode::is_white_space(c)) {
      if (in_piece && piece_ends()) return true;
      in_piece = false;
      continue;
    }
    in_piece = true;
    // The last character added may take the key past `longest`, which does no harm since only
    // prefixes are tested.
    if (key.size() < longest) fold_char(key, c);
  }
  // The last piece has no white space after it to trigger the check.
  if (in_piece) piece_ends();
  return left == 0;
}

std::string join(std::span<const Word> words) {
  std::string out;
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ' ';
    out += words[i].text;
  }
  return out;
}

std::vector<std::optional<std::size_t>> assign_speakers(std::span<const Word> words, std::span<const Turn> turns) {
  std::vector<std::optional<std::size_t>> out(words.size());
  if (turns.empty()) return out;
  std::optional<std::size_t> previous;
  for (std::size_t w = 0; w < words.size(); ++w) {
    // Signed 64-bit values, because the differences below can be negative and would wrap in u32.
    const std::int64_t s = words[w].start;
    const std::int64_t e = words[w].end;
    std::optional<std::size_t> pick;
    std::int64_t best_overlap = 0;
    for (const Turn& t : turns) {
      const std::int64_t overlap = std::min<std::int64_t>(t.end_ms, e) - std::max<std::int64_t>(t.start_ms, s);
      // Starts from 0 and is strict: a turn that only touches the word does not count, and the
      // first of equal overlaps stays. Turns are weighed singly, so two 100 ms turns of one
      // speaker lose to a 150 ms turn of another.
      if (overlap > best_overlap) {
        best_overlap = overlap;
        pick = t.speaker;
      }
    }
    if (!pick) {
      // With the strict comparison below, 1001 lets a distance of exactly 1000 ms through.
      std::int64_t nearest = 1001;
      for (const Turn& t : turns) {
        const std::int64_t ts = t.start_ms;
        const std::int64_t te = t.end_ms;
        // The gap to a turn after the word, or else before it: a word at 5000–5300 is 800 ms from
        // a turn that ended at 4200. An empty turn inside the word would come out negative and is
        // held at 0.
        const std::int64_t distance = std::max<std::int64_t>(ts >= e ? ts - e : s - te, 0);
        if (distance < nearest) {
          nearest = distance;
          pick = t.speaker;
        }
      }
    }
    // Words ahead of the first one with a speaker have nothing to inherit and stay without.
    if (!pick) pick = previous;
    out[w] = pick;
    if (pick) previous = pick;
  }
  return out;
}

std::vector<Reply> replies(std::vector<Word> words, std::span<const std::optional<std::int64_t>> speakers) {
  std::vector<Reply> out;
  const std::size_t n = std::min(words.size(), speakers.size());
  for (std::size_t i = 0; i < n; ++i) {
    Word& w = words[i];
    const std::optional<std::int64_t>& p = speakers[i];
    // Two absent speakers compare equal, so neighbouring unassigned words share a reply.
    bool fresh = out.empty() || out.back().speaker != p;
    if (!fresh) {
      const Reply& current = out.back();
      // Present, because a reply receives its first word in the same step that creates it.
      const Word& prev = current.words.back();
      const std::int64_t gap = std::max<std::int64_t>(std::int64_t{w.start} - std::int64_t{prev.end}, 0);
      // A pause of 4 s always splits. After a sentence end 1.5 s is enough, or no pause at all
      // once the reply has 120 words: "Да." ending at 10000 and a word at 11600 are split, but
      // without the full stop they stay together.
      fresh = gap >= 4000 || (ends_sentence(prev.text) && (gap >= 1500 || current.words.size() >= 120));
    }
    if (fresh) out.push_back(Reply{p, {}});
    out.back().words.push_back(std::move(w));
  }
  return out;
}

// Matches old and new words by a longest common subsequence of their folds, then walks the new
// tokens in order. Matched ones take the old times, and each run of unmatched ones shares the
// space between its neighbours. Time and memory grow with the product of both word counts.
std::vector<Word> realign(std::span<const Word> old_words, std::uint32_t segment_start, std::uint32_t segment_end,
                          std::string_view new_text) {
  const std::vector<std::string_view> tokens = unicode::split_white_space(new_text);
  const std::size_t n = old_words.size();
  const std::size_t m = tokens.size();
  std::vector<std::string> old_keys;
  old_keys.reserve(n);
  for (const Word& w : old_words) old_keys.push_back(fold(w.text));
  std::vector<std::string> new_keys;
  new_keys.reserve(m);
  for (std::string_view t : tokens) new_keys.push_back(fold(t));

  // lcs[i * (m + 1) + j]: the longest common subsequence of old keys i.. and new keys j..
  std::vector<std::uint32_t> lcs((n + 1) * (m + 1), 0);
  const auto at = [&](std::size_t i, std::size_t j) -> std::uint32_t& { return lcs[i * (m + 1) + j]; };
  // Filled from the end, as each cell needs the cells after it; the extra row and column of zeros
  // stand for an exhausted list.
  for (std::size_t i = n; i-- > 0;) {
    for (std::size_t j = m; j-- > 0;) {
      at(i, j) = old_keys[i] == new_keys[j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
    }
  }

  std::vector<std::optional<std::size_t>> match(m);
  for (std::size_t i = 0, j = 0; i < n && j < m;) {
    if (old_keys[i] == new_keys[j]) {
      match[j++] = i++;
    } else if (at(i + 1, j) < at(i, j + 1)) {
      ++j;
    } else {
      ++i;
    }
  }

  std::vector<Word> out;
  out.reserve(m);
  for (std::size_t j = 0; j < m;) {
    if (match[j]) {
      const Word& o = old_words[*match[j]];
      // A matched word whose spelling was edited, such as "мир" to "Мир,", counts as confirmed by
      // hand and gets 100.
      const std::uint8_t confidence = tokens[j] == o.text ? o.confidence : 100;
      out.push_back(Word{o.start, o.end, std::string(tokens[j]), confidence});
      ++j;
      continue;
    }
    std::size_t next = j;
    while (next < m && !match[next]) ++next;
    const std::uint32_t left = out.empty() ? segment_start : out.back().end;
    const std::uint32_t right = next < m ? old_words[*match[next]].start : segment_end;
    // Keeps the subtraction below from wrapping when the next match starts before the previous
    // word ends.
    const std::uint32_t bound = std::max(right, left);
    // The run holds at least token `j`, so the divisor is not 0. Three words between 1000 and 1900
    // get 300 ms each; the remainder of an uneven division stays unused at the end.
    const std::uint32_t step = (bound - left) / static_cast<std::uint32_t>(next - j);
    for (std::size_t t = 0; j + t < next; ++t) {
      const std::uint32_t start = left + static_cast<std::uint32_t>(t) * step;
      const std::uint32_t least = add_held(start, 1);
      // If there is no room, the step is 0 and every word of the run gets the same start and a
      // length of 1 ms.
      const std::uint32_t end = std::min(std::max(bound, least), std::max(add_held(start, step), least));
      out.push_back(Word{start, end, std::string(tokens[j + t]), 100});
    }
    j = next;
  }
  return out;
}

std::vector<std::string> query_keys(std::string_view query) {
  std::vector<std::string> keys;
  for (std::string_view piece : unicode::split_white_space(query)) {
    std::string key = fold(piece);
    // A piece of pure punctuation folds to nothing, and an empty key would be a prefix of every
    // piece.
    if (!key.empty()) keys.push_back(std::move(key));
  }
  return keys;
}

std::string words_json(std::span<const Word> words) {
  std::string out;
  out += '[';
  for (std::size_t i = 0; i < words.size(); ++i) {
    if (i > 0) out += ',';
    db::models::append_json(out, words[i]);
  }
  out += ']';
  return out;
}

std::expected<std::vector<Word>, std::string> parse_words(std::string_view json) {
  auto read = db::models::read_stored_json(json);
  if (!read) return std::unexpected(std::move(read.error().message));
  const auto& tree = *read;
  if (!tree.is_array()) return std::unexpected(db::models::invalid_type(tree, "a sequence"));
  std::vector<Word> words;
  words.reserve(tree.size());
  for (const auto& element : tree) {
    auto word = db::models::read<Word>(element);
    // The first bad element fails the whole list, so a caller does not get a partial one.
    if (!word) return std::unexpected(word.error());
    words.push_back(std::move(*word));
  }
  return words;
}

}  // namespace dumvel::transcripts::text
