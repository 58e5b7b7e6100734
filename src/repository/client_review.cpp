#include "repository/client_review.hpp"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <set>
#include <span>
#include <unordered_map>

#include "repository/clients.hpp"
#include "util/unicode.hpp"

namespace dumvel::repository::client_review {
namespace {

namespace unicode = util::unicode;

constexpr std::string_view kDash = "—";

// A card's own phone is missing only when blank; "—" counts as a phone there.
bool card_has_phone(const Client& card) { return !unicode::trim(card.phone).empty(); }

// Groups of one normal form that no card could claim (link_existing).
struct Bucket {
  std::string key;
  std::vector<const Named*> groups;
};

Client bucket_card(const Bucket& bucket) {
  const Named* largest = bucket.groups.front();
  for (const Named* group : bucket.groups)
    if (group->cases.size() > largest->cases.size()) largest = group;
  std::optional<std::string> phone;
  for (const Named* group : bucket.groups) {
    if (auto p = group->phone(); !p.empty()) {
      phone = std::move(p);
      break;
    }
  }
  return new_card(largest->name, std::move(phone));
}

std::expected<void, db::DbError> link_buckets(db::Connection& conn, const std::vector<Bucket>& buckets,
                                              NameIndex& cards) {
  std::vector<std::string> bucket_keys;
  for (const auto& bucket : buckets) bucket_keys.push_back(bucket.key);
  NameIndex others(std::move(bucket_keys));
  for (const auto& bucket : buckets) {
    if (cards.any_similar(bucket.key) || others.any_similar(bucket.key)) continue;
    auto card = clients::create(conn, bucket_card(bucket));
    if (!card) return std::unexpected(card.error());
    std::vector<std::int64_t> ids;
    for (const Named* group : bucket.groups)
      for (auto id : group->ids()) ids.push_back(id);
    if (auto linked = link(conn, ids, card->id); !linked) return std::unexpected(linked.error());
  }
  return {};
}

}  // namespace

// fold leaves no white space but the blank, which is one byte in UTF-8.
std::string norm(std::string_view text) {
  std::string out = unicode::fold(text);
  std::size_t kept = 0;
  for (std::size_t i = 0; i < out.size(); ++i) {
    if (out[i] == ' ' && (kept == 0 || out[kept - 1] == ' ')) continue;
    out[kept++] = out[i];
  }
  if (kept > 0 && out[kept - 1] == ' ') --kept;
  out.resize(kept);
  return out;
}

bool similar(std::string_view a, std::string_view b) {
  if (a == b) return false;
  const auto x = unicode::decode(a), y = unicode::decode(b);
  if (x.size() < kSimilarLength || y.size() < kSimilarLength) return false;
  return unicode::levenshtein_within(x, y, kSimilarEdits) <= kSimilarEdits;
}

namespace {

// How often a form holds each character: the Russian letters one count each, every other
// character hashed onto one of them (a shared count only hides differences).
LetterCounts letters(std::u32string_view points) {
  LetterCounts counts{};
  for (char32_t c : points) {
    const std::uint32_t at = c - U'а' < counts.size() ? c - U'а' : (static_cast<std::uint32_t>(c) * 0x9E3779B1u) >> 27;
    if (counts[at] < 0xFF) ++counts[at];
  }
  return counts;
}

// An insertion or a deletion changes one count by one, a substitution two: forms `edits` apart
// differ in their counts by at most twice that, less one for each character the lengths differ.
// The sum vectorises to byte-wise absolute differences.
bool counts_allow(const LetterCounts& a, const LetterCounts& b, std::size_t length_gap) {
  unsigned sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += static_cast<unsigned>(std::abs(int{a[i]} - int{b[i]}));
  return sum + length_gap <= 2 * kSimilarEdits;
}

// A form is cut into kPieces pieces; kSimilarEdits edits leave two of them whole.
constexpr std::size_t kPieces = 4;
static_assert(kPieces == kSimilarEdits + 2, "the index holds pairs of pieces");

// Where piece `i` of a form of `length` characters starts; piece kPieces is the end.
std::size_t piece_start(std::size_t length, std::size_t i) { return i * length / kPieces; }

// splitmix64's finaliser: the filter reads the low bits of a hash, the filed key its high ones.
std::uint64_t mixed(std::uint64_t h) {
  h ^= h >> 30;
  h *= 0xBF58476D1CE4E5B9u;
  h ^= h >> 27;
  h *= 0x94D049BB133111EBu;
  return h ^ (h >> 31);
}

// Texts as polynomials in kBase (modulo 2^64), so that a key's pieces at every place come from
// its prefixes: the text from `at` on, `size` long, is prefix[at + size] - prefix[at] * kBase^size.
constexpr std::uint64_t kBase = 0x100000001B3u;

std::uint64_t polynomial(std::u32string_view text) {
  std::uint64_t h = 0;
  for (char32_t c : text) h = h * kBase + c;
  return h;
}

// Piece `i` of a form of `length` characters, by the polynomial of its text. Equal pieces hash
// equal; two unequal ones that collide only bring one more form to compare.
std::uint64_t piece_hash(std::size_t length, std::size_t i, std::uint64_t text) {
  return mixed(text + (length * kPieces + i) * 0x9E3779B97F4A7C15u);
}

// Of two piece hashes, already mixed.
std::uint64_t pair_hash(std::uint64_t first, std::uint64_t second) { return first * 0x9E3779B97F4A7C15u + second; }

}  // namespace

NameIndex::NameIndex(std::vector<std::string> keys) {
  by_key_.reserve(keys.size());
  forms_.reserve(keys.size());
  counts_.reserve(keys.size());
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto [at, added] = by_key_.try_emplace(std::move(keys[i]), forms_.size());
    if (added) {
      forms_.push_back(Form{unicode::decode(at->first), {}});
      counts_.push_back(letters(forms_.back().points));
    }
    forms_[at->second].positions.push_back(i);
  }
  index_pieces();
  seen_.assign(forms_.size(), 0);
}

