// Helpers of the court sync store tests: a case with a followed card, and proposals stored
// as a sync run stores them.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "records_fixture.hpp"
#include "repository/sync.hpp"

namespace dumvel::sync_test {

using records_test::ok;
using Json = nlohmann::ordered_json;

inline std::int64_t add_source(db::Connection& conn, std::int64_t case_id) {
  ok(db::execute(conn, "INSERT INTO case_sources (case_id, card_url) VALUES (?1, 'https://mos-gorsud.ru/card')",
                 case_id));
  return conn.last_insert_rowid();
}

struct Sourced {
  std::int64_t case_id = 0;
  std::int64_t source_id = 0;
};

inline Sourced sourced_case(db::Connection& conn, const std::string& created = "2024-01-01") {
  Sourced s;
  s.case_id = records_test::add_case(conn, {.created = created});
  s.source_id = add_source(conn, s.case_id);
  return s;
}

// Stores a pending proposal and answers its id (0 when a pending twin kept its place).
inline std::int64_t propose(db::Connection& conn, const Sourced& s, const std::string& kind, const std::string& key,
                            const Json& payload, const std::string& summary = "предложение") {
  bool inserted = ok(repository::sync::insert_proposal(conn, s.case_id, s.source_id, kind, key, summary, payload));
  return inserted ? conn.last_insert_rowid() : 0;
}

inline void set_created_at(db::Connection& conn, std::int64_t id, const std::string& at) {
  ok(db::execute(conn, "UPDATE sync_proposals SET created_at = ?2 WHERE id = ?1", id, at));
}

inline std::string state_of(db::Connection& conn, std::int64_t id) {
  return records_test::text(conn, "SELECT state FROM sync_proposals WHERE id = ?1", id);
}

}  // namespace dumvel::sync_test
