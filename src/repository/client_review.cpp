#include "repository/client_review.hpp"

#include <algorithm>
#include <cstdint>
#include <set>
#include <unordered_map>

#include "repository/clients.hpp"
#include "util/unicode.hpp"

namespace dumvel::repository::client_review {
namespace {

namespace unicode = util::unicode;

constexpr std::string_view kDash = "—";

// A card's own phone is missing only when blank; "—" counts as a phone there.
bool card_has_phone(const Client& card) { return !unicode::trim(card.phone).empty(); }

std::string phones_line(const std::set<std::string>& phones) {
  std::string line = kPhonesLine;
  bool first = true;
  for (const auto& phone : phones) {
    if (!first) line += ", ";
    first = false;
    line += phone;
  }
  return line;
}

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
                                              const NameIndex& cards) {
  std::vector<std::string> bucket_keys;
  for (const auto& bucket : buckets) bucket_keys.push_back(bucket.key);
  const NameIndex others(std::move(bucket_keys));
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

std::string norm(std::string_view text) { return unicode::collapse_white_space(unicode::fold(text)); }

bool similar(std::string_view a, std::string_view b) {
  if (a == b) return false;
  const auto x = unicode::decode(a), y = unicode::decode(b);
  if (x.size() < kSimilarLength || y.size() < kSimilarLength) return false;
  return unicode::levenshtein_within(x, y, kSimilarEdits) <= kSimilarEdits;
}

namespace {

// The characters of a form as two words of bits: a character's bit in `once` when the
// form holds it, in `twice` when it holds it more than once. An edit changes the count of
// at most two characters by one, and so flips at most two bits of the pair; forms within
// kSimilarEdits differ in at most twice as many (characters sharing a bit only hide
// differences).
Fingerprint letters(std::u32string_view points) {
  Fingerprint print;
  for (char32_t c : points) {
    const std::uint64_t bit = std::uint64_t{1} << ((static_cast<std::uint32_t>(c) * 0x9E3779B1u) >> 26);
    print.twice |= print.once & bit;
    print.once |= bit;
  }
  return print;
}

// Set bits counted inline: without a popcount instruction in the target, std::popcount is a
// library call, and this test runs for nearly every pair.
constexpr unsigned bits_set(std::uint64_t x) {
  x -= (x >> 1) & 0x5555555555555555u;
  x = (x & 0x3333333333333333u) + ((x >> 2) & 0x3333333333333333u);
  x = (x + (x >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
  return static_cast<unsigned>((x * 0x0101010101010101u) >> 56);
}

// The forms whose fingerprints allow `key`'s, added to `out`. This runs for nearly every
// pair, so it is also built with the popcount instruction, taken where the processor has
// one (the bit count above compiles to it there).
__attribute__((target_clones("popcnt", "default"))) void allowed(const std::vector<FormPrint>& forms,
                                                                 const Fingerprint& key,
                                                                 std::vector<std::size_t>& out) {
  for (const FormPrint& form : forms)
    if (bits_set(key.once ^ form.bits.once) + bits_set(key.twice ^ form.bits.twice) <= 2 * kSimilarEdits)
      out.push_back(form.form);
}

}  // namespace

NameIndex::NameIndex(std::vector<std::string> keys) {
  for (std::size_t i = 0; i < keys.size(); ++i) {
    auto [at, added] = by_key_.try_emplace(std::move(keys[i]), forms_.size());
    if (added) {
      forms_.push_back(Form{unicode::decode(at->first), {}});
      const auto& points = forms_.back().points;
      if (points.size() >= kSimilarLength) by_length_[points.size()].push_back(FormPrint{letters(points), at->second});
    }
    forms_[at->second].positions.push_back(i);
  }
}

template <typename Fn>
void NameIndex::each_similar(const std::string& key, Fn fn) const {
  const std::u32string points = unicode::decode(key);
  const std::size_t length = points.size();
  if (length < kSimilarLength) return;
  const Fingerprint bits = letters(points);
  const unicode::NearText near(points);
  const auto same = by_key_.find(key);
  const std::size_t own = same == by_key_.end() ? forms_.size() : same->second;
  std::vector<std::size_t> passed;
  for (std::size_t n = std::max(kSimilarLength, length - std::min(length, kSimilarEdits));
       n <= length + kSimilarEdits; ++n) {
    auto bucket = by_length_.find(n);
    if (bucket == by_length_.end()) continue;
    passed.clear();
    allowed(bucket->second, bits, passed);
    for (std::size_t form : passed) {
      if (form == own || near.within(forms_[form].points, kSimilarEdits) > kSimilarEdits) continue;
      for (std::size_t i : forms_[form].positions)
        if (fn(i)) return;
    }
  }
}

std::vector<std::size_t> NameIndex::equal_to(const std::string& key) const {
  auto found = by_key_.find(key);
  return found == by_key_.end() ? std::vector<std::size_t>{} : forms_[found->second].positions;
}

std::vector<std::size_t> NameIndex::close_to(const std::string& key) const {
  std::vector<std::size_t> out = equal_to(key);
  each_similar(key, [&](std::size_t i) {
    out.push_back(i);
    return false;
  });
  std::sort(out.begin(), out.end());
  return out;
}

bool NameIndex::any_similar(const std::string& key) const {
  bool found = false;
  each_similar(key, [&](std::size_t) { return found = true; });
  return found;
}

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

std::expected<std::vector<ClientReviewItem>, db::DbError> list(db::Connection& conn) {
  auto cards = clients::list(conn);
  if (!cards) return std::unexpected(cards.error());
  auto groups = unmatched(conn);
  if (!groups) return std::unexpected(groups.error());
  const NameIndex index(norms_of(*cards));
  std::vector<ClientReviewItem> items;
  items.reserve(groups->size());
  for (const auto& group : *groups) {
    ClientReviewItem item{group.name, group.phone(), group.ids(), {}};
    const std::string key = norm(group.name);
    if (!key.empty())
      for (std::size_t i : index.close_to(key)) item.candidates.push_back((*cards)[i]);
    items.push_back(std::move(item));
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
  if (!client_id) {
    auto phone = group->phone();
    auto card = clients::create(
        conn, new_card(group->name, phone.empty() ? std::nullopt : std::optional<std::string>(std::move(phone))));
    if (!card) return card;
    client_id = card->id;
  }
  return link(conn, group->ids(), *client_id);
}

std::expected<Client, db::DbError> link(db::Connection& conn, const std::vector<std::int64_t>& case_ids,
                                        std::int64_t client_id) {
  auto card = clients::get(conn, client_id);
  if (!card) return card;

  std::string card_phone(unicode::trim(card->phone));
  const bool had_phone = card_has_phone(*card);
  std::set<std::string> further;
  for (auto id : case_ids) {
    auto stored = db::query_row(conn, "SELECT client_phone FROM cases WHERE id = ?1",
                                [](const db::Statement& s) { return s.text(0); }, id);
    if (!stored) return std::unexpected(stored.error());
    if (is_blank_case_phone(*stored)) continue;
    std::string phone(unicode::trim(*stored));
    if (card_phone.empty()) {
      card_phone = phone;
    } else if (phone != card_phone) {
      further.insert(std::move(phone));
    }
  }
  if (!had_phone) card->phone = card_phone;

  for (auto id : case_ids) {
    if (auto linked = db::execute(conn, "UPDATE cases SET client_id = ?2 WHERE id = ?1", id, client_id); !linked)
      return std::unexpected(linked.error());
  }

  if (!further.empty()) {
    const std::string line = phones_line(further);
    if (card->note && !unicode::trim(*card->note).empty()) {
      card->note = *card->note + "\n" + line;
    } else {
      card->note = line;
    }
  }
  return clients::update(conn, *card);
}

std::expected<void, db::DbError> link_existing(db::Connection& conn) {
  auto cards = clients::list(conn);
  if (!cards) return std::unexpected(cards.error());
  auto groups = unmatched(conn);
  if (!groups) return std::unexpected(groups.error());

  const CardNames names(*cards);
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

namespace dumvel::repository::cases {
namespace {

namespace unicode = util::unicode;
namespace review = client_review;

// Card list order (clients::list): name COLLATE NOCASE, then id.
bool listed_before(const std::pair<std::int64_t, std::string>& a, const std::pair<std::int64_t, std::string>& b) {
  const int by_name = unicode::ascii_lower(a.second).compare(unicode::ascii_lower(b.second));
  return by_name != 0 ? by_name < 0 : a.first < b.first;
}

// The cards' names as a new case matches them (trimmed, and in normal form), kept beside the
// connection while the clients table stands still: a new case would otherwise read and
// normalise every card.
struct CardIndex {
  bool built = false;
  std::uint64_t generation = 0;  // of "clients" when the index last matched the table
  std::vector<std::pair<std::int64_t, std::string>> cards;  // id and name, in no set order
  std::unordered_map<std::string, std::vector<std::size_t>> by_trimmed;
  std::unordered_map<std::string, std::vector<std::size_t>> by_norm;

  void add(std::int64_t id, std::string name) {
    const std::size_t at = cards.size();
    by_trimmed[std::string(unicode::trim(name))].push_back(at);
    by_norm[review::norm(name)].push_back(at);
    cards.emplace_back(id, std::move(name));
  }

  std::expected<void, db::DbError> rebuild(db::Connection& conn) {
    auto rows = db::query_all(conn, "SELECT id, name FROM clients", [](const db::Statement& s) {
      return std::pair<std::int64_t, std::string>(s.int64(0), s.text(1));
    });
    if (!rows) return std::unexpected(rows.error());
    *this = CardIndex{};
    cards.reserve(rows->size());
    for (auto& [id, name] : *rows) add(id, std::move(name));
    built = true;
    return {};
  }

  const std::vector<std::size_t>& find(const std::unordered_map<std::string, std::vector<std::size_t>>& map,
                                       const std::string& key) const {
    static const std::vector<std::size_t> none;
    auto it = map.find(key);
    return it == map.end() ? none : it->second;
  }
};

std::expected<CardIndex*, db::DbError> card_index(db::Connection& conn) {
  auto& index = conn.kept<CardIndex>();
  const std::uint64_t now = conn.generation("clients");
  if (!index.built || index.generation != now) {
    if (auto built = index.rebuild(conn); !built) return std::unexpected(built.error());
    index.generation = now;
  }
  return &index;
}

std::expected<db::models::Client, db::DbError> card_for(db::Connection& conn, const std::string& text,
                                                        const std::string& typed_phone) {
  auto index = card_index(conn);
  if (!index) return std::unexpected(index.error());
  const CardIndex& cards = **index;
  // Exact trimmed names first, then equal normal forms (a same trimmed name has the same form).
  const auto& exact = cards.find(cards.by_trimmed, text);
  std::vector<std::size_t> close = cards.find(cards.by_norm, review::norm(text));
  for (std::size_t i : exact)
    if (std::find(close.begin(), close.end(), i) == close.end()) close.push_back(i);
  // A sure match links; several sure ones link the first in list order.
  const auto& sure = !exact.empty() ? exact : close;
  if (sure.size() == 1) return clients::get(conn, cards.cards[sure.front()].first);
  if (!sure.empty()) {
    std::size_t first = close.front();
    for (std::size_t i : close)
      if (listed_before(cards.cards[i], cards.cards[first])) first = i;
    return clients::get(conn, cards.cards[first].first);
  }
  std::optional<std::string> phone;
  if (!review::is_blank_case_phone(typed_phone)) phone = std::string(unicode::trim(typed_phone));
  const std::uint64_t before = conn.generation("clients");
  auto created = clients::create(conn, review::new_card(text, std::move(phone)));
  if (!created) return created;
  // The new card joins the index when its one row is the only change since the index matched.
  CardIndex& kept = **index;
  if (conn.generation("clients") == before + 1 && kept.generation == before) {
    kept.add(created->id, created->name);
    kept.generation = before + 1;
  }
  return created;
}

}  // namespace

std::expected<CaseInput, db::DbError> with_client(db::Connection& conn, CaseInput input) {
  std::expected<db::models::Client, db::DbError> card;
  if (input.client_id) {
    card = clients::get(conn, *input.client_id);
  } else {
    const std::string text(unicode::trim(input.client));
    if (text.empty()) return input;
    card = card_for(conn, text, input.client_phone);
  }
  if (!card) return std::unexpected(card.error());
  input.client_id = card->id;
  input.client = card->name;
  input.client_phone = clients::display_phone(card->phone);
  return input;
}

}  // namespace dumvel::repository::cases