void NameIndex::index_pieces() {
  std::size_t pieced = 0;
  for (const Form& form : forms_) {
    const std::size_t length = form.points.size();
    if (length < kSimilarLength) continue;
    if (length >= pieced_of_length_.size()) pieced_of_length_.resize(length + 1, 0);
    ++pieced_of_length_[length];
    ++pieced;
  }
  if (pieced == 0) return;
  constexpr std::size_t kPairs = kPieces * (kPieces - 1) / 2;
  std::size_t words = 1;
  while (words * 4 < pieced * kPairs) words *= 2;  // 16 bits for each pair, or more
  filter_.assign(words, 0);
  filed_.reserve(pieced * kPairs);
  for (std::uint32_t form = 0; form < forms_.size(); ++form) {
    const std::u32string_view points = forms_[form].points;
    if (points.size() < kSimilarLength) continue;
    std::array<std::uint64_t, kPieces> hashes{};
    for (std::size_t i = 0; i < kPieces; ++i) {
      const std::size_t start = piece_start(points.size(), i);
      hashes[i] = piece_hash(points.size(), i, polynomial(points.substr(start, piece_start(points.size(), i + 1) - start)));
    }
    for (std::size_t i = 0; i < kPieces; ++i)
      for (std::size_t j = i + 1; j < kPieces; ++j) {
        const std::uint64_t hash = pair_hash(hashes[i], hashes[j]);
        filter_[filter_word(hash)] |= filter_bit(hash);
        filed_.push_back(std::uint64_t{key_of(hash)} << 32 | form);
      }
  }
  std::sort(filed_.begin(), filed_.end());
  filed_.erase(std::unique(filed_.begin(), filed_.end()), filed_.end());
  unsigned bits = 1;
  while ((std::size_t{1} << bits) < filed_.size() && bits < 31) ++bits;
  run_shift_ = 32 - bits;
  runs_.assign((std::size_t{1} << bits) + 1, 0);
  for (std::uint64_t entry : filed_) ++runs_[run_of(static_cast<std::uint32_t>(entry >> 32)) + 1];
  for (std::size_t run = 1; run < runs_.size(); ++run) runs_[run] += runs_[run - 1];
}

