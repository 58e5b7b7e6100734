// The linking step every saved case passes through: its client text matched against the cards.
#include <algorithm>
#include <optional>
#include <unordered_map>

#include "repository/client_review.hpp"
#include "repository/clients.hpp"
#include "util/unicode.hpp"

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

// Several cards answer to the name. A typed phone tells namesakes apart: the first card in
// list order with the same number, however either writes it. Without a typed phone, or with a
// number no card has, none: the case waits in the review queue with its phone as typed rather
// than take a stranger's card and, with it, the stranger's phone.
std::expected<std::optional<db::models::Client>, db::DbError> namesake_for(db::Connection& conn, const CardIndex& cards,
                                                                          std::vector<std::size_t> close,
                                                                          const std::string& typed_phone) {
  if (review::is_blank_case_phone(typed_phone)) return std::nullopt;
  std::ranges::sort(close, [&](std::size_t a, std::size_t b) { return listed_before(cards.cards[a], cards.cards[b]); });
  const std::string typed = clients::phone_key(typed_phone);
  for (std::size_t i : close) {
    auto card = clients::get(conn, cards.cards[i].first);
    if (!card) return std::unexpected(card.error());
    if (!unicode::trim(card->phone).empty() && clients::phone_key(card->phone) == typed) return std::move(*card);
  }
  return std::nullopt;
}

// The card a client text links to, a new one when no card answers to it; none when
// namesakes leave the choice to the user.
std::expected<std::optional<db::models::Client>, db::DbError> card_for(db::Connection& conn, const std::string& text,
                                                                      const std::string& typed_phone) {
  auto index = card_index(conn);
  if (!index) return std::unexpected(index.error());
  const CardIndex& cards = **index;
  // Exact trimmed names first, then equal normal forms (a same trimmed name has the same form).
  const auto& exact = cards.find(cards.by_trimmed, text);
  std::vector<std::size_t> close = cards.find(cards.by_norm, review::norm(text));
  for (std::size_t i : exact)
    if (std::find(close.begin(), close.end(), i) == close.end()) close.push_back(i);
  const auto& sure = !exact.empty() ? exact : close;
  if (sure.size() == 1) return clients::get(conn, cards.cards[sure.front()].first);
  if (!sure.empty()) return namesake_for(conn, cards, std::move(close), typed_phone);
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
    auto found = card_for(conn, text, input.client_phone);
    if (!found) return std::unexpected(found.error());
    if (!*found) return input;
    card = std::move(**found);
  }
  if (!card) return std::unexpected(card.error());
  input.client_id = card->id;
  input.client = card->name;
  input.client_phone = clients::display_phone(card->phone);
  return input;
}

}  // namespace dumvel::repository::cases
