// Shared helpers of the case-record tests: in-memory databases at the current or an older
// schema, plain case rows, and planting a database image under a headless app session.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <expected>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "db/crypto.hpp"
#include "db/database.hpp"
#include "db/image.hpp"
#include "db/migrations/migrations.hpp"
#include "db/sqlite.hpp"
#include "platform/keychain.hpp"
#include "support/app_session.hpp"

namespace dumvel::records_test {

template <class T>
T ok(std::expected<T, db::DbError> value) {
  if (!value) {
    ADD_FAILURE() << value.error().display();
    throw std::runtime_error(value.error().display());
  }
  if constexpr (!std::is_void_v<T>) return std::move(*value);
}

inline std::string display(const db::DbError& e) { return e.display(); }

inline db::Connection fresh() { return ok(db::conn_from_bytes(std::nullopt)); }

// A plain connection built with the SQL of the versions up to `version`: the image an
// older program made.
inline db::Connection at_version(std::int64_t version) {
  auto conn = ok(db::Connection::open_memory());
  ok(conn.exec("PRAGMA foreign_keys = ON"));
  for (std::int64_t v = 1; v <= version; ++v) ok(conn.exec(db::migrations::sql_of(v)));
  ok(conn.exec("PRAGMA user_version = " + std::to_string(version)));
  return conn;
}

struct CaseRow {
  std::string client;
  std::string phone;
  std::string created = "2024-01-01";
  std::string type = "Гражданское";
};

// A case inserted directly, unlinked.
inline std::int64_t add_case(db::Connection& conn, const CaseRow& row) {
  ok(db::execute(conn,
                 "INSERT INTO cases (number, client, client_phone, type, title, created) "
                 "VALUES ('', ?1, ?2, ?3, 'Иск', ?4)",
                 row.client, row.phone, row.type, row.created));
  return conn.last_insert_rowid();
}

inline std::int64_t scalar(db::Connection& conn, const std::string& sql) {
  return ok(db::query_row(conn, sql, [](const db::Statement& s) { return s.int64(0); }));
}

inline std::string text(db::Connection& conn, const std::string& sql, std::int64_t id) {
  return ok(db::query_row(conn, sql, [](const db::Statement& s) { return s.text(0); }, id));
}

inline std::optional<std::int64_t> client_id_of(db::Connection& conn, std::int64_t case_id) {
  return ok(db::query_row(conn, "SELECT client_id FROM cases WHERE id = ?1",
                          [](const db::Statement& s) { return s.optional_int64(0); }, case_id));
}

// Stops the session, seals `conn`'s image with the session's own key into its database
// file and starts the session again on it (the image is migrated at start-up).
inline void plant(test_support::AppSession& app, const std::string& root, db::Connection& conn) {
  app.stop();
  auto store = platform::store_from_setting("file:" + root + "/credentials");
  ASSERT_TRUE(store.has_value()) << store.error();
  auto crypto = ok(db::crypto::Crypto::load_or_create(*store));
  auto sealed = ok(crypto.encrypt(ok(db::serialize(conn))));
  const auto file = std::filesystem::path(app.data_dir()) / db::kDbFileName;
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(sealed.data()), static_cast<std::streamsize>(sealed.size()));
  out.close();
  app.restart();
}

// A database at the current schema with the given cases, planted under the session.
// Answers the case ids in order.
inline std::vector<std::int64_t> plant_cases(test_support::AppSession& app, const std::string& root,
                                             const std::vector<CaseRow>& rows) {
  auto conn = fresh();
  std::vector<std::int64_t> ids;
  for (const auto& row : rows) ids.push_back(add_case(conn, row));
  plant(app, root, conn);
  return ids;
}

}  // namespace dumvel::records_test