std::size_t NameIndex::filter_word(std::uint64_t hash) const { return hash & (filter_.size() - 1); }
std::uint64_t NameIndex::filter_bit(std::uint64_t hash) { return std::uint64_t{1} << ((hash >> 26) & 63); }
std::uint32_t NameIndex::key_of(std::uint64_t hash) { return static_cast<std::uint32_t>(hash >> 32); }
std::size_t NameIndex::run_of(std::uint32_t key) const { return std::uint64_t{key} >> run_shift_; }

bool NameIndex::maybe_filed(std::uint64_t hash) const { return (filter_[filter_word(hash)] & filter_bit(hash)) != 0; }

std::span<const std::uint64_t> NameIndex::filed_under(std::uint64_t hash) const {
  const std::uint32_t key = key_of(hash);
  const std::size_t run = run_of(key);
  auto first = filed_.begin() + runs_[run];
  const auto last = filed_.begin() + runs_[run + 1];
  while (first != last && static_cast<std::uint32_t>(*first >> 32) < key) ++first;
  auto end = first;
  while (end != last && static_cast<std::uint32_t>(*end >> 32) == key) ++end;
  return {first, end};
}

// Adds to `touched_`, once each, the forms of `length` characters two of whose pieces stand in
// the key (read through prefix_) where kSimilarEdits edits could have moved them. Pieces moved
// by a and b took |a| edits before the first, |b - a| between them and |shift - b| after the
// second; only insertions come before the first piece of a form, and only insertions after its
// last.
void NameIndex::add_sharing_pairs(std::size_t key_length, std::size_t length) {
  const auto edits = static_cast<std::ptrdiff_t>(kSimilarEdits);
  const auto shift = static_cast<std::ptrdiff_t>(key_length) - static_cast<std::ptrdiff_t>(length);
  struct Place {
    std::ptrdiff_t by;
    std::uint64_t hash;  // of the key's text there
  };
  std::array<std::array<Place, 2 * kSimilarEdits + 1>, kPieces> places;
  std::array<std::size_t, kPieces> count{};
  for (std::size_t i = 0; i < kPieces; ++i) {
    const auto start = static_cast<std::ptrdiff_t>(piece_start(length, i));
    const auto size = static_cast<std::ptrdiff_t>(piece_start(length, i + 1)) - start;
    for (std::ptrdiff_t by = -edits; by <= edits; ++by) {
      if (std::abs(by) + std::abs(shift - by) > edits || (i == 0 && by < 0) || (i + 1 == kPieces && by > shift)) continue;
      const std::ptrdiff_t at = start + by;
      if (at < 0 || at + size > static_cast<std::ptrdiff_t>(key_length)) continue;
      const std::uint64_t text = prefix_[static_cast<std::size_t>(at + size)] -
                                 prefix_[static_cast<std::size_t>(at)] * powers_[static_cast<std::size_t>(size)];
      places[i][count[i]++] = Place{by, piece_hash(length, i, text)};
    }
  }
  // The runs of the pairs that pass the filter are fetched together, then read: most are far
  // from the cache, and their fetches overlap.
  std::array<std::uint64_t, kPieces * (kPieces - 1) / 2 * (2 * kSimilarEdits + 1) * (2 * kSimilarEdits + 1)> wanted;
  std::size_t count_wanted = 0;
  for (std::size_t i = 0; i < kPieces; ++i)
    for (std::size_t j = i + 1; j < kPieces; ++j)
      for (std::size_t p = 0; p < count[i]; ++p)
        for (std::size_t q = 0; q < count[j]; ++q) {
          const Place& a = places[i][p];
          const Place& b = places[j][q];
          if (std::abs(a.by) + std::abs(b.by - a.by) + std::abs(shift - b.by) > edits) continue;
          const std::uint64_t hash = pair_hash(a.hash, b.hash);
          if (!maybe_filed(hash)) continue;
          __builtin_prefetch(&runs_[run_of(key_of(hash))]);
          wanted[count_wanted++] = hash;
        }
  for (std::size_t w = 0; w < count_wanted; ++w)
    for (std::uint64_t entry : filed_under(wanted[w])) {
      const auto form = static_cast<std::uint32_t>(entry);
      if (seen_[form]) continue;
      seen_[form] = 1;
      touched_.push_back(form);
    }
}

