// Speaker voices: a voice print with the seconds of speech behind it, its stored byte form,
// and the matching that decides which voices belong to one person. The procedures work on
// list positions; callers map them to speaker ids.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace dumvel::transcripts::cluster {

using Embedding = std::vector<float>;

struct Voice {
  Embedding embedding;  // empty: no voice print could be computed
  float seconds = 0;

  // The seconds-weighted mean with another voice print; nothing changes when the lengths
  // differ or the total is not positive.
  void absorb(std::span<const float> other, float other_seconds);

  bool operator==(const Voice&) const = default;
};

// Dot product over the shorter length divided by the norms of the whole vectors; 0 when
// either norm is 0.
float cosine(std::span<const float> a, std::span<const float> b);

// For each new embedding, the index of the known voice it matches one to one, best
// similarity first, or none when no free known voice reaches `lowest`.
std::vector<std::optional<std::size_t>> link(std::span<const Voice> known, std::span<const Embedding> fresh,
                                             float lowest);

// (from, into) pairs: every speaker with less than `lowest_ms` of speech goes into the most
// similar speaker that has enough.
std::vector<std::pair<std::size_t, std::size_t>> absorb_small(
    std::span<const std::pair<Voice, std::uint64_t>> voices, std::uint64_t lowest_ms);

// (from, into) pairs, in the order made: the most similar pair merged until at most
// max(k, 1) voices are left.
std::vector<std::pair<std::size_t, std::size_t>> merge_down(std::span<const Voice> voices, std::size_t k);

// Little-endian 32-bit floats, in order; a last group of fewer than 4 bytes is ignored.
std::vector<std::uint8_t> to_bytes(std::span<const float> values);
std::vector<float> from_bytes(std::span<const std::uint8_t> bytes);

// The stored form of a voice: seconds first, then the embedding; fewer than two floats
// (under 8 bytes) is no voice.
std::vector<std::uint8_t> voice_bytes(const Voice& voice);
std::optional<Voice> voice_from_bytes(std::span<const std::uint8_t> bytes);

}  // namespace dumvel::transcripts::cluster
