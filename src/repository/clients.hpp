// Client cards: the table `clients` and the copies of a card's name and phone that its
// cases keep in `cases.client` and `cases.client_phone`.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/error.hpp"
#include "db/models/models.hpp"
#include "db/sqlite.hpp"

namespace dumvel::repository::clients {

using db::models::Client;

// The columns every read of whole cards selects, in this order (`map` relies on it).
inline constexpr const char* kColumns = "id, kind, name, phone, email, address, passport, inn, note";

inline constexpr const char* kHasCases = "у клиента есть дела — сначала передайте их другому клиенту";
inline constexpr const char* kMergeSelf = "нельзя объединить клиента с самим собой";

// The note lines a merge adds for values of the merged card that the kept card's own replace.
inline constexpr const char* kMergedPhoneLine = "Телефон из объединённой карточки: ";
inline constexpr const char* kMergedEmailLine = "E-mail из объединённой карточки: ";
inline constexpr const char* kMergedAddressLine = "Адрес из объединённой карточки: ";

// "—" for a phone that is blank after trimming white space, else the phone unchanged.
std::string display_phone(std::string_view phone);

// The form in which two phones are compared, however they are written: a Russian number as its
// ten national digits (the "+7", or the leading 8 or 7 of eleven digits, is the country
// prefix), any other number as all its digits, a text without digits as itself, trimmed.
std::string phone_key(std::string_view phone);

// `label` followed by the texts joined with ", ".
std::string note_line(std::string_view label, const std::vector<std::string>& texts);
// The note with one more line: after a line feed, or the line alone when the note is absent or blank.
std::string with_line(const std::optional<std::string>& note, std::string_view line);

// One row selected with kColumns.
Client map(const db::Statement& row);

// The card with that id; the no-row error when there is none.
std::expected<Client, db::DbError> get(db::Connection& conn, std::int64_t id);
// Every card by name (NOCASE: ASCII letters folded only), then by id.
std::expected<std::vector<Client>, db::DbError> list(db::Connection& conn);
// Stores the card normalised (kind "company" or "person"; texts trimmed, note as given) and
// answers it read back; the record's id is ignored.
std::expected<Client, db::DbError> create(db::Connection& conn, const Client& card);
// Rewrites the card named by its id with the same normalisation, reads it back and copies
// its name and display phone into every case linked to it.
std::expected<Client, db::DbError> update(db::Connection& conn, const Client& card);
// Deletes a card no case points to (kHasCases otherwise); an unknown id changes nothing.
std::expected<void, db::DbError> remove(db::Connection& conn, std::int64_t id);
// Merges `from` into `into`: blanks of `into` filled from `from`, notes joined, a phone, e-mail
// or address of `from` that `into` has another of kept in the note, cases moved, `from`
// deleted; answers `into` as stored.
std::expected<Client, db::DbError> merge(db::Connection& conn, std::int64_t from, std::int64_t into);

}  // namespace dumvel::repository::clients