std::vector<std::uint32_t> NameIndex::similar_forms(const std::string& key, std::size_t own, bool first) {
  std::vector<std::uint32_t> similar;
  const std::u32string points = unicode::decode(key);
  const std::size_t length = points.size();
  if (length < kSimilarLength || filed_.empty()) return similar;
  touched_.clear();
  prefix_.assign(1, 0);
  powers_.assign(1, 1);
  for (char32_t c : points) {
    prefix_.push_back(prefix_.back() * kBase + c);
    powers_.push_back(powers_.back() * kBase);
  }
  for (std::size_t n = std::max(kSimilarLength, length - std::min(length, kSimilarEdits));
       n <= length + kSimilarEdits; ++n)
    if (n < pieced_of_length_.size() && pieced_of_length_[n] != 0) add_sharing_pairs(length, n);
  const LetterCounts counts = letters(points);
  std::optional<unicode::NearText> near;  // its masks only for a key with forms to compare
  for (std::uint32_t form : touched_) {
    seen_[form] = 0;  // for the next search
    if (form == own || (first && !similar.empty())) continue;
    const std::size_t other = forms_[form].points.size();
    if (!counts_allow(counts, counts_[form], other > length ? other - length : length - other)) continue;
    if (!near) near.emplace(points);
    if (near->within(forms_[form].points, kSimilarEdits) <= kSimilarEdits) similar.push_back(form);
  }
  return similar;
}

std::size_t NameIndex::form_of(const std::string& key) const {
  const auto found = by_key_.find(key);
  return found == by_key_.end() ? forms_.size() : found->second;
}

std::vector<std::size_t> NameIndex::equal_to(const std::string& key) const {
  const std::size_t form = form_of(key);
  return form == forms_.size() ? std::vector<std::size_t>{} : forms_[form].positions;
}

std::vector<std::size_t> NameIndex::close_to(const std::string& key) {
  const std::size_t own = form_of(key);
  std::vector<std::size_t> out;
  if (own < forms_.size()) out = forms_[own].positions;
  for (std::uint32_t form : similar_forms(key, own, false))
    out.insert(out.end(), forms_[form].positions.begin(), forms_[form].positions.end());
  std::sort(out.begin(), out.end());
  return out;
}

bool NameIndex::any_similar(const std::string& key) { return !similar_forms(key, form_of(key), true).empty(); }

namespace {

std::vector<std::string> norms_of(const std::vector<Client>& cards) {
  std::vector<std::string> keys;
  keys.reserve(cards.size());
  for (const auto& card : cards) keys.push_back(norm(card.name));
  return keys;
}

}  // namespace

CardNames::CardNames(const std::vector<Client>& cards) : norms(norms_of(cards)) {
  for (std::size_t i = 0; i < cards.size(); ++i) trimmed[std::string(unicode::trim(cards[i].name))].push_back(i);
}

bool is_blank_case_phone(std::string_view phone) {
  auto trimmed = unicode::trim(phone);
  return trimmed.empty() || trimmed == kDash;
}

namespace {

MatchOutcome pick(const std::vector<Client>& cards, const std::vector<std::size_t>& found) {
  if (found.size() == 1) return MatchOutcome{MatchOutcome::Kind::One, cards[found.front()].id};
  if (found.size() > 1) return MatchOutcome{MatchOutcome::Kind::Ambiguous, 0};
  return MatchOutcome{};
}

}  // namespace

MatchOutcome sure_match(const std::vector<Client>& cards, const CardNames& names, std::string_view text) {
  if (auto exact = names.trimmed.find(std::string(text)); exact != names.trimmed.end())
    return pick(cards, exact->second);
  return pick(cards, names.norms.equal_to(norm(text)));
}

MatchOutcome sure_match(const std::vector<Client>& cards, std::string_view text) {
  return sure_match(cards, CardNames(cards), text);
}

Client new_card(std::string name, std::optional<std::string> phone) {
  Client card;
  card.kind = "person";
  card.name = std::move(name);
  card.phone = phone.value_or("");
  return card;
}

