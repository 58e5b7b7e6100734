// The table `cases`: a row becomes a `Case` with its five inline lists (documents,
// reminders, events, hearings, file categories); a case is created together with its
// lists and rewritten from the case form. Every function takes the open connection,
// already held under the database lock by the caller; none opens a transaction.
//
//   auto c = db->read([&](db::Connection& conn) { return repository::cases::get(conn, id); });
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "db/error.hpp"
#include "db/models/models.hpp"
#include "db/sqlite.hpp"

namespace dumvel::repository::cases {

// The scalar part of a case that create_full and update write: a Case without its id and
// lists. `client_id` none means "not linked". Never sent as JSON.
struct CaseInput {
  std::string number;
  std::string client;
  std::string client_phone;
  std::string type;
  std::string title;
  std::string status;
  std::string court;
  std::string judge;
  std::string lower_court;
  std::string lower_judge;
  std::string lower_number;
  std::optional<std::string> opponent;
  std::optional<std::string> opponent_lawyer;
  std::optional<std::string> deadline;
  std::optional<std::string> deadline_note;
  std::string priority;
  std::string created;
  std::string fee;
  std::string description;
  std::optional<std::int64_t> client_id;
  bool operator==(const CaseInput&) const = default;
};

// The scalar fields of `c`, `clientId` included; its id and lists are dropped.
CaseInput input_of(const db::models::Case& c);

// The columns every read of whole cases selects, in this order.
inline constexpr std::string_view kColumns =
    "id, number, client_id, client, client_phone, type, title, status, court, judge, lower_court, lower_judge, "
    "lower_number, opponent, opponent_lawyer, deadline, deadline_note, priority, created, fee, description";

// A row of kColumns as a Case with five empty lists.
std::expected<db::models::Case, db::DbError> map_scalar(const db::Statement& row);

// The case with its lists; an id that names no case gives the no-row error.
std::expected<db::models::Case, db::DbError> get(db::Connection& conn, std::int64_t id);
// Fills the five lists, each replacing what the case held; the first failure drops the case.
std::expected<db::models::Case, db::DbError> hydrate(db::Connection& conn, db::models::Case c);
// Every case with its lists, newest `created` first, ties by the higher id first.
std::expected<std::vector<db::models::Case>, db::DbError> list_full(db::Connection& conn);

// The ids of every case in list_full's order.
std::expected<std::vector<std::int64_t>, db::DbError> ids_in_list_order(db::Connection& conn);

// Every case with its lists, one at a time by ascending id, so that a caller writing them
// out holds only the case at hand: each list table is read by one statement for all cases
// (by case id, then the list's own order) and its rows go to their case as they come.
// Must not outlive the connection.
class FullCases {
 public:
  static std::expected<FullCases, db::DbError> open(db::Connection& conn);
  FullCases(FullCases&&) noexcept;
  FullCases& operator=(FullCases&&) noexcept;
  ~FullCases();
  // The next case, or none after the last.
  std::expected<std::optional<db::models::Case>, db::DbError> next();

 private:
  struct Rows;
  explicit FullCases(std::unique_ptr<Rows> rows);
  std::unique_ptr<Rows> rows_;
};

// Links the client, inserts the case, then its documents, reminders (done ones set done
// after the insert), events and hearings in list order with new ids; `fileCategories` and
// every id in the input are ignored. Answers the stored case.
std::expected<db::models::Case, db::DbError> create_full(db::Connection& conn, const db::models::Case& c);
// Rewrites the scalar columns and the client link (relinked when the case was linked, a
// `client_id` is given, or the trimmed client text changed); the lists stay as stored.
std::expected<db::models::Case, db::DbError> update(db::Connection& conn, std::int64_t id, const CaseInput& input);
// Deletes the case (`delete` is a keyword); everything hung on it goes with it through the schema's cascades.
std::expected<void, db::DbError> remove(db::Connection& conn, std::int64_t id);

// Single-column setters: an unknown id changes nothing; none touches the client link.
std::expected<void, db::DbError> set_number(db::Connection& conn, std::int64_t id, std::string_view value);
std::expected<void, db::DbError> set_status(db::Connection& conn, std::int64_t id, std::string_view value);
std::expected<void, db::DbError> set_created(db::Connection& conn, std::int64_t id, std::string_view value);
std::expected<void, db::DbError> set_court(db::Connection& conn, std::int64_t id, std::string_view value);
std::expected<void, db::DbError> set_judge(db::Connection& conn, std::int64_t id, std::string_view value);
std::expected<void, db::DbError> set_lower_court(db::Connection& conn, std::int64_t id, std::string_view value);
std::expected<void, db::DbError> set_lower_judge(db::Connection& conn, std::int64_t id, std::string_view value);
std::expected<void, db::DbError> set_lower_number(db::Connection& conn, std::int64_t id, std::string_view value);

}  // namespace dumvel::repository::cases
