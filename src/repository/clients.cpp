/*
 * Stores client cards and keeps the linked cases' copies of name and phone in step with them.
 * Writes of card fields pass through normalised, and create and update then read the row back, so
 * callers get what the table holds. update is the step that refreshes the copies in cases, which
 * is why merge ends with it. Functions return the first database error and skip the steps that
 * follow. The phone and note helpers are plain text functions, used here by merge and update.
 */
#include "repository/clients.hpp"

#include "util/unicode.hpp"

namespace dumvel::repository::clients {
namespace {

namespace unicode = util::unicode;

std::string trimmed(std::string_view text) { return std::string(unicode::trim(text)); }

bool blank(std::string_view text) { return unicode::trim(text).empty(); }

// What every write stores: a known kind, trimmed texts, the note as received.
Client normalised(const Client& card) {
  // Starting from a copy carries the id and the note through untouched; update relies on that id
  // to find its row.
  Client out = card;
  // Any kind other than exactly "company", an empty one included, becomes "person".
  out.kind = card.kind == "company" ? "company" : "person";
  out.name = trimmed(card.name);
  out.phone = trimmed(card.phone);
  out.email = trimmed(card.email);
  out.address = trimmed(card.address);
  out.passport = trimmed(card.passport);
  out.inn = trimmed(card.inn);
  return out;
}

std::string select_sql(std::string_view tail) { return std::string("SELECT ") + kColumns + " FROM clients " + std::string(tail); }

// A blank field of `into` takes the value of `from` as stored; "—" is a value here.
void fill_blank(std::string& into, const std::string& from) {
  if (blank(into)) into = from;
}

// Where `into` keeps a value of its own, a different one of `from` goes into the note.
void keep_other(Client& merged, const std::string& into, const std::string& from, std::string_view label,
                bool same) {
  // Nothing is displaced when either side is blank: a blank target was filled by fill_blank, and a
  // blank source has nothing to keep.
  if (blank(into) || blank(from) || same) return;
  merged.note = with_line(merged.note, note_line(label, {trimmed(from)}));
}

// Equal notes are kept once, different ones are joined with the target's first: "A" and "B" give
// "A\nB", "A" and "A" give "A". The comparison is exact, so a trailing blank makes two notes
// different. Two blank notes give no note at all.
std::optional<std::string> merged_note(const std::optional<std::string>& into, const std::optional<std::string>& from) {
  const bool has_into = into && !blank(*into);
  const bool has_from = from && !blank(*from);
  if (has_into && has_from) return *into == *from ? *into : *into + "\n" + *from;
  if (has_from) return from;
  if (has_into) return into;
  return std::nullopt;
}

}  // namespace

std::string display_phone(std::string_view phone) { return blank(phone) ? "—" : std::string(phone); }

// "+7 912 345-67-89" and "8 (912) 345-67-89" both give "9123456789", since eleven digits with a
// leading 7 or 8 lose the first. "912 345-67-89" has ten digits already and gives the same key.
std::string phone_key(std::string_view phone) {
  const std::string_view text = unicode::trim(phone);
  std::string digits;
  for (char c : text)
    if (c >= '0' && c <= '9') digits += c;
  // Without this, every text lacking digits would share the empty key; now "—" stays "—" and only
  // a blank phone gives an empty key.
  if (digits.empty()) return std::string(text);
  const bool plus = text.starts_with('+');
  // A leading 8 is a prefix only without a plus: after "+" it begins a foreign country code, so
  // those digits stay whole.
  const bool prefixed = digits.size() == 11 && (digits[0] == '7' || (digits[0] == '8' && !plus));
  return prefixed ? digits.substr(1) : digits;
}

std::string note_line(std::string_view label, const std::vector<std::string>& texts) {
  std::string line(label);
  for (std::size_t i = 0; i < texts.size(); ++i) {
    if (i > 0) line += ", ";
    line += texts[i];
  }
  return line;
}

std::string with_line(const std::optional<std::string>& note, std::string_view line) {
  if (!note || blank(*note)) return std::string(line);
  return *note + "\n" + std::string(line);
}

// Reads by position, so a change in the order of kColumns must be matched here. The note is the
// one column read as optional.
Client map(const db::Statement& row) {
  Client card;
  card.id = row.int64(0);
  card.kind = row.text(1);
  card.name = row.text(2);
  card.phone = row.text(3);
  card.email = row.text(4);
  card.address = row.text(5);
  card.passport = row.text(6);
  card.inn = row.text(7);
  card.note = row.optional_text(8);
  return card;
}

std::expected<Client, db::DbError> get(db::Connection& conn, std::int64_t id) {
  return db::query_row(conn, select_sql("WHERE id = ?1"), map, id);
}

std::expected<std::vector<Client>, db::DbError> list(db::Connection& conn) {
  return db::query_all(conn, select_sql("ORDER BY name COLLATE NOCASE, id"), map);
}

std::expected<Client, db::DbError> create(db::Connection& conn, const Client& card) {
  const Client c = normalised(card);
  auto inserted = db::execute(conn,
                              "INSERT INTO clients (kind, name, phone, email, address, passport, inn, note)\n"
                              "       VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8)",
                              c.kind, c.name, c.phone, c.email, c.address, c.passport, c.inn, c.note);
  if (!inserted) return std::unexpected(inserted.error());
  // The rowid belongs to the connection's latest insert, so no other insert may run on it before
  // this read.
  return get(conn, conn.last_insert_rowid());
}

std::expected<Client, db::DbError> update(db::Connection& conn, const Client& card) {
  const Client c = normalised(card);
  auto updated = db::execute(conn,
                             "UPDATE clients SET kind = ?2, name = ?3, phone = ?4, email = ?5, address = ?6,\n"
                             "       passport = ?7, inn = ?8, note = ?9\n"
                             "       WHERE id = ?1",
                             c.id, c.kind, c.name, c.phone, c.email, c.address, c.passport, c.inn, c.note);
  if (!updated) return std::unexpected(updated.error());
  // An UPDATE that matches no row still succeeds; for an unknown id it is this read that fails,
  // before any case is touched.
  auto stored = get(conn, c.id);
  if (!stored) return stored;
  // Cases get the stored, trimmed values, with "—" in place of a blank phone, while the card
  // itself keeps the blank.
  auto copied = db::execute(conn, "UPDATE cases SET client = ?2, client_phone = ?3 WHERE client_id = ?1", stored->id,
                            stored->name, display_phone(stored->phone));
  if (!copied) return std::unexpected(copied.error());
  return stored;
}

std::expected<void, db::DbError> remove(db::Connection& conn, std::int64_t id) {
  // The count comes first so that a card still in use is refused with a readable message and stays
  // undeleted.
  auto count = db::query_row(conn, "SELECT count(*) FROM cases WHERE client_id = ?1",
                             [](const db::Statement& s) { return s.int64(0); }, id);
  if (!count) return std::unexpected(count.error());
  if (*count > 0) return std::unexpected(db::DbError::message(kHasCases));
  auto deleted = db::execute(conn, "DELETE FROM clients WHERE id = ?1", id);
  if (!deleted) return std::unexpected(deleted.error());
  return {};
}

std::expected<Client, db::DbError> merge(db::Connection& conn, std::int64_t from, std::int64_t into) {
  // Merging a card with itself would otherwise reach the DELETE below and remove the card being
  // kept.
  if (from == into) return std::unexpected(db::DbError::message(kMergeSelf));
  auto source = get(conn, from);
  if (!source) return source;
  auto target = get(conn, into);
  if (!target) return target;

  Client merged = *target;
  fill_blank(merged.phone, source->phone);
  fill_blank(merged.email, source->email);
  fill_blank(merged.address, source->address);
  fill_blank(merged.passport, source->passport);
  fill_blank(merged.inn, source->inn);
  // Must precede the keep_other calls, which append to merged.note; set later, it would overwrite
  // their lines.
  merged.note = merged_note(target->note, source->note);
  // No number, e-mail or address of either card is lost: the merged card's go into the note.
  keep_other(merged, target->phone, source->phone, kMergedPhoneLine,
             unicode::trim(source->phone) == "—" || phone_key(target->phone) == phone_key(source->phone));
  keep_other(merged, target->email, source->email, kMergedEmailLine, trimmed(target->email) == trimmed(source->email));
  keep_other(merged, target->address, source->address, kMergedAddressLine,
             trimmed(target->address) == trimmed(source->address));

  // Cases move before the delete, so none is left pointing at a removed card.
  if (auto moved = db::execute(conn, "UPDATE cases SET client_id = ?2 WHERE client_id = ?1", from, into); !moved)
    return std::unexpected(moved.error());
  if (auto gone = db::execute(conn, "DELETE FROM clients WHERE id = ?1", from); !gone)
    return std::unexpected(gone.error());
  // Comes last so that the moved cases, now linked to the target, also receive its name and phone.
  return update(conn, merged);
}

}  // namespace dumvel::repository::clients
