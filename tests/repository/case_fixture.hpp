// Helpers of the case tests: a case record as the new-case form sends it, the rows that
// hang on a case in every table, and the database file of a session read back.
#pragma once

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "db/models/models.hpp"
#include "records_fixture.hpp"
#include "support/sample_case.hpp"

namespace dumvel::records_test {

// What a lookup of a row that is not there answers.
inline const std::string kNoRows = "sqlite error: Query returned no rows";

// The shared sample case with the rest of the form filled in.
inline db::models::Case sample_case(std::string client = "", std::string phone = "") {
  db::models::Case c = test_support::sample_case();
  c.client = std::move(client);
  c.client_phone = std::move(phone);
  c.court = "Мещанский районный суд";
  c.judge = "Петрова А.А.";
  c.priority = "high";
  c.fee = "50 000";
  c.description = "Долг по расписке";
  return c;
}

// Every table that hangs on a case, with the number of rows `seed_dependents` puts there.
inline const std::vector<std::string>& dependent_tables() {
  static const std::vector<std::string> tables = {
      "documents",     "reminders",      "events",           "hearings",           "case_hidden_file_categories",
      "case_sources",  "sync_proposals", "judicial_acts",    "case_instances",     "recordings",
      "recording_speakers", "transcript_segments"};
  return tables;
}

// One row in each dependent table for the case.
inline void seed_dependents(db::Connection& conn, std::int64_t case_id) {
  auto run = [&](const std::string& sql) { ok(db::execute(conn, sql, case_id)); };
  run("INSERT INTO documents (case_id, name, path) VALUES (?1, 'иск.pdf', '/tmp/иск.pdf')");
  run("INSERT INTO reminders (case_id, title, date) VALUES (?1, 'Позвонить', '2026-03-02')");
  run("INSERT INTO events (case_id, type, title, date) VALUES (?1, 'filed', 'Подан иск', '2026-03-01')");
  run("INSERT INTO hearings (case_id, date, location) VALUES (?1, '2026-04-01', 'каб. 5')");
  run("INSERT INTO case_hidden_file_categories (case_id, name) VALUES (?1, 'Переписка')");
  run("INSERT INTO case_sources (case_id, card_url) VALUES (?1, 'https://example.org/card')");
  ok(db::execute(conn,
                 "INSERT INTO sync_proposals (case_id, source_id, kind) "
                 "SELECT ?1, id, 'status' FROM case_sources WHERE case_id = ?1",
                 case_id));
  run("INSERT INTO judicial_acts (case_id, title, url) VALUES (?1, 'Решение', 'https://example.org/act')");
  run("INSERT INTO case_instances (case_id, court_code, instance_number) VALUES (?1, '77RS0001', '2-5/2026')");
  run("INSERT INTO recordings (case_id, name, path) VALUES (?1, 'Встреча', '/tmp/встреча.m4a')");
  ok(db::execute(conn,
                 "INSERT INTO recording_speakers (recording_id, label) SELECT id, 0 FROM recordings WHERE case_id = ?1",
                 case_id));
  ok(db::execute(conn,
                 "INSERT INTO transcript_segments (recording_id, start_ms, end_ms, text) "
                 "SELECT id, 0, 1000, 'Здравствуйте' FROM recordings WHERE case_id = ?1",
                 case_id));
}

// Rows of `table` that belong to the case, directly or through its recordings and source.
inline std::int64_t rows_of(db::Connection& conn, const std::string& table, std::int64_t case_id) {
  std::string where = "case_id = ?1";
  if (table == "recording_speakers" || table == "transcript_segments") {
    where = "recording_id IN (SELECT id FROM recordings WHERE case_id = ?1)";
  }
  return ok(db::query_row(conn, "SELECT count(*) FROM " + table + " WHERE " + where,
                          [](const db::Statement& s) { return s.int64(0); }, case_id));
}

inline std::int64_t count_rows(db::Connection& conn, const std::string& table) {
  return scalar(conn, "SELECT count(*) FROM " + table);
}

// The session's database file, opened with the session's key (the session must be stopped
// or between writes).
inline db::Connection read_back(test_support::AppSession& app, const std::string& root) {
  auto store = platform::store_from_setting("file:" + root + "/credentials");
  if (!store) throw std::runtime_error(store.error());
  auto crypto = ok(db::crypto::Crypto::load_or_create(*store));
  std::ifstream in(std::filesystem::path(app.data_dir()) / db::kDbFileName, std::ios::binary);
  db::Bytes sealed((std::istreambuf_iterator<char>(in)), {});
  auto plain = ok(crypto.decrypt(sealed));
  return ok(db::conn_from_bytes(std::span<const std::uint8_t>(plain)));
}

}  // namespace dumvel::records_test
