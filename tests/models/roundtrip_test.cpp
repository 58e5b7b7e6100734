// Property: writing a record and reading the text back gives the same record, in the
// object form and in the array form; the direct writer and the tree writer agree.
#include <gtest/gtest.h>

#include <limits>
#include <random>

#include "db/models/schema.hpp"
#include "db/models/models.hpp"

namespace dumvel::db::models {
namespace {

using Json = nlohmann::ordered_json;

// Draws random records from one seeded engine. Each draw moves rng_ forward, so a value depends on
// the seed and on the draws before it; adding or moving a draw changes what later ones give for
// the same seed.
class Gen {
 public:
  explicit Gen(std::uint64_t seed) : rng_(seed) {}

  bool coin() { return std::uniform_int_distribution<int>(0, 1)(rng_) == 1; }

  // Two picks in five give a limit of the type and one gives -3 to 3. The default distribution
  // covers 0 to the maximum, so apart from the minimum itself, negative numbers come only from
  // case 2.
  std::int64_t i64() {
    switch (std::uniform_int_distribution<int>(0, 4)(rng_)) {
      case 0: return std::numeric_limits<std::int64_t>::max();
      case 1: return std::numeric_limits<std::int64_t>::min();
      case 2: return std::uniform_int_distribution<std::int64_t>(-3, 3)(rng_);
      default: return std::uniform_int_distribution<std::int64_t>()(rng_);
    }
  }

  // Half the results are the type's maximum. The rest keep the low bits of a 64-bit draw: for an
  // 8-bit type, 0x1234 becomes 0x34.
  template <class Uint>
  Uint unsigned_int() {
    return coin() ? std::numeric_limits<Uint>::max() : static_cast<Uint>(rng_());
  }

  // Text with the characters that stress the writer: quotes, backslashes, every control
  // character, DEL, Cyrillic, a dash, a four-byte character.
  std::string text() {
    // Each piece is a whole UTF-8 sequence and the characters added one by one below are ASCII, so
    // the result stays valid UTF-8, which the JSON parser demands.
    static const std::vector<std::string> pieces = {
        "a", "Z", " ", "\"", "\\", "/", "\x7f", "ж", "Ё", "—", "₽", "😀", "\u2028", "{", "}", ",", ":",
    };
    std::string out;
    const int n = std::uniform_int_distribution<int>(0, 10)(rng_);
    for (int i = 0; i < n; ++i) {
      if (coin()) {
        // Zero is in the range, so a text can hold a NUL in the middle, and a writer that stopped
        // there would lose the rest.
        out += static_cast<char>(std::uniform_int_distribution<int>(0, 0x1f)(rng_));
      } else {
        out += pieces[std::uniform_int_distribution<std::size_t>(0, pieces.size() - 1)(rng_)];
      }
    }
    return out;
  }

  // text() can itself be empty, so present-but-empty and absent both turn up, and the two must
  // read back as different values.
  std::optional<std::string> maybe_text() { return coin() ? std::optional(text()) : std::nullopt; }

  template <class F>
  auto list(F make) {
    // Makes 0 to 3 default elements, then overwrites them in order. make must not return bool: the
    // elements of vector<bool> do not bind to auto&.
    std::vector<decltype(make())> out(std::uniform_int_distribution<std::size_t>(0, 3)(rng_));
    for (auto& element : out) element = make();
    return out;
  }

  // These builders fill the records by position, so they depend on the order of the struct's
  // fields. A braced list is evaluated left to right, which keeps the draws in a fixed order.
  DocFile doc() { return {i64(), text(), text(), text(), text(), text(), maybe_text()}; }
  Reminder reminder() { return {i64(), text(), text(), text(), coin(), text()}; }
  CaseEvent event() { return {i64(), text(), text(), text(), maybe_text(), maybe_text()}; }
  Hearing hearing() { return {i64(), text(), maybe_text(), text(), maybe_text(), text()}; }
  Client client() { return {i64(), text(), text(), text(), text(), text(), text(), text(), maybe_text()}; }
  CaseSourceInput source() { return {text(), maybe_text(), text(), text(), text()}; }
  Word word() { return {unsigned_int<std::uint32_t>(), unsigned_int<std::uint32_t>(), text(), unsigned_int<std::uint8_t>()}; }

  Case case_record() {
    Case c;
    c.id = i64();
    c.number = text();
    if (coin()) c.client_id = i64();
    c.client = text();
    c.client_phone = text();
    c.type = text();
    c.title = text();
    c.status = text();
    c.court = text();
    c.judge = text();
    c.lower_court = text();
    c.lower_judge = text();
    c.lower_number = text();
    c.opponent = maybe_text();
    c.opponent_lawyer = maybe_text();
    c.deadline = maybe_text();
    c.deadline_note = maybe_text();
    c.priority = text();
    c.created = text();
    c.fee = text();
    c.description = text();
    c.documents = list([&] { return doc(); });
    c.reminders = list([&] { return reminder(); });
    c.events = list([&] { return event(); });
    c.hearings = list([&] { return hearing(); });
    c.file_categories = list([&] { return text(); });
    return c;
  }