std::vector<std::int64_t> Named::ids() const {
  std::vector<std::int64_t> out;
  out.reserve(cases.size());
  for (const auto& [id, phone] : cases) out.push_back(id);
  return out;
}

std::string Named::phone() const {
  for (const auto& [id, phone] : cases)
    if (!is_blank_case_phone(phone)) return std::string(unicode::trim(phone));
  return {};
}

std::expected<std::vector<Named>, db::DbError> unmatched(db::Connection& conn) {
  struct Row {
    std::int64_t id;
    std::string client;
    std::string phone;
  };
  // Trimmed here rather than in SQL: resolve trims its argument by the same rule, so every
  // group it is offered can be found again.
  auto rows = db::query_all(
      conn, "SELECT id, client, client_phone FROM cases WHERE client_id IS NULL ORDER BY created DESC, id DESC",
      [](const db::Statement& s) { return Row{s.int64(0), s.text(1), s.text(2)}; });
  if (!rows) return std::unexpected(rows.error());
  std::vector<Named> groups;
  std::unordered_map<std::string, std::size_t> position;
  for (auto& row : *rows) {
    std::string name(unicode::trim(row.client));
    auto [at, added] = position.try_emplace(name, groups.size());
    if (added) groups.push_back(Named{std::move(name), {}});
    groups[at->second].cases.emplace_back(row.id, std::move(row.phone));
  }
  return groups;
}

namespace {

// The cards offered for a group: those whose normal form equals or is close to the group's.
std::vector<Client> candidates_of(NameIndex& index, const std::vector<Client>& cards, const std::string& name) {
  const std::string key = norm(name);
  std::vector<Client> candidates;
  if (key.empty()) return candidates;
  const auto close = index.close_to(key);
  candidates.reserve(close.size());
  for (std::size_t i : close) candidates.push_back(cards[i]);
  return candidates;
}

// A group resolved onto one card, split by the numbers typed in its cases: a case typed with
// the number of another card goes to that card, or waits when several have it, so that no case
// ends on another person's card with that person's number.
struct Split {
  Named chosen;  // the cases for the chosen card
  std::vector<std::pair<std::int64_t, std::vector<std::int64_t>>> owned;  // card and its cases, by first case
};

Split split_by_phone(const Named& group, const std::vector<Client>& cards, std::optional<std::int64_t> chosen) {
  Split out{Named{group.name, {}}, {}};
  for (const auto& [id, phone] : group.cases) {
    std::vector<std::int64_t> owners;
    if (!is_blank_case_phone(phone)) {
      const std::string key = clients::phone_key(phone);
      for (const auto& card : cards)
        if (card_has_phone(card) && clients::phone_key(card.phone) == key) owners.push_back(card.id);
    }
    if (owners.empty() || (chosen && std::ranges::find(owners, *chosen) != owners.end())) {
      out.chosen.cases.emplace_back(id, phone);
    } else if (owners.size() == 1) {
      auto at = std::ranges::find(out.owned, owners.front(), &std::pair<std::int64_t, std::vector<std::int64_t>>::first);
      if (at == out.owned.end()) at = out.owned.insert(at, {owners.front(), {}});
      at->second.push_back(id);
    }
  }
  return out;
}

}  // namespace

std::expected<std::vector<ClientReviewItem>, db::DbError> list(db::Connection& conn) {
  auto cards = clients::list(conn);
  if (!cards) return std::unexpected(cards.error());
  auto groups = unmatched(conn);
  if (!groups) return std::unexpected(groups.error());
  NameIndex index(norms_of(*cards));
  std::vector<ClientReviewItem> items;
  items.reserve(groups->size());
  for (auto& group : *groups) {
    auto candidates = candidates_of(index, *cards, group.name);
    auto phone = group.phone();
    auto ids = group.ids();
    items.push_back(ClientReviewItem{std::move(group.name), std::move(phone), std::move(ids), std::move(candidates)});
  }
  return items;
}

