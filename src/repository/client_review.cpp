#include "repository/client_review.hpp"

#include <algorithm>
#include <set>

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

bool similar_to_any(const std::string& key, const std::vector<std::string>& others) {
  return std::any_of(others.begin(), others.end(), [&](const std::string& other) { return similar(key, other); });
}

std::expected<void, db::DbError> link_buckets(db::Connection& conn, const std::vector<Bucket>& buckets,
                                              const std::vector<std::string>& card_keys) {
  std::vector<std::string> bucket_keys;
  for (const auto& bucket : buckets) bucket_keys.push_back(bucket.key);
  for (const auto& bucket : buckets) {
    if (similar_to_any(bucket.key, card_keys) || similar_to_any(bucket.key, bucket_keys)) continue;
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
  if (unicode::count(a) < 5 || unicode::count(b) < 5) return false;
  return unicode::levenshtein(a, b) < 3;
}

bool is_blank_case_phone(std::string_view phone) {
  auto trimmed = unicode::trim(phone);
  return trimmed.empty() || trimmed == kDash;
}

MatchOutcome sure_match(const std::vector<Client>& cards, std::string_view text) {
  auto pick = [](const std::vector<std::int64_t>& ids) -> std::optional<MatchOutcome> {
    if (ids.size() == 1) return MatchOutcome{MatchOutcome::Kind::One, ids.front()};
    if (ids.size() > 1) return MatchOutcome{MatchOutcome::Kind::Ambiguous, 0};
    return std::nullopt;
  };
  std::vector<std::int64_t> exact;
  for (const auto& card : cards)
    if (unicode::trim(card.name) == text) exact.push_back(card.id);
  if (auto outcome = pick(exact)) return *outcome;

  const std::string key = norm(text);
  std::vector<std::int64_t> close;
  for (const auto& card : cards)
    if (norm(card.name) == key) close.push_back(card.id);
  if (auto outcome = pick(close)) return *outcome;
  return MatchOutcome{};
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
  for (auto& row : *rows) {
    std::string name(unicode::trim(row.client));
    auto group = std::find_if(groups.begin(), groups.end(), [&](const Named& g) { return g.name == name; });
    if (group == groups.end()) {
      groups.push_back(Named{std::move(name), {}});
      group = std::prev(groups.end());
    }
    group->cases.emplace_back(row.id, std::move(row.phone));
  }
  return groups;
}

std::expected<std::vector<ClientReviewItem>, db::DbError> list(db::Connection& conn) {
  auto cards = clients::list(conn);
  if (!cards) return std::unexpected(cards.error());
  auto groups = unmatched(conn);
  if (!groups) return std::unexpected(groups.error());
  std::vector<ClientReviewItem> items;
  for (const auto& group : *groups) {
    ClientReviewItem item{group.name, group.phone(), group.ids(), {}};
    const std::string key = norm(group.name);
    if (!key.empty()) {
      for (const auto& card : *cards) {
        const std::string card_key = norm(card.name);
        if (card_key == key || similar(card_key, key)) item.candidates.push_back(card);
      }
    }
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

  std::vector<Bucket> buckets;
  for (const auto& group : *groups) {
    if (group.name.empty()) continue;
    const auto outcome = sure_match(*cards, group.name);
    if (outcome.kind == MatchOutcome::Kind::One) {
      if (auto linked = link(conn, group.ids(), outcome.id); !linked) return std::unexpected(linked.error());
      continue;
    }
    if (outcome.kind == MatchOutcome::Kind::Ambiguous) continue;
    std::string key = norm(group.name);
    auto bucket = std::find_if(buckets.begin(), buckets.end(), [&](const Bucket& b) { return b.key == key; });
    if (bucket == buckets.end()) {
      buckets.push_back(Bucket{std::move(key), {}});
      bucket = std::prev(buckets.end());
    }
    bucket->groups.push_back(&group);
  }

  std::vector<std::string> card_keys;
  for (const auto& card : *cards) card_keys.push_back(norm(card.name));
  return link_buckets(conn, buckets, card_keys);
}

}  // namespace dumvel::repository::client_review

namespace dumvel::repository::cases {
namespace {

namespace unicode = util::unicode;
namespace review = client_review;

std::expected<db::models::Client, db::DbError> card_for(db::Connection& conn, const std::string& text,
                                                        const std::string& typed_phone) {
  auto cards = clients::list(conn);
  if (!cards) return std::unexpected(cards.error());
  const auto outcome = review::sure_match(*cards, text);
  if (outcome.kind == review::MatchOutcome::Kind::One) return clients::get(conn, outcome.id);
  if (outcome.kind == review::MatchOutcome::Kind::Ambiguous) {
    const std::string key = review::norm(text);
    for (const auto& card : *cards)
      if (unicode::trim(card.name) == text || review::norm(card.name) == key) return clients::get(conn, card.id);
  }
  std::optional<std::string> phone;
  if (!review::is_blank_case_phone(typed_phone)) phone = std::string(unicode::trim(typed_phone));
  return clients::create(conn, review::new_card(text, std::move(phone)));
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