  Json payload(int depth = 0) {
    // Containers are possible at depths 0, 1 and 2 only. At depth 3 the range shrinks to the four
    // scalar cases, which ends the recursion.
    switch (std::uniform_int_distribution<int>(0, depth > 2 ? 3 : 5)(rng_)) {
      case 0: return nullptr;
      case 1: return text();
      case 2: return i64();
      case 3: return coin();
      case 4: {
        auto a = Json::array();
        for (auto& v : list([&] { return payload(depth + 1); })) a.push_back(v);
        return a;
      }
      default: {
        auto o = Json::object();
        // Keys can repeat, the empty one for instance; the later value then replaces the earlier,
        // so the object may have fewer members than the list had keys.
        for (const auto& key : list([&] { return text(); })) o[key] = payload(depth + 1);
        return o;
      }
    }
  }

 private:
  std::mt19937_64 rng_;
};

// The array form of a written record: the values by position, null where a key was left out.
template <class T>
Json as_array(const Json& object) {
  // Word is already written as an array, so it passes through unchanged.
  if (object.is_array()) return object;
  auto array = Json::array();
  for (const auto& field : table::ops<T>) {
    const std::string key(field.key);
    // A DocFile without a path gets null in that position, so the values after a missing key do
    // not shift. Only the top level is converted: the documents inside a Case stay objects.
    array.push_back(object.contains(key) ? object.at(key) : Json(nullptr));
  }
  return array;
}

template <class T, class Make>
void check_round_trip(Make make) {
  for (std::uint64_t seed = 1; seed <= 300; ++seed) {
    // A fresh generator for each seed lets the seed in a failure message reproduce the record
    // without running the earlier ones.
    Gen gen(seed);
    const T value = make(gen);
    const std::string text = to_text(value);
    // A fatal assertion returns from this function only, so a failure here ends the seeds for this
    // record type while the test goes on to the next type.
    ASSERT_EQ(to_text(Json(value)), text) << "seed " << seed;
    const Json parsed = Json::parse(text);
    auto from_object = read<T>(parsed);
    ASSERT_TRUE(from_object) << "seed " << seed << ": " << from_object.error();
    EXPECT_EQ(*from_object, value) << "seed " << seed << ": " << text;
    auto from_array = read<T>(as_array<T>(parsed));
    ASSERT_TRUE(from_array) << "seed " << seed << ": " << from_array.error();
    EXPECT_EQ(*from_array, value) << "seed " << seed << ": " << text;
  }
}

TEST(RoundTrip, EveryReadRecord) {
  check_round_trip<Case>([](Gen& g) { return g.case_record(); });
  check_round_trip<Client>([](Gen& g) { return g.client(); });
  check_round_trip<DocFile>([](Gen& g) { return g.doc(); });
  check_round_trip<Reminder>([](Gen& g) { return g.reminder(); });
  check_round_trip<CaseEvent>([](Gen& g) { return g.event(); });
  check_round_trip<Hearing>([](Gen& g) { return g.hearing(); });
  check_round_trip<CaseSourceInput>([](Gen& g) { return g.source(); });
  check_round_trip<Word>([](Gen& g) { return g.word(); });
}

// Records that are only written: the text parses as JSON equal to the tree, and the
// proposal payload reads back as the same value with its keys sorted.
TEST(RoundTrip, WrittenOnlyRecordsAreValidJson) {
  for (std::uint64_t seed = 1; seed <= 300; ++seed) {
    Gen g(seed);
    Json payload;
    // The assignment inside the braces keeps the tree as generated, with its keys unsorted, for
    // the comparison with sorted_keys below.
    SyncProposal p{g.i64(),  g.i64(), g.i64(), g.text(), g.text(), g.text(), SortedJson(payload = g.payload()),
                   g.text(), g.text(), g.maybe_text()};
    TranscriptSegment s{g.i64(), g.coin() ? std::optional(g.i64()) : std::nullopt, g.i64(), g.i64(), g.text(),
                        g.list([&] { return g.word(); }), g.coin(), g.coin(), g.text()};
    SyncRunReport report{g.text(), g.text(), {p}, g.list([&] { return g.text(); }), g.unsigned_int<std::uint32_t>()};
    ClientReviewItem item{g.text(), g.text(), g.list([&] { return g.i64(); }), g.list([&] { return g.client(); })};

    const Json proposal = Json::parse(to_text(p));
    // The parser stores non-negative integers as unsigned where the tree may hold signed ones; the
    // library compares them by value, so this does not upset the equality.
    EXPECT_EQ(proposal, Json(p)) << "seed " << seed;
    // ordered_json compares members in sequence, so this checks the order of the keys as well as
    // their values.
    EXPECT_EQ(proposal.at("payload"), sorted_keys(payload));
    EXPECT_EQ(Json::parse(to_text(s)), Json(s)) << "seed " << seed;
    EXPECT_EQ(Json::parse(to_text(report)), Json(report)) << "seed " << seed;
    EXPECT_EQ(Json::parse(to_text(item)), Json(item)) << "seed " << seed;
    EXPECT_EQ(to_text(Json(item)), to_text(item));
  }
}

}  // namespace
}  // namespace dumvel::db::models
