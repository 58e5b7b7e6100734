/*
 * Stores cases with their lists and reads them back. Writes bind one fixed column order shared by
 * INSERT and UPDATE, link the client through with_client where needed, and return the case as the
 * database then holds it. A single case is loaded with separate queries for its lists, while
 * loading all cases walks the case table and the list tables side by side in case id order,
 * avoiding queries per case. No transaction is begun here, so the steps of a create or update form
 * one unit only inside a transaction of the caller.
 */
#include "repository/cases.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "repository/client_review.hpp"
#include "repository/documents.hpp"
#include "repository/events.hpp"
#include "repository/file_categories.hpp"
#include "repository/hearings.hpp"
#include "repository/reminders.hpp"
#include "util/unicode.hpp"

namespace dumvel::repository::cases {

using db::models::Case;

namespace {

// Binds the arguments to ?first, ?first+1, ...
template <class... A>
void bind_from(db::Statement& stmt, int first, const A&... args) {
  // The comma fold runs left to right, so the order of the arguments is the order of the
  // placeholders.
  int i = first;
  ((stmt.bind(i, args), ++i), ...);
}

// The 20 written columns, bound from ?1 (create) or ?2 (update, the id being ?1).
void bind_input(db::Statement& stmt, int first, const CaseInput& in) {
  // This order must match the placeholders of both statements: client_id, the last, is ?20 in the
  // INSERT and ?21 in the UPDATE. Two text fields swapped here would land in each other's column
  // without an error.
  bind_from(stmt, first, in.number, in.client, in.client_phone, in.type, in.title, in.status, in.court, in.judge,
            in.lower_court, in.lower_judge, in.lower_number, in.opponent, in.opponent_lawyer, in.deadline,
            in.deadline_note, in.priority, in.created, in.fee, in.description, in.client_id);
}

// The presence of `id` decides the numbering: with it, the id is ?1 and the number ?2; without it,
// the number is ?1. The SQL passed in must be written to suit.
std::expected<void, db::DbError> run_with_input(db::Connection& conn, std::string_view sql, const CaseInput& in,
                                                std::optional<std::int64_t> id) {
  auto stmt = conn.prepare(sql);
  if (!stmt) return std::unexpected(stmt.error());
  if (id) stmt->bind(1, *id);
  bind_input(*stmt, id ? 2 : 1, in);
  return stmt->run();
}

std::expected<std::int64_t, db::DbError> insert_row(db::Connection& conn, const CaseInput& in) {
  auto done = run_with_input(conn,
                             "INSERT INTO cases (number, client, client_phone, type, title, status, court, judge, "
                             "lower_court, lower_judge, lower_number, opponent, opponent_lawyer, deadline, "
                             "deadline_note, priority, created, fee, description, client_id) VALUES (?1, ?2, ?3, "
                             "?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15, ?16, ?17, ?18, ?19, ?20)",
                             in, std::nullopt);
  if (!done) return std::unexpected(done.error());
  // Read at once, because the next insert on this connection, such as a document's, would replace
  // the value.
  return conn.last_insert_rowid();
}

// The lists of a new case, each entry with a new id, in list order.
std::expected<void, db::DbError> insert_lists(db::Connection& conn, std::int64_t id, const Case& c) {
  for (const auto& doc : c.documents) {
    if (auto r = documents::create(conn, id, doc); !r) return std::unexpected(r.error());
  }
  for (const auto& rem : c.reminders) {
    // reminders::create is given no done flag, so a finished reminder is stored first and then
    // marked by its new id.
    auto stored = reminders::create(conn, id, rem.title, rem.date, rem.time, rem.priority);
    if (!stored) return std::unexpected(stored.error());
    if (rem.done) {
      if (auto r = reminders::set_done(conn, stored->id, true); !r) return r;
    }
  }
  for (const auto& event : c.events) {
    if (auto r = events::create(conn, id, event); !r) return std::unexpected(r.error());
  }
  for (const auto& hearing : c.hearings) {
    if (auto r = hearings::create(conn, id, hearing); !r) return std::unexpected(r.error());
  }
  return {};
}

// The part of the stored row that update compares with its input to decide whether the client must
// be linked again.
struct StoredLink {
  std::optional<std::int64_t> client_id;
  std::string client;
};

// The statement must take the id as ?1 and the value as ?2. SQLite treats an UPDATE that matches
// no row as success, and nothing here checks for that case.
std::expected<void, db::DbError> set_column(db::Connection& conn, std::string_view sql, std::int64_t id,
                                            std::string_view value) {
  auto done = db::execute(conn, sql, id, value);
  if (!done) return std::unexpected(done.error());
  return {};
}

}  // namespace

// The initialisers are positional and must follow the order in which CaseInput declares its
// fields. The id and the lists are not carried over.
CaseInput input_of(const Case& c) {
  return CaseInput{c.number,       c.client,   c.client_phone,    c.type,     c.title,         c.status,
                   c.court,        c.judge,    c.lower_court,     c.lower_judge, c.lower_number, c.opponent,
                   c.opponent_lawyer, c.deadline, c.deadline_note, c.priority, c.created,       c.fee,
                   c.description,  c.client_id};
}

// The numbers are zero-based positions in kColumns, so a change there must be repeated here.
// client_id is third in this order but last in bind_input's. The lists stay empty until hydrate or
// FullCases::next fills them.
std::expected<Case, db::DbError> map_scalar(const db::Statement& row) {
  Case c;
  c.id = row.int64(0);
  c.number = row.text(1);
  c.client_id = row.optional_int64(2);
  c.client = row.text(3);
  c.client_phone = row.text(4);
  c.type = row.text(5);
  c.title = row.text(6);
  c.status = row.text(7);
  c.court = row.text(8);
  c.judge = row.text(9);
  c.lower_court = row.text(10);
  c.lower_judge = row.text(11);
  c.lower_number = row.text(12);
  c.opponent = row.optional_text(13);
  c.opponent_lawyer = row.optional_text(14);
  c.deadline = row.optional_text(15);
  c.deadline_note = row.optional_text(16);
  c.priority = row.text(17);
  c.created = row.text(18);
  c.fee = row.text(19);
  c.description = row.text(20);
  return c;
}

// Needs c.id to be set. A failure in one list drops the whole case, so a caller never takes a case
// with a missing list for one whose list is empty.
std::expected<Case, db::DbError> hydrate(db::Connection& conn, Case c) {
  auto docs = documents::list_for_case(conn, c.id);
  if (!docs) return std::unexpected(docs.error());
  c.documents = std::move(*docs);
  auto rems = reminders::list_for_case(conn, c.id);
  if (!rems) return std::unexpected(rems.error());
  c.reminders = std::move(*rems);
  auto evs = events::list_for_case(conn, c.id);
  if (!evs) return std::unexpected(evs.error());
  c.events = std::move(*evs);
  auto hs = hearings::list_for_case(conn, c.id);
  if (!hs) return std::unexpected(hs.error());
  c.hearings = std::move(*hs);
  auto cats = file_categories::effective(conn, c.id);
  if (!cats) return std::unexpected(cats.error());
  c.file_categories = std::move(*cats);
  return c;
}

std::expected<Case, db::DbError> get(db::Connection& conn, std::int64_t id) {
  auto row = db::query_row(conn, "SELECT " + std::string(kColumns) + " FROM cases WHERE id = ?1", map_scalar, id);
  if (!row) return std::unexpected(row.error());
  return hydrate(conn, std::move(*row));
}

namespace {

// One list table's statement by case id, read one row ahead.
template <class T>
class ListRows {
 public:
  // The statement must yield its rows in ascending case id, since take only moves forward;
  // `case_column` is the position of that id in the row.
  ListRows(db::Statement statement, int case_column, T (*map)(const db::Statement&))
      : statement_(std::move(statement)), case_column_(case_column), map_(map) {}