std::expected<Client, db::DbError> resolve(db::Connection& conn, std::string_view name,
                                           std::optional<std::int64_t> client_id) {
  auto groups = unmatched(conn);
  if (!groups) return std::unexpected(groups.error());
  const auto wanted = unicode::trim(name);
  auto group = std::find_if(groups->begin(), groups->end(), [&](const Named& g) { return g.name == wanted; });
  if (group == groups->end()) return std::unexpected(db::DbError::message(kAlreadyResolved));

  auto cards = clients::list(conn);
  if (!cards) return std::unexpected(cards.error());
  NameIndex index(norms_of(*cards));
  auto compared = candidates_of(index, *cards, group->name);
  if (client_id) {
    auto chosen = clients::get(conn, *client_id);
    if (!chosen) return chosen;
    if (std::ranges::find(compared, *client_id, &Client::id) == compared.end()) compared.push_back(std::move(*chosen));
  }
  const Split split = split_by_phone(*group, compared, client_id);

  std::optional<std::expected<Client, db::DbError>> answer;
  for (const auto& [card, ids] : split.owned) {
    auto linked = link(conn, ids, card);
    if (!linked) return linked;
    if (!answer) answer = std::move(linked);
  }
  if (!client_id) {
    // A new card is made only for cases that no other card has the number of.
    if (split.chosen.cases.empty() && answer) return std::move(*answer);
    auto phone = split.chosen.phone();
    auto card = clients::create(
        conn, new_card(group->name, phone.empty() ? std::nullopt : std::optional<std::string>(std::move(phone))));
    if (!card) return card;
    client_id = card->id;
  }
  return link(conn, split.chosen.ids(), *client_id);
}

std::expected<Client, db::DbError> link(db::Connection& conn, const std::vector<std::int64_t>& case_ids,
                                        std::int64_t client_id) {
  auto card = clients::get(conn, client_id);
  if (!card) return card;

  std::string card_phone(unicode::trim(card->phone));
  const bool had_phone = card_has_phone(*card);
  // Each further number once, however its cases write it, in the form first met.
  std::set<std::string> known;
  if (had_phone) known.insert(clients::phone_key(card_phone));
  std::vector<std::string> further;
  for (auto id : case_ids) {
    auto stored = db::query_row(conn, "SELECT client_phone FROM cases WHERE id = ?1",
                                [](const db::Statement& s) { return s.text(0); }, id);
    if (!stored) return std::unexpected(stored.error());
    if (is_blank_case_phone(*stored)) continue;
    std::string phone(unicode::trim(*stored));
    const bool first = card_phone.empty();
    if (first) card_phone = phone;
    if (known.insert(clients::phone_key(phone)).second && !first) further.push_back(std::move(phone));
  }
  if (!had_phone) card->phone = card_phone;

  for (auto id : case_ids) {
    if (auto linked = db::execute(conn, "UPDATE cases SET client_id = ?2 WHERE id = ?1", id, client_id); !linked)
      return std::unexpected(linked.error());
  }

  if (!further.empty()) {
    std::ranges::sort(further);
    card->note = clients::with_line(card->note, clients::note_line(kPhonesLine, further));
  }
  return clients::update(conn, *card);
}

std::expected<void, db::DbError> link_existing(db::Connection& conn) {
  auto cards = clients::list(conn);
  if (!cards) return std::unexpected(cards.error());
  auto groups = unmatched(conn);
  if (!groups) return std::unexpected(groups.error());

  CardNames names(*cards);
  std::vector<Bucket> buckets;
  std::unordered_map<std::string, std::size_t> bucket_of;
  for (const auto& group : *groups) {
    if (group.name.empty()) continue;
    const auto outcome = sure_match(*cards, names, group.name);
    if (outcome.kind == MatchOutcome::Kind::One) {
      if (auto linked = link(conn, group.ids(), outcome.id); !linked) return std::unexpected(linked.error());
      continue;
    }
    if (outcome.kind == MatchOutcome::Kind::Ambiguous) continue;
    std::string key = norm(group.name);
    auto [at, added] = bucket_of.try_emplace(key, buckets.size());
    if (added) buckets.push_back(Bucket{std::move(key), {}});
    buckets[at->second].groups.push_back(&group);
  }
  return link_buckets(conn, buckets, names.norms);
}

}  // namespace dumvel::repository::client_review
