// Linking cases to client cards: the normal form and closeness of client names, the sure
// match of a case's client text, the review queue of unlinked cases, and the one-off
// linking of the cases that existed before client cards.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "db/error.hpp"
#include "db/models/models.hpp"
#include "db/sqlite.hpp"
#include "repository/cases.hpp"

namespace dumvel::repository::client_review {

using db::models::Client;
using db::models::ClientReviewItem;

inline constexpr const char* kAlreadyResolved = "эти дела уже разобраны";
inline constexpr const char* kPhonesLine = "Телефоны из дел: ";

// Lower-cased, "ё" as "е", every non-alphanumeric character a blank, words joined by one blank.
std::string norm(std::string_view text);
// Two normal forms that differ, both of at least 5 characters, at most 2 edits apart.
bool similar(std::string_view a, std::string_view b);
inline constexpr std::size_t kSimilarLength = 5;
inline constexpr std::size_t kSimilarEdits = 2;

// How often a form holds each character, the Russian letters one count each.
using LetterCounts = std::array<std::uint8_t, 32>;

// Normal forms, each decoded once, indexed for the two rules: equal forms through a hash
// map; similar ones through pieces. Each form of at least kSimilarLength characters is cut
// into four pieces and filed under each pair of them; kSimilarEdits edits leave two pieces
// whole, each within kSimilarEdits places of where it stood, so only the forms sharing such a
// pair with the key are looked at. Of those, the ones whose character counts differ little
// enough get the Levenshtein that stops past kSimilarEdits.
class NameIndex {
 public:
  explicit NameIndex(std::vector<std::string> keys);
  // Positions, ascending, of the forms equal to `key`.
  std::vector<std::size_t> equal_to(const std::string& key) const;
  // Searches for similar forms keep their scratch in the index, hence not const.
  // Positions, ascending, of the forms equal or similar to `key`.
  std::vector<std::size_t> close_to(const std::string& key);
  bool any_similar(const std::string& key);

 private:
  // The form equal to `key`, or forms_.size().
  std::size_t form_of(const std::string& key) const;
  // The distinct forms similar to `key` (whose own form is `own`), in no set order; only the
  // first found when `first`.
  std::vector<std::uint32_t> similar_forms(const std::string& key, std::size_t own, bool first);
  void index_pieces();
  void add_sharing_pairs(std::size_t key_length, std::size_t length);
  bool maybe_filed(std::uint64_t hash) const;  // false only for a pair filed nowhere
  // The entries of filed_ under the key of `hash`.
  std::span<const std::uint64_t> filed_under(std::uint64_t hash) const;
  std::size_t filter_word(std::uint64_t hash) const;
  static std::uint64_t filter_bit(std::uint64_t hash);
  static std::uint32_t key_of(std::uint64_t hash);
  std::size_t run_of(std::uint32_t key) const;

  // One distinct form and the positions holding it: a repeated form is compared once.
  struct Form {
    std::u32string points;
    std::vector<std::size_t> positions;  // ascending
  };
  std::vector<Form> forms_;
  std::vector<LetterCounts> counts_;                     // of each form
  std::unordered_map<std::string, std::size_t> by_key_;  // form of each distinct key
  // Each pair of pieces filed, as 32 bits of its hash above the form, sorted (two pairs whose
  // bits agree share their forms: one more form to compare); where the keys of each value of
  // their top bits begin, and how far a key shifts to those bits.
  std::vector<std::uint64_t> filed_;
  std::vector<std::uint32_t> runs_;
  unsigned run_shift_ = 32;
  // A bit for each pair filed, hashed: most pairs of a key are filed nowhere, and the filter
  // answers those from the cache.
  std::vector<std::uint64_t> filter_;
  std::vector<std::uint32_t> pieced_of_length_;  // how many forms of each length were filed
  // A search's scratch: the polynomials of the key's prefixes and the powers of their base;
  // the forms found so far, flagged and listed.
  std::vector<std::uint64_t> prefix_;
  std::vector<std::uint64_t> powers_;
  std::vector<std::uint8_t> seen_;  // 1 for a form found
  std::vector<std::uint32_t> touched_;
};

// A case phone that is blank or "—" after trimming: never copied into a card.
bool is_blank_case_phone(std::string_view phone);

struct MatchOutcome {
  enum class Kind { None, One, Ambiguous };
  Kind kind = Kind::None;
  std::int64_t id = 0;  // the card, for Kind::One
  bool operator==(const MatchOutcome&) const = default;
};

// The cards' names as the sure match reads them, each worked out once for many texts.
struct CardNames {
  explicit CardNames(const std::vector<Client>& cards);
  std::unordered_map<std::string, std::vector<std::size_t>> trimmed;  // positions, ascending
  NameIndex norms;
};

// Against the cards in list order and a trimmed client text: exact trimmed names first,
// then equal normal forms.
MatchOutcome sure_match(const std::vector<Client>& cards, std::string_view text);
MatchOutcome sure_match(const std::vector<Client>& cards, const CardNames& names, std::string_view text);

// A card of kind "person" with that name and phone (empty when none), not yet stored.
Client new_card(std::string name, std::optional<std::string> phone = std::nullopt);

// One group of unlinked cases sharing a client text (trimmed of white space).
struct Named {
  std::string name;
  std::vector<std::pair<std::int64_t, std::string>> cases;  // case id and client_phone as stored
  std::vector<std::int64_t> ids() const;
  // The first case phone that is not blank, trimmed; empty when none is.
  std::string phone() const;
};

// The unlinked cases grouped by their trimmed client text, newest case first.
std::expected<std::vector<Named>, db::DbError> unmatched(db::Connection& conn);
// One review item per group, with the cards close to its name as candidates.
std::expected<std::vector<ClientReviewItem>, db::DbError> list(db::Connection& conn);
// Links the group whose text equals the trimmed `name` to `client_id`, or to a new card; a case
// typed with the number of another card offered for the group goes to that card instead, or
// stays unlinked when several have it. kAlreadyResolved when no such group is left.
std::expected<Client, db::DbError> resolve(db::Connection& conn, std::string_view name,
                                           std::optional<std::int64_t> client_id);
// Points the cases at the card and folds their phones into it (each number once, however
// written); answers the card as stored.
std::expected<Client, db::DbError> link(db::Connection& conn, const std::vector<std::int64_t>& case_ids,
                                        std::int64_t client_id);
// The code step of schema migration 18: links what it can decide without doubt.
std::expected<void, db::DbError> link_existing(db::Connection& conn);

}  // namespace dumvel::repository::client_review

namespace dumvel::repository::cases {

// The input linked to a client card (client_id, client and client_phone from the card), or
// unchanged when it names no card and its client text is blank.
std::expected<CaseInput, db::DbError> with_client(db::Connection& conn, CaseInput input);

}  // namespace dumvel::repository::cases
