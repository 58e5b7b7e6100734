/*
 * Builds the migration list and brings a database up to date by running the entries whose version
 * exceeds its user_version. The scripts, the code step and the new version number share one
 * transaction, so an error rolls them back together.
 */
#include "db/migrations/migrations.hpp"

#include <fmt/format.h>

#include "db/migrations/client_link_step.hpp"

namespace dumvel::db::migrations {

std::expected<void, DbError> SqlMigration::run(Connection& conn) const { return conn.exec(sql_); }

std::expected<void, DbError> SqlThenRust::run(Connection& conn) const {
  if (auto done = conn.exec(sql_); !done) return done;
  // Calling an empty std::function would throw, so a missing step counts as success.
  if (!step_) return {};
  return step_(conn);
}

MigrationSet MigrationSet::all() {
  static constexpr const char* kNames[] = {
      "initial_schema", "file_categories", "case_number",      "retired_v4",       "sync",
      "billing",        "templates",       "hearing_result",   "case_instances",   "manual_acts_and_instances",
      "lower_instance", "cloud_account",   "remove_billing",   "vendrix_session",  "retired_v15",
      "sync_state",     "reminder_time",   "client_cards",     "act_note",         "recordings",
      "recording_source", "team_keys",       "vault_digest",
  };
  // Names are looked up as kNames[v - 1], so raising kLatestVersion without appending a name here
  // stops the build.
  static_assert(std::size(kNames) == kLatestVersion);
  std::vector<std::unique_ptr<Migration>> list;
  for (std::int64_t v = 1; v <= kLatestVersion; ++v) {
    if (v == 18)
      list.push_back(std::make_unique<SqlThenRust>(kNames[v - 1], sql_of(v), &client_link_step, v));
    else
      list.push_back(std::make_unique<SqlMigration>(kNames[v - 1], sql_of(v), v));
  }
  return MigrationSet(std::move(list));
}

std::expected<std::size_t, DbError> MigrationSet::apply(Connection& conn) const {
  auto current = query_row(conn, "PRAGMA user_version", [](const Statement& s) { return s.int64(0); });
  if (!current) return std::unexpected(current.error());
  // With user_version 20, versions 21, 22 and 23 are pending and the result is 3; at 23 nothing is
  // written and the result is 0.
  std::vector<const Migration*> pending;
  for (const auto& m : list_)
    if (m->version() > *current) pending.push_back(m.get());
  if (pending.empty()) return 0;

  if (auto begun = conn.exec("BEGIN"); !begun) return std::unexpected(begun.error());
  for (const Migration* m : pending) {
    auto done = m->run(conn);
    if (!done) {
      (void)conn.exec("ROLLBACK");
      return std::unexpected(
          DbError::migration(fmt::format("v{} ({}): {}", m->version(), m->name(), done.error().display())));
    }
  }
  // SQLite keeps user_version in the database header, so it rolls back with the rest. The last
  // pending entry carries the highest version because the list ascends.
  auto set = conn.exec(fmt::format("PRAGMA user_version = {}", pending.back()->version()));
  if (!set) {
    (void)conn.exec("ROLLBACK");
    return std::unexpected(set.error());
  }
  if (auto committed = conn.exec("COMMIT"); !committed) {
    (void)conn.exec("ROLLBACK");
    return std::unexpected(committed.error());
  }
  return pending.size();
}

}  // namespace dumvel::db::migrations
