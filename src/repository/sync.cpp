#include "repository/sync.hpp"

#include <algorithm>
#include <array>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "db/models/stored_json.hpp"
#include "util/json_text.hpp"
#include "repository/cases.hpp"
#include "repository/events.hpp"
#include "repository/hearings.hpp"

namespace dumvel::repository::sync {
namespace {

using Json = nlohmann::ordered_json;
using db::DbError;

// Reads columns by name; the first column that cannot be read is remembered and
// answered by finish(), the later reads giving harmless defaults.
class RowReader {
 public:
  explicit RowReader(const db::Statement& row) : row_(row) {}

  std::int64_t integer(std::string_view name) {
    int col = index(name);
    if (col < 0) return 0;
    if (sqlite3_column_type(row_.raw(), col) != SQLITE_INTEGER) {
      fail(col, name);
      return 0;
    }
    return row_.int64(col);
  }

  std::string text(std::string_view name) {
    int col = index(name);
    if (col < 0) return {};
    if (row_.is_null(col)) {
      fail(col, name);
      return {};
    }
    return row_.text(col);
  }

  std::optional<std::string> optional_text(std::string_view name) {
    int col = index(name);
    if (col < 0) return std::nullopt;
    return row_.optional_text(col);
  }

  template <class T>
  std::expected<T, DbError> finish(T value) const {
    if (error_) return std::unexpected(*error_);
    return value;
  }

 private:
  // The mappers read the columns in the order the SELECT lists them: the column after the
  // last one found is tried first, so a row costs one name check per field, not a search.
  int index(std::string_view name) {
    const int count = row_.column_count();
    if (next_ < count && named(next_, name)) return next_++;
    for (int col = 0; col < count; ++col) {
      if (named(col, name)) {
        next_ = col + 1;
        return col;
      }
    }
    if (!error_) error_ = DbError::sqlite(fmt::format("Invalid column name: {}", name));
    return -1;
  }

  bool named(int col, std::string_view name) const {
    const char* column = sqlite3_column_name(row_.raw(), col);
    return column != nullptr && name == column;
  }

  void fail(int col, std::string_view name) {
    if (error_) return;
    const char* type = row_.is_null(col) ? "Null" : "Text";
    error_ = DbError::sqlite(fmt::format("Invalid column type {} at index: {}, name: {}", type, col, name));
  }

