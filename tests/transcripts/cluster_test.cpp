#include "transcripts/cluster.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace dumvel::transcripts::cluster {
namespace {

using Pairs = std::vector<std::pair<std::size_t, std::size_t>>;
using Links = std::vector<std::optional<std::size_t>>;

// A unit vector in the plane at `degrees`: cosines between such vectors are set by angles.
Embedding at(double degrees) {
  const double r = degrees * M_PI / 180.0;
  return {static_cast<float>(std::cos(r)), static_cast<float>(std::sin(r))};
}

TEST(Cosine, Cases) {
  EXPECT_FLOAT_EQ(cosine(std::vector<float>{3, 4}, std::vector<float>{3, 4}), 1.0f);
  EXPECT_FLOAT_EQ(cosine(std::vector<float>{3, 4}, std::vector<float>{-3, -4}), -1.0f);
  EXPECT_EQ(cosine(std::vector<float>{}, std::vector<float>{1}), 0.0f);
  EXPECT_EQ(cosine(std::vector<float>{0, 0}, std::vector<float>{1, 1}), 0.0f);
  // The dot covers the shorter length, the norms the whole vectors.
  EXPECT_FLOAT_EQ(cosine(std::vector<float>{1, 0, 5}, std::vector<float>{1, 0}), 1.0f / std::sqrt(26.0f));
  // The dot is summed as f32 in index order: 1e8 + 1 - 1e8 is 0 in f32 (1 in f64).
  EXPECT_EQ(cosine(std::vector<float>{1e8f, 1, -1e8f}, std::vector<float>{1, 1, 1}) , 0.0f);
}

TEST(Absorb, WeightedMeanOrNothing) {
  Voice v{{1, 0}, 10};
  v.absorb(std::vector<float>{0, 1}, 30);
  EXPECT_EQ(v, (Voice{{0.25f, 0.75f}, 40}));
  Voice same = v;
  same.absorb(std::vector<float>{1, 2, 3}, 5);
  EXPECT_EQ(same, v);
  Voice zero{{1, 0}, 0};
  zero.absorb(std::vector<float>{0, 1}, 0);
  EXPECT_EQ(zero, (Voice{{1, 0}, 0}));
}

TEST(Link, OneToOneBestFirst) {
  const float lowest = 0.6f;
  // A: 0.98 to X, 0.64 to Y; B: 0.94 to X, 0.77 to Y. A takes X first, so B gets Y.
  const std::vector<Voice> known = {{at(0), 1}, {at(60), 1}};
  EXPECT_EQ(link(known, std::vector<Embedding>{at(10), at(20)}, lowest), (Links{0, 1}));
  EXPECT_EQ(link(known, std::vector<Embedding>{at(20), at(10)}, lowest), (Links{1, 0}));
  // Two new voices never share a known one; the loser gets none when nothing else is near.
  EXPECT_EQ(link(std::vector<Voice>{{at(0), 1}}, std::vector<Embedding>{at(20), at(10)}, lowest),
            (Links{std::nullopt, 0}));
  // Exactly the f32 0.6 links.
  EXPECT_EQ(link(std::vector<Voice>{{{1, 0}, 1}}, std::vector<Embedding>{{0.6f, 0.8f}}, lowest), (Links{0}));
  EXPECT_EQ(link(std::vector<Voice>{}, std::vector<Embedding>{at(0)}, lowest), (Links{std::nullopt}));
  EXPECT_EQ(link(known, std::vector<Embedding>{{}}, lowest), (Links{std::nullopt}));
  // A NaN similarity never links, even with the lowest similarity NaN-free and negative.
  const float nan = std::numeric_limits<float>::quiet_NaN();
  EXPECT_EQ(link(known, std::vector<Embedding>{{nan, 1}}, -2.0f), (Links{std::nullopt}));
  // Equal similarities keep the order made: new 0 before new 1.
  EXPECT_EQ(link(std::vector<Voice>{{at(0), 1}}, std::vector<Embedding>{at(10), at(-10)}, lowest),
            (Links{0, std::nullopt}));
}

TEST(AbsorbSmall, SmallIntoMostSimilarLarge) {
  using Speech = std::vector<std::pair<Voice, std::uint64_t>>;
  const Speech speech = {{{at(0), 1}, 20000}, {{at(15), 1}, 100}, {{at(40), 1}, 30000}, {{at(50), 1}, 200}};
  EXPECT_EQ(absorb_small(speech, 15000), (Pairs{{1, 0}, {3, 2}}));
  // Every speaker below, or every speaker at the limit: no pairs.
  EXPECT_EQ(absorb_small(speech, 40000), Pairs{});
  EXPECT_EQ(absorb_small(speech, 100), Pairs{});
  // Equal similarities: the highest index wins.
  const Speech tie = {{{at(10), 1}, 20000}, {{at(0), 1}, 10}, {{at(-10), 1}, 20000}};
  EXPECT_EQ(absorb_small(tie, 15000), (Pairs{{1, 2}}));
}

TEST(MergeDown, MostSimilarFirst) {
  const std::vector<Voice> three = {{at(0), 1}, {at(80), 1}, {at(90), 1}};
  EXPECT_EQ(merge_down(three, 2), (Pairs{{2, 1}}));
  EXPECT_EQ(merge_down(three, 3), Pairs{});
  // k = 0 is k = 1: voice 0 is the last one standing; the into index of one pair is the
  // merged voice, so the second pair measures against the absorbed embedding.
  const auto all = merge_down(three, 0);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0], (std::pair<std::size_t, std::size_t>{2, 1}));
  EXPECT_EQ(all[1], (std::pair<std::size_t, std::size_t>{1, 0}));
  // Equal similarities: the first pair found stays.
  const std::vector<Voice> even = {{{1, 0}, 1}, {{1, 1}, 1}, {{0, 1}, 1}};
  EXPECT_EQ(merge_down(even, 2), (Pairs{{1, 0}}));
}

TEST(VoiceBytes, LittleEndianLayout) {
  const Voice v{{1.0f, -1.0f}, 2.5f};
  const std::vector<std::uint8_t> bytes = voice_bytes(v);
  EXPECT_EQ(bytes, (std::vector<std::uint8_t>{0x00, 0x00, 0x20, 0x40, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x80, 0xBF}));
  EXPECT_EQ(voice_from_bytes(bytes), v);
  // An empty embedding is 4 bytes and no voice; a trailing partial group is ignored.
  EXPECT_EQ(voice_bytes(Voice{{}, 3}).size(), 4u);
  EXPECT_EQ(voice_from_bytes(voice_bytes(Voice{{}, 3})), std::nullopt);
  std::vector<std::uint8_t> ten(bytes.begin(), bytes.begin() + 10);
  EXPECT_EQ(voice_from_bytes(ten), (Voice{{1.0f}, 2.5f}));
  EXPECT_EQ(from_bytes(std::vector<std::uint8_t>{1, 2, 3}), std::vector<float>{});
}

}  // namespace
}  // namespace dumvel::transcripts::cluster