  // Moves the rows of `case_id` into `out`; rows of smaller case ids, whose case is gone,
  // are passed over.
  std::expected<void, db::DbError> take(std::int64_t case_id, std::vector<T>& out) {
    // With rows owned by cases 2, 2 and 5: take(1) reads the first row and leaves it pending,
    // take(2) moves both and stops at the 5, take(4) returns without stepping, and take(5) moves
    // the last row and meets the end. Calls must therefore come with rising case ids.
    for (;;) {
      if (!pending_) {
        // SQLite restarts a finished statement when it is stepped again, so the end has to be
        // remembered.
        if (done_) return {};
        auto row = statement_.step();
        if (!row) return std::unexpected(row.error());
        if (!*row) {
          done_ = true;
          return {};
        }
        pending_ = true;
      }
      const std::int64_t owner = statement_.int64(case_column_);
      // The row belongs to a later case. It stays pending in the statement itself, so it must not
      // be stepped before that row is taken.
      if (owner > case_id) return {};
      if (owner == case_id) out.push_back(map_(statement_));
      pending_ = false;
    }
  }

 private:
  db::Statement statement_;
  int case_column_;
  T (*map_)(const db::Statement&);
  bool pending_ = false;  // the statement stands on a row not yet taken
  bool done_ = false;
};

// Passes a failed prepare through, so FullCases::open has one result to check for each list.
template <class T>
std::expected<ListRows<T>, db::DbError> list_rows(std::expected<db::Statement, db::DbError> statement, int case_column,
                                                  T (*map)(const db::Statement&)) {
  if (!statement) return std::unexpected(statement.error());
  return ListRows<T>(std::move(*statement), case_column, map);
}

}  // namespace

// Newest `created` first; among equal values the higher id leads, so cases 3 and 8 of the same day
// come as 8, 3.
std::expected<std::vector<std::int64_t>, db::DbError> ids_in_list_order(db::Connection& conn) {
  return db::query_all(conn, "SELECT id FROM cases ORDER BY created DESC, id DESC",
                       [](const db::Statement& s) { return s.int64(0); });
}

// The state of one walk over all cases: a statement under way for the cases and for each list
// table, which must advance together, and the categories, loaded once.
struct FullCases::Rows {
  db::Statement cases;
  ListRows<db::models::DocFile> documents;
  ListRows<db::models::Reminder> reminders;
  ListRows<db::models::CaseEvent> events;
  ListRows<db::models::Hearing> hearings;
  file_categories::Catalog categories;
};

// Prepares everything before the object exists, so a FullCases is either complete or not returned.
// Its statements stay open on `conn`, which must outlive it.
std::expected<FullCases, db::DbError> FullCases::open(db::Connection& conn) {
  // Ordered by id and not in list order, because ListRows::take matches rows by rising case id.
  auto top = conn.prepare("SELECT " + std::string(kColumns) + " FROM cases ORDER BY id");
  if (!top) return std::unexpected(top.error());
  auto docs = list_rows(documents::by_case(conn), documents::kCaseColumn, &documents::map);
  if (!docs) return std::unexpected(docs.error());
  auto due = list_rows(reminders::by_case(conn), reminders::kCaseColumn, &reminders::map);
  if (!due) return std::unexpected(due.error());
  auto happened = list_rows(events::by_case(conn), events::kCaseColumn, &events::map);
  if (!happened) return std::unexpected(happened.error());
  auto heard = list_rows(hearings::by_case(conn), hearings::kCaseColumn, &hearings::map);
  if (!heard) return std::unexpected(heard.error());
  auto categories = file_categories::catalog(conn);
  if (!categories) return std::unexpected(categories.error());
  return FullCases(std::make_unique<Rows>(Rows{std::move(*top), std::move(*docs), std::move(*due),
                                               std::move(*happened), std::move(*heard), std::move(*categories)}));
}

FullCases::FullCases(std::unique_ptr<Rows> rows) : rows_(std::move(rows)) {}
// Defaulted here, where Rows is a complete type, as the unique_ptr needs in order to delete it.
// After a move the source holds no rows, so next() must not be called on it.
FullCases::FullCases(FullCases&&) noexcept = default;
FullCases& FullCases::operator=(FullCases&&) noexcept = default;
FullCases::~FullCases() = default;

// Gives one case for each call, in ascending id, and nullopt after the last. After an error the
// statements may stand at different cases, so the walk should be given up.
std::expected<std::optional<Case>, db::DbError> FullCases::next() {
  auto row = rows_->cases.step();
  if (!row) return std::unexpected(row.error());
  if (!*row) return std::nullopt;
  auto c = map_scalar(rows_->cases);
  if (!c) return std::unexpected(c.error());
  // The braced list runs all four takes, left to right, before the first result is checked; the
  // first error in that order is returned.
  for (auto taken : {rows_->documents.take(c->id, c->documents), rows_->reminders.take(c->id, c->reminders),
                     rows_->events.take(c->id, c->events), rows_->hearings.take(c->id, c->hearings)})
    if (!taken) return std::unexpected(taken.error());
  // Worked out from the catalog loaded in open, so it costs no query for each case.
  c->file_categories = rows_->categories.effective(c->id, c->type);
  return std::optional<Case>(std::move(*c));
}

// Reads the wanted order and the cases separately, then joins them in memory: cases read as 1, 2,
// 3 with the order 3, 1, 2 come out as 3, 1, 2. All cases with their lists are in memory at once.
std::expected<std::vector<Case>, db::DbError> list_full(db::Connection& conn) {
  auto order = ids_in_list_order(conn);
  if (!order) return std::unexpected(order.error());
  auto cases = FullCases::open(conn);
  if (!cases) return std::unexpected(cases.error());
  std::vector<Case> by_id;
  for (;;) {
    auto next = cases->next();
    if (!next) return std::unexpected(next.error());
    if (!*next) break;
    by_id.push_back(std::move(**next));
  }
  // The ids came in ascending order, so each case of the list is found by a binary search.
  std::vector<Case> out;
  out.reserve(by_id.size());
  for (std::int64_t id : *order) {
    auto at = std::lower_bound(by_id.begin(), by_id.end(), id, [](const Case& c, std::int64_t v) { return c.id < v; });
    // Moving a case out leaves its integer id readable in by_id, which later searches still
    // compare. An id found in just one of the two reads is left out.
    if (at != by_id.end() && at->id == id) out.push_back(std::move(*at));
  }
  return out;
}

// The order matters: linking settles client_id before the row is written, and the lists need the
// new row's id. The id in `c` is ignored, and the result is read back so that it carries the new
// ids of the case and its list entries.
std::expected<Case, db::DbError> create_full(db::Connection& conn, const Case& c) {
  auto linked = with_client(conn, input_of(c));
  if (!linked) return std::unexpected(linked.error());
  auto id = insert_row(conn, *linked);
  if (!id) return std::unexpected(id.error());
  if (auto lists = insert_lists(conn, *id, c); !lists) return std::unexpected(lists.error());
  return get(conn, *id);
}

// Writes the case's own columns and leaves its lists alone.
std::expected<Case, db::DbError> update(db::Connection& conn, std::int64_t id, const CaseInput& input) {
  // Read before with_client, which may create a client card: when this read fails, no card has
  // been added.
  auto stored = db::query_row(
      conn, "SELECT client_id, client FROM cases WHERE id = ?1",
      [](const db::Statement& s) { return StoredLink{s.optional_int64(0), s.text(1)}; }, id);
  if (!stored) return std::unexpected(stored.error());
  // Both sides trimmed by one rule: a text that did not change never counts as changed.
  const bool relink = stored->client_id.has_value() || input.client_id.has_value() ||
                      util::unicode::trim(input.client) != util::unicode::trim(stored->client);
  // An unlinked case whose client text is unchanged is stored as typed, so editing its court, or
  // even its phone, does not match it again. In all other cases with_client decides: a given
  // client_id overwrites name and phone from the card, while blank text without an id comes back
  // as it is and clears a stored link.
  CaseInput row = input;
  if (relink) {
    auto linked = with_client(conn, input);
    if (!linked) return std::unexpected(linked.error());
    row = std::move(*linked);
  }
  auto done = run_with_input(conn,
                             "UPDATE cases SET number = ?2, client = ?3, client_phone = ?4, type = ?5, title = ?6, "
                             "status = ?7, court = ?8, judge = ?9, lower_court = ?10, lower_judge = ?11, "
                             "lower_number = ?12, opponent = ?13, opponent_lawyer = ?14, deadline = ?15, "
                             "deadline_note = ?16, priority = ?17, created = ?18, fee = ?19, description = ?20, "
                             "client_id = ?21 WHERE id = ?1",
                             row, id);
  if (!done) return std::unexpected(done.error());
  return get(conn, id);
}

// Deletes the case row alone; what becomes of its list rows is up to the schema. ListRows::take
// passes over rows left without a case.
std::expected<void, db::DbError> remove(db::Connection& conn, std::int64_t id) {
  auto done = db::execute(conn, "DELETE FROM cases WHERE id = ?1", id);
  if (!done) return std::unexpected(done.error());
  return {};
}

// This and the setters below write one column as given, without with_client and without reading
// the case back.
std::expected<void, db::DbError> set_number(db::Connection& conn, std::int64_t id, std::string_view value) {
  return set_column(conn, "UPDATE cases SET number = ?2 WHERE id = ?1", id, value);
}
std::expected<void, db::DbError> set_status(db::Connection& conn, std::int64_t id, std::string_view value) {
  return set_column(conn, "UPDATE cases SET status = ?2 WHERE id = ?1", id, value);
}
// `created` is the first sort key of ids_in_list_order, so a new value can move the case within
// the list.
std::expected<void, db::DbError> set_created(db::Connection& conn, std::int64_t id, std::string_view value) {
  return set_column(conn, "UPDATE cases SET created = ?2 WHERE id = ?1", id, value);
}
std::expected<void, db::DbError> set_court(db::Connection& conn, std::int64_t id, std::string_view value) {
  return set_column(conn, "UPDATE cases SET court = ?2 WHERE id = ?1", id, value);
}
std::expected<void, db::DbError> set_judge(db::Connection& conn, std::int64_t id, std::string_view value) {
  return set_column(conn, "UPDATE cases SET judge = ?2 WHERE id = ?1", id, value);
}
// The lower court has columns of its own: set_court and set_judge leave them as they are, and
// these setters do not touch the main ones.
std::expected<void, db::DbError> set_lower_court(db::Connection& conn, std::int64_t id, std::string_view value) {
  return set_column(conn, "UPDATE cases SET lower_court = ?2 WHERE id = ?1", id, value);
}
std::expected<void, db::DbError> set_lower_judge(db::Connection& conn, std::int64_t id, std::string_view value) {
  return set_column(conn, "UPDATE cases SET lower_judge = ?2 WHERE id = ?1", id, value);
}
std::expected<void, db::DbError> set_lower_number(db::Connection& conn, std::int64_t id, std::string_view value) {
  return set_column(conn, "UPDATE cases SET lower_number = ?2 WHERE id = ?1", id, value);
}

}  // namespace dumvel::repository::cases