  const db::Statement& row_;
  int next_ = 0;
  std::optional<DbError> error_;
};

std::expected<void, DbError> done(std::expected<std::int64_t, DbError> changed) {
  if (!changed) return std::unexpected(changed.error());
  return {};
}

std::string select(std::string_view columns, std::string_view rest) {
  return fmt::format("SELECT {} {}", columns, rest);
}

// --- payload readings ------------------------------------------------------------------

// The stored text as a tree, a text that is not JSON as null; one nested past the bound of
// every JSON text is refused, as no payload the diff writes comes near it.
std::expected<Json, DbError> payload_of(const std::string& text) {
  auto tree = db::models::read_stored_json(text);
  if (tree) return std::move(*tree);
  if (tree.error().kind == db::models::StoredJsonError::Kind::TooDeep)
    return std::unexpected(DbError::message(tree.error().message));
  return Json(nullptr);
}

const Json* key_of(const Json& payload, const char* key) {
  if (!payload.is_object()) return nullptr;
  auto it = payload.find(key);
  return it == payload.end() ? nullptr : &*it;
}

// A non-empty string, else none.
std::optional<std::string> given_text(const Json& payload, const char* key) {
  const Json* value = key_of(payload, key);
  if (value == nullptr || !value->is_string() || value->get_ref<const std::string&>().empty()) return std::nullopt;
  return value->get<std::string>();
}

// A string, else the empty text.
std::string text_or_empty(const Json& payload, const char* key) {
  const Json* value = key_of(payload, key);
  return value != nullptr && value->is_string() ? value->get<std::string>() : std::string();
}

// An integer that fits a signed 64-bit value, else 0.
std::int64_t id_or_zero(const Json& payload, const char* key) {
  const Json* value = key_of(payload, key);
  if (value == nullptr) return 0;
  if (value->is_number_unsigned()) {
    auto n = value->get<std::uint64_t>();
    return n <= static_cast<std::uint64_t>(INT64_MAX) ? static_cast<std::int64_t>(n) : 0;
  }
  return value->is_number_integer() ? value->get<std::int64_t>() : 0;
}

// --- the kinds ---------------------------------------------------------------------------

using Setter = std::expected<void, DbError> (*)(db::Connection&, std::int64_t, std::string_view);

// What a kind's change reads of its proposal: the case, and the payload as a tree.
struct Change {
  std::int64_t case_id = 0;
  Json payload;
};

std::expected<void, DbError> set_required(db::Connection& conn, const Change& p, const char* key, Setter setter,
                                          const char* missing) {
  auto value = given_text(p.payload, key);
  if (!value) return std::unexpected(DbError::message(missing));
  return setter(conn, p.case_id, *value);
}

std::expected<void, DbError> apply_number(db::Connection& conn, const Change& p) {
  return set_required(conn, p, "number", cases::set_number, kEmptyNumber);
}

std::expected<void, DbError> apply_status(db::Connection& conn, const Change& p) {
  return set_required(conn, p, "status", cases::set_status, kEmptyStatus);
}

std::expected<void, DbError> apply_created(db::Connection& conn, const Change& p) {
  return set_required(conn, p, "created", cases::set_created, kEmptyCreated);
}

std::expected<void, DbError> apply_court(db::Connection& conn, const Change& p) {
  return set_required(conn, p, "court", cases::set_court, kEmptyCourt);
}

// An empty judge clears the case's judge.
std::expected<void, DbError> apply_judge(db::Connection& conn, const Change& p) {
  return cases::set_judge(conn, p.case_id, text_or_empty(p.payload, "judge"));
}

// Only the pieces that carry a value are written.
std::expected<void, DbError> apply_lower_instance(db::Connection& conn, const Change& p) {
  const std::array<std::pair<const char*, Setter>, 3> pieces = {{
      {"lower_court", cases::set_lower_court},
      {"lower_judge", cases::set_lower_judge},
      {"lower_number", cases::set_lower_number},
  }};
  for (const auto& [key, setter] : pieces) {
    auto value = given_text(p.payload, key);
    if (!value) continue;
    if (auto set = setter(conn, p.case_id, *value); !set) return set;
  }
  return {};
}

// The hearing is not checked to belong to the case; one that no longer exists is no error.
std::expected<void, DbError> apply_hearing_update(db::Connection& conn, const Change& p) {
  auto id = id_or_zero(p.payload, "hearing_id");
  if (id <= 0) return std::unexpected(DbError::message(kBadHearingId));
  auto result = given_text(p.payload, "result");
  if (!result) return std::unexpected(DbError::message(kEmptyResult));
  return hearings::set_result(conn, id, *result);
}

std::expected<void, DbError> apply_hearing_add(db::Connection& conn, const Change& p) {
  db::models::Hearing hearing;
  hearing.date = text_or_empty(p.payload, "date");
  hearing.time = given_text(p.payload, "time");
  hearing.location = text_or_empty(p.payload, "location");
  hearing.note = given_text(p.payload, "note");
  auto stored = hearings::create(conn, p.case_id, hearing);
  if (!stored) return std::unexpected(stored.error());
  return {};
}

std::expected<void, DbError> apply_event_add(db::Connection& conn, const Change& p) {
  db::models::CaseEvent event;
  event.type = given_text(p.payload, "type").value_or("action");
  event.title = text_or_empty(p.payload, "title");
  event.date = text_or_empty(p.payload, "date");
  event.time = given_text(p.payload, "time");
  event.description = given_text(p.payload, "description");
  auto stored = events::create(conn, p.case_id, event);
  if (!stored) return std::unexpected(stored.error());
  return {};
}

using Apply = std::expected<void, DbError> (*)(db::Connection&, const Change&);

struct KindRow {
  std::string_view kind;
  Apply apply;
};

constexpr std::array<KindRow, 9> kKinds = {{
    {"number_set", apply_number},
    {"status_change", apply_status},
    {"created_set", apply_created},
    {"judge_set", apply_judge},
    {"court_set", apply_court},
    {"lower_instance_set", apply_lower_instance},
    {"hearing_update", apply_hearing_update},
    {"hearing_add", apply_hearing_add},
    {"event_add", apply_event_add},
}};

// --- storing proposals -------------------------------------------------------------------

using KindKey = std::pair<std::string_view, std::string_view>;
struct KindKeyHash {
  std::size_t operator()(const KindKey& key) const {
    const std::hash<std::string_view> hash;
    return hash(key.first) * 31 + hash(key.second);
  }
};

constexpr const char* kNotAllStored = "proposal rows not all stored";

// Rows per insert statement: enough that the statement's own cost (its cursors, its end,
// the AUTOINCREMENT counter) is spread thin, and few enough parameters (515) for any engine.
constexpr std::size_t kRowsPerInsert = 128;

// "INSERT ... VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, 'pending'), (?1, ?2, ?3, ?8, ...)" for
// `rows` rows; ?3 is the run's creation time. No RETURNING: the engine would keep every
// returned row in a table of its own, which cost a fifth of the insert.
std::string rows_insert(std::size_t rows) {
  std::string sql =
      "INSERT INTO sync_proposals (case_id, source_id, created_at, kind, dedup_key, summary, payload, state) VALUES ";
  for (std::size_t row = 0; row < rows; ++row) {
    const std::size_t first = 4 + 4 * row;
    if (row != 0) sql += ", ";
    sql += fmt::format("(?1, ?2, ?3, ?{}, ?{}, ?{}, ?{}, 'pending')", first, first + 1, first + 2, first + 3);
  }
  return sql;
}

// The time the column's default would give, read once for the whole run: the rows of one
// run share it, and the engine formats no date per row.
std::expected<std::string, DbError> run_stamp(db::Connection& conn) {
  return db::query_row(conn, "SELECT datetime('now')", [](const db::Statement& row) { return row.text(0); });
}

// The id of the first of the `count` rows an insert statement just added. AUTOINCREMENT
// gives each new row one more than the largest id ever used, so the rows of one statement
// hold the last `count` ids, in the order of its values.
std::expected<std::int64_t, DbError> first_added_id(db::Connection& conn, std::size_t count) {
  if (static_cast<std::size_t>(conn.changes()) != count) return std::unexpected(DbError::message(kNotAllStored));
  return conn.last_insert_rowid() - static_cast<std::int64_t>(count) + 1;
}

// Proposals known to have no pending twin, through a statement of as many rows, appended to
// `stored` as map_proposal would read them back: a payload's sorted text reads back as the
// same text.
std::expected<void, DbError> insert_rows(db::Connection& conn, db::Statement& statement, std::int64_t case_id,
                                         std::int64_t source_id, const std::string& stamp,
                                         std::span<NewProposal* const> rows, std::vector<SyncProposal>& stored) {
  statement.reset().bind(1, case_id).bind(2, source_id).bind_kept(3, stamp);
  for (std::size_t row = 0; row < rows.size(); ++row) {
    const NewProposal& p = *rows[row];
    const int first = static_cast<int>(4 + 4 * row);
    statement.bind_kept(first, p.kind)
        .bind_kept(first + 1, p.dedup_key)
        .bind_kept(first + 2, p.summary)
        .bind_kept(first + 3, p.payload->text());
  }
  if (auto done = statement.run(); !done) return std::unexpected(done.error());
  auto first = first_added_id(conn, rows.size());
  if (!first) return std::unexpected(first.error());
  for (std::size_t row = 0; row < rows.size(); ++row) {
    NewProposal& p = *rows[row];
    SyncProposal& s = stored.emplace_back();
    s.id = *first + static_cast<std::int64_t>(row);
    s.case_id = case_id;
    s.source_id = source_id;
    s.kind = p.kind;
    s.dedup_key = std::move(p.dedup_key);  // bound to the statement, which has run
    s.summary = std::move(p.summary);
    s.payload = std::move(*p.payload);
    s.state = kPending;
    s.created_at = stamp;
  }
  return {};
}

}  // namespace

// --- row readers -------------------------------------------------------------------------

std::expected<CaseSource, DbError> map_source(const db::Statement& row) {
  RowReader r(row);
  CaseSource s;
  s.id = r.integer("id");
  s.case_id = r.integer("case_id");
  s.provider = r.text("provider");
  s.card_url = r.optional_text("card_url");
  s.court_code = r.text("court_code");
  s.external_number = r.text("external_number");
  s.uid = r.text("uid");
  s.last_status = r.text("last_status");
  s.last_message = r.text("last_message");
  s.last_sync_at = r.optional_text("last_sync_at");
  return r.finish(std::move(s));
}

std::expected<SyncProposal, DbError> map_proposal(const db::Statement& row) {
  RowReader r(row);
  SyncProposal p;
  p.id = r.integer("id");
  p.case_id = r.integer("case_id");
  p.source_id = r.integer("source_id");
  p.kind = r.text("kind");
  p.dedup_key = r.text("dedup_key");
  p.summary = r.text("summary");
  auto payload = payload_of(r.text("payload"));
  if (payload) p.payload = db::models::SortedJson(*payload);
  p.state = r.text("state");
  p.created_at = r.text("created_at");
  p.resolved_at = r.optional_text("resolved_at");
  // A column that cannot be read is the first error, as for every row reader.
  auto read = r.finish(std::move(p));
  if (read && !payload) return std::unexpected(payload.error());
  return read;
}

std::expected<JudicialAct, DbError> map_act(const db::Statement& row) {
  RowReader r(row);
  JudicialAct a;
  a.id = r.integer("id");
  a.date = r.text("date");
  a.title = r.text("title");
  a.url = r.text("url");
  a.from_court = r.integer("from_court") != 0;
  a.note = r.text("note");
  return r.finish(std::move(a));
}

std::expected<CaseInstance, DbError> map_instance(const db::Statement& row) {
  RowReader r(row);
  CaseInstance i;
  i.id = r.integer("id");
  i.instance_label = r.text("instance_label");
  i.court_code = r.text("court_code");
  i.court_name = r.text("court_name");
  i.instance_number = r.text("instance_number");
  i.date = r.text("date");
  i.result = r.text("result");
  i.result_url = r.text("result_url");
  return r.finish(std::move(i));
}

// --- sources -----------------------------------------------------------------------------

std::expected<std::optional<CaseSource>, DbError> get_source(db::Connection& conn, std::int64_t case_id) {
  return db::query_optional(conn, select(kSourceColumns, "FROM case_sources WHERE case_id = ?1"), map_source,
                            case_id);
}

std::expected<std::vector<CaseSource>, DbError> list_sources(db::Connection& conn) {
  return db::query_all(conn, select(kSourceColumns, "FROM case_sources ORDER BY case_id"), map_source);
}

// --- proposals ---------------------------------------------------------------------------

namespace {

// The case's proposals that `rest` (a WHERE on ?1, the case id, and an ORDER BY) selects.
std::expected<std::vector<SyncProposal>, DbError> proposals_of(db::Connection& conn, std::int64_t case_id,
                                                               std::string_view rest) {
  return db::query_all(conn, select(kProposalColumns, rest), map_proposal, case_id);
}

}  // namespace

std::expected<std::vector<SyncProposal>, DbError> list_proposals(db::Connection& conn, std::int64_t case_id) {
  return proposals_of(conn, case_id,
                      "FROM sync_proposals WHERE case_id = ?1 "
                      "ORDER BY (state = 'pending') DESC, created_at DESC, id DESC");
}

// The state is no index term ("+state"): the engine would otherwise walk the pending
// proposals of every case.
std::expected<std::vector<SyncProposal>, DbError> list_pending_proposals(db::Connection& conn, std::int64_t case_id,
                                                                         std::int64_t below_id) {
  return db::query_all(conn,
                       select(kProposalColumns,
                              "FROM sync_proposals WHERE case_id = ?1 AND +state = 'pending' AND id < ?2 "
                              "ORDER BY created_at DESC, id DESC"),
                       map_proposal, case_id, below_id);
}

std::expected<SyncProposal, DbError> get_proposal(db::Connection& conn, std::int64_t id) {
  return db::query_row(conn, select(kProposalColumns, "FROM sync_proposals WHERE id = ?1"), map_proposal, id);
}

std::expected<bool, DbError> insert_proposal(db::Connection& conn, std::int64_t case_id, std::int64_t source_id,
                                             std::string_view kind, std::string_view dedup_key,
                                             std::string_view summary, const nlohmann::ordered_json& payload) {
  db::models::SortedJson text(payload);
  NewProposal one{kind, std::string(dedup_key), std::string(summary), &text};
  auto run = insert_proposals(conn, case_id, source_id, std::span(&one, 1));
  if (!run) return std::unexpected(run.error());
  return run->kept.front();
}

namespace {

// Which proposals go in: not those the unique index on pending proposals would drop as
// twins, of a proposal the source holds (read through that index, named, as the engine
// would pick the one on state) or of an earlier proposal of this run.
std::expected<std::vector<bool>, DbError> without_twins(db::Connection& conn, std::int64_t source_id,
                                                        std::span<const NewProposal> proposals) {
  auto held = db::query_all(conn,
                            "SELECT kind, dedup_key FROM sync_proposals INDEXED BY idx_sync_proposals_dedup "
                            "WHERE source_id = ?1 AND state = 'pending'",
                            [](const db::Statement& row) { return std::pair(row.text(0), row.text(1)); }, source_id);
  if (!held) return std::unexpected(held.error());
  std::unordered_set<KindKey, KindKeyHash> taken;
  taken.reserve(held->size() + proposals.size());
  for (const auto& [kind, key] : *held) taken.emplace(kind, key);
  std::vector<bool> kept(proposals.size());
  for (std::size_t i = 0; i < proposals.size(); ++i)
    kept[i] = taken.emplace(proposals[i].kind, proposals[i].dedup_key).second;
  return kept;
}

}  // namespace

std::expected<StoredRun, DbError> insert_proposals(db::Connection& conn, std::int64_t case_id, std::int64_t source_id,
                                                   std::span<NewProposal> proposals) {
  auto kept = without_twins(conn, source_id, proposals);
  if (!kept) return std::unexpected(kept.error());
  StoredRun stored;
  stored.kept = std::move(*kept);
  std::vector<NewProposal*> rows;
  rows.reserve(proposals.size());
  for (std::size_t i = 0; i < proposals.size(); ++i)
    if (stored.kept[i]) rows.push_back(&proposals[i]);
  stored.rows.reserve(rows.size());
  if (rows.empty()) return stored;
  // Bound without a copy: it outlives the statements.
  const auto stamp = run_stamp(conn);
  if (!stamp) return std::unexpected(stamp.error());
  // One statement serves every full run of rows; the last, shorter run has its own.
  static const std::string kFullRun = rows_insert(kRowsPerInsert);
  std::optional<db::Statement> full;
  for (std::size_t from = 0; from < rows.size(); from += kRowsPerInsert) {
    const auto run = std::span(rows).subspan(from, std::min(kRowsPerInsert, rows.size() - from));
    std::optional<db::Statement> shorter;
    auto& statement = run.size() == kRowsPerInsert ? full : shorter;
    if (!statement) {
      auto prepared = conn.prepare(run.size() == kRowsPerInsert ? kFullRun : rows_insert(run.size()));
      if (!prepared) return std::unexpected(prepared.error());
      statement.emplace(std::move(*prepared));
    }
    if (auto done = insert_rows(conn, *statement, case_id, source_id, *stamp, run, stored.rows); !done)
      return std::unexpected(done.error());
  }
  return stored;
}

std::expected<void, DbError> resolve_proposal(db::Connection& conn, std::int64_t id, std::string_view state) {
  return done(db::execute(conn,
                          "UPDATE sync_proposals SET state = ?2, resolved_at = datetime('now') "
                          "WHERE id = ?1 AND state = 'pending'",
                          id, state));
}

// --- judicial acts and court instances ---------------------------------------------------

std::expected<bool, DbError> insert_act(db::Connection& conn, std::int64_t case_id, std::string_view date,
                                        std::string_view title, std::string_view url, bool from_court) {
  auto changed = db::execute(conn,
                             "INSERT OR IGNORE INTO judicial_acts (case_id, date, title, url, from_court) "
                             "VALUES (?1, ?2, ?3, ?4, ?5)",
                             case_id, date, title, url, from_court);
  if (!changed) return std::unexpected(changed.error());
  return *changed > 0;
}

std::expected<JudicialAct, DbError> get_act(db::Connection& conn, std::int64_t id) {
  return db::query_row(conn, select(kActColumns, "FROM judicial_acts WHERE id = ?1"), map_act, id);
}

std::expected<std::vector<JudicialAct>, DbError> list_acts(db::Connection& conn, std::int64_t case_id) {
  return db::query_all(conn, select(kActColumns, "FROM judicial_acts WHERE case_id = ?1 ORDER BY date DESC, id DESC"),
                       map_act, case_id);
}

std::expected<void, DbError> upsert_instance(db::Connection& conn, std::int64_t case_id, const CaseInstance& i) {
  return done(db::execute(conn,
                          "INSERT INTO case_instances "
                          "(case_id, instance_label, court_code, court_name, instance_number, date, result, result_url) "
                          "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8) "
                          "ON CONFLICT (case_id, court_code, instance_number) "
                          "WHERE court_code <> '' AND instance_number <> '' "
                          "DO UPDATE SET instance_label = excluded.instance_label, court_name = excluded.court_name, "
                          "date = excluded.date, result = excluded.result, result_url = excluded.result_url",
                          case_id, i.instance_label, i.court_code, i.court_name, i.instance_number, i.date, i.result,
                          i.result_url));
}

std::expected<std::vector<CaseInstance>, DbError> list_instances(db::Connection& conn, std::int64_t case_id) {
  return db::query_all(conn,
                       select(kInstanceColumns, "FROM case_instances WHERE case_id = ?1 ORDER BY date DESC, id DESC"),
                       map_instance, case_id);
}

// --- applying ----------------------------------------------------------------------------

std::expected<void, DbError> apply_proposal(db::Connection& conn, const SyncProposal& proposal) {
  const KindRow* row = nullptr;
  for (const auto& candidate : kKinds)
    if (candidate.kind == proposal.kind) row = &candidate;
  if (row == nullptr) return std::unexpected(DbError::message(kUnknownKind + proposal.kind));
  if (auto written = row->apply(conn, Change{proposal.case_id, proposal.payload.value()}); !written) return written;
  return resolve_proposal(conn, proposal.id, kAccepted);
}

}  // namespace dumvel::repository::sync
