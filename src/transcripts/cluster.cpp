/*
 * Compares voice prints by cosine similarity and uses the results to pair, absorb or merge voices.
 * The three deciding functions only read their input and return list positions, so carrying out a
 * merge is left to the caller. They rank similarities through one total order on floats, which
 * gives NaN a fixed place and keeps sorting well defined. The byte functions at the end turn a
 * voice into a flat list of floats and back.
 */
#include "transcripts/cluster.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

namespace dumvel::transcripts::cluster {

namespace {

// A total order on floats (IEEE totalOrder): -NaN < -inf < ... < -0 < +0 < ... < +inf < NaN.
std::int32_t total_key(float f) {
  // The shift spreads the sign bit, so a negative float gets its 31 lower bits flipped and a
  // positive one stays as it is. Flipping is needed because a larger magnitude means a smaller
  // negative number: -1 becomes 0xC07FFFFF and -2 becomes 0xBFFFFFFF, which is lower as a signed
  // integer.
  auto bits = std::bit_cast<std::int32_t>(f);
  return bits ^ static_cast<std::int32_t>(static_cast<std::uint32_t>(bits >> 31) >> 1);
}

bool total_greater(float a, float b) { return total_key(a) > total_key(b); }

float squares(std::span<const float> v) {
  float sum = 0;
  for (float x : v) sum += x * x;
  return sum;
}

}  // namespace

void Voice::absorb(std::span<const float> other, float other_seconds) {
  const float total = seconds + other_seconds;
  // Written as a negation so that a NaN total is turned away too.
  if (!(total > 0) || other.size() != embedding.size()) return;
  for (std::size_t i = 0; i < embedding.size(); ++i) {
    embedding[i] = (embedding[i] * seconds + other[i] * other_seconds) / total;
  }
  // Set after the loop, which still needs the old weight: 10 s at 1.0 with 30 s at 0.0 gives 0.25,
  // now backed by 40 s.
  seconds = total;
}

float cosine(std::span<const float> a, std::span<const float> b) {
  float dot = 0;
  const std::size_t n = std::min(a.size(), b.size());
  for (std::size_t i = 0; i < n; ++i) dot += a[i] * b[i];
  const float na = squares(a);
  const float nb = squares(b);
  // Avoids 0/0; an empty embedding also ends here, as its sum is 0.
  if (na == 0 || nb == 0) return 0;
  return dot / (std::sqrt(na) * std::sqrt(nb));
}

std::vector<std::optional<std::size_t>> link(std::span<const Voice> known, std::span<const Embedding> fresh,
                                             float lowest) {
  struct Candidate {
    std::size_t i, j;
    float sim;
  };
  std::vector<Candidate> candidates;
  for (std::size_t i = 0; i < fresh.size(); ++i) {
    for (std::size_t j = 0; j < known.size(); ++j) {
      const float sim = cosine(fresh[i], known[j].embedding);
      if (sim >= lowest) candidates.push_back({i, j, sim});  // NaN never compares true
    }
  }
  // Stable, so equal similarities keep the order of the loops above: lower fresh index first, then
  // lower known index.
  std::ranges::stable_sort(candidates, [](const Candidate& x, const Candidate& y) { return total_greater(x.sim, y.sim); });
  std::vector<std::optional<std::size_t>> match(fresh.size());
  std::vector<bool> taken(known.size(), false);
  for (const Candidate& c : candidates) {
    // Greedy: a pair once made is not reopened. With `lowest` 0.5 and similarities 0-0 0.9, 1-0
    // 0.85 and 1-1 0.3, fresh 0 takes known 0 and fresh 1 stays without a match.
    if (match[c.i] || taken[c.j]) continue;
    match[c.i] = c.j;
    taken[c.j] = true;
  }
  return match;
}

std::vector<std::pair<std::size_t, std::size_t>> absorb_small(
    std::span<const std::pair<Voice, std::uint64_t>> voices, std::uint64_t lowest_ms) {
  std::vector<std::size_t> large;
  for (std::size_t i = 0; i < voices.size(); ++i) {
    if (voices[i].second >= lowest_ms) large.push_back(i);
  }
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  // With no voice long enough there is nothing to absorb into, and `large.front()` below needs an
  // element.
  if (large.empty()) return pairs;
  for (std::size_t i = 0; i < voices.size(); ++i) {
    if (voices[i].second >= lowest_ms) continue;
    // Starting from a real candidate means each small voice gets a target, however low the
    // similarity.
    std::size_t best = large.front();
    float best_sim = cosine(voices[i].first.embedding, voices[best].first.embedding);
    for (std::size_t j : std::span(large).subspan(1)) {
      const float sim = cosine(voices[i].first.embedding, voices[j].first.embedding);
      if (!total_greater(best_sim, sim)) {  // equal: the later index wins
        best = j;
        best_sim = sim;
      }
    }
    pairs.emplace_back(i, best);
  }
  return pairs;
}

std::vector<std::pair<std::size_t, std::size_t>> merge_down(std::span<const Voice> voices, std::size_t k) {
  k = std::max<std::size_t>(k, 1);
  // A working copy, since merging changes the prints that later rounds compare. Merged voices are
  // only marked dead, not erased, so positions keep their meaning for the returned pairs.
  std::vector<Voice> work(voices.begin(), voices.end());
  std::vector<bool> live(work.size(), true);
  std::size_t live_count = work.size();
  std::vector<std::pair<std::size_t, std::size_t>> pairs;
  while (live_count > k) {
    std::optional<std::pair<std::size_t, std::size_t>> best;
    float best_sim = 0;
    for (std::size_t a = 0; a < work.size(); ++a) {
      if (!live[a]) continue;
      for (std::size_t b = a + 1; b < work.size(); ++b) {
        if (!live[b]) continue;
        const float sim = cosine(work[a].embedding, work[b].embedding);
        // Strictly greater, so the earliest pair wins a tie.
        if (!best || total_greater(sim, best_sim)) {
          best = {a, b};
          best_sim = sim;
        }
      }
    }
    // Has a value here: `k` is at least 1, so the loop runs only with two or more live voices.
    const auto [a, b] = *best;
    work[a].absorb(work[b].embedding, work[b].seconds);
    live[b] = false;
    --live_count;
    // `a` is the lower position and can itself be merged later, as in (2,1) followed by (1,0), so
    // the pairs have to be applied in order.
    pairs.emplace_back(b, a);
  }
  return pairs;
}

std::vector<std::uint8_t> to_bytes(std::span<const float> values) {
  std::vector<std::uint8_t> out;
  out.reserve(values.size() * 4);
  for (float f : values) {
    const auto bits = std::bit_cast<std::uint32_t>(f);
    // Shifting makes the layout independent of the host's byte order: 1.0f, 0x3F800000, is stored
    // as 00 00 80 3F.
    for (int shift = 0; shift < 32; shift += 8) out.push_back(static_cast<std::uint8_t>(bits >> shift));
  }
  return out;
}

std::vector<float> from_bytes(std::span<const std::uint8_t> bytes) {
  std::vector<float> out;
  out.reserve(bytes.size() / 4);
  for (std::size_t at = 0; at + 4 <= bytes.size(); at += 4) {
    std::uint32_t bits = 0;
    for (int b = 0; b < 4; ++b) bits |= std::uint32_t{bytes[at + b]} << (8 * b);
    out.push_back(std::bit_cast<float>(bits));
  }
  return out;
}

std::vector<std::uint8_t> voice_bytes(const Voice& voice) {
  std::vector<float> values;
  values.reserve(voice.embedding.size() + 1);
  values.push_back(voice.seconds);
  values.insert(values.end(), voice.embedding.begin(), voice.embedding.end());
  return to_bytes(values);
}

std::optional<Voice> voice_from_bytes(std::span<const std::uint8_t> bytes) {
  std::vector<float> values = from_bytes(bytes);
  // A voice with an empty embedding is stored as 4 bytes and therefore reads back as none.
  if (values.size() < 2) return std::nullopt;
  const float seconds = values.front();
  values.erase(values.begin());
  return Voice{std::move(values), seconds};
}

}  // namespace dumvel::transcripts::cluster
