// The court sync's store beside a case: its source (the followed court card), the proposals
// a sync run found, the judicial acts and the court instances of the card; and the
// application of a proposal to the case. Every function takes the open connection, held
// under the database lock by the caller (Database::read or Database::write); none opens a
// transaction.
//
//   auto drafts = sync::diff::diff(stored, card, today);
//   std::vector<repository::sync::NewProposal> rows;
//   for (auto& d : drafts) rows.push_back({d.kind, std::move(d.dedup_key), std::move(d.summary), &d.payload});
//   auto stored = repository::sync::insert_proposals(conn, source.case_id, source.id, rows);
#pragma once

#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/error.hpp"
#include "db/models/models.hpp"
#include "db/sqlite.hpp"

namespace dumvel::repository::sync {

using db::models::CaseInstance;
using db::models::CaseSource;
using db::models::JudicialAct;
using db::models::SyncProposal;

// The proposal states.
inline constexpr const char* kPending = "pending";
inline constexpr const char* kAccepted = "accepted";
inline constexpr const char* kRejected = "rejected";

// The columns the reads select, in this order.
inline constexpr std::string_view kSourceColumns =
    "id, case_id, provider, card_url, court_code, external_number, uid, last_status, last_message, last_sync_at";
inline constexpr std::string_view kProposalColumns =
    "id, case_id, source_id, kind, dedup_key, summary, payload, state, created_at, resolved_at";
inline constexpr std::string_view kActColumns = "id, date, title, url, from_court, note";
inline constexpr std::string_view kInstanceColumns =
    "id, instance_label, court_code, court_name, instance_number, date, result, result_url";

// Row readers: columns are found by name; a missing column or a NULL where a value is
// required gives the storage error of the first such column. A payload that is not JSON
// reads as null.
std::expected<CaseSource, db::DbError> map_source(const db::Statement& row);
std::expected<SyncProposal, db::DbError> map_proposal(const db::Statement& row);
std::expected<JudicialAct, db::DbError> map_act(const db::Statement& row);
std::expected<CaseInstance, db::DbError> map_instance(const db::Statement& row);

// --- sources -------------------------------------------------------------------------

// The case's source; none when the case has no source.
std::expected<std::optional<CaseSource>, db::DbError> get_source(db::Connection& conn, std::int64_t case_id);
// Every source, by ascending case id.
std::expected<std::vector<CaseSource>, db::DbError> list_sources(db::Connection& conn);

// --- proposals -----------------------------------------------------------------------

// Every proposal of the case: pending first, then by created_at and id, newest first.
std::expected<std::vector<SyncProposal>, db::DbError> list_proposals(db::Connection& conn, std::int64_t case_id);
// The pending ones of those, in the same order; only those with an id below `below_id`
// when one is given.
std::expected<std::vector<SyncProposal>, db::DbError> list_pending_proposals(
    db::Connection& conn, std::int64_t case_id, std::int64_t below_id = std::numeric_limits<std::int64_t>::max());
// An unknown id gives the no-row error.
std::expected<SyncProposal, db::DbError> get_proposal(db::Connection& conn, std::int64_t id);
// Stores a new pending proposal, its payload as compact JSON with sorted keys. A pending
// twin (same source, kind and key) keeps its row, summary and payload: the new one is
// dropped and the answer is false.
std::expected<bool, db::DbError> insert_proposal(db::Connection& conn, std::int64_t case_id, std::int64_t source_id,
                                                 std::string_view kind, std::string_view dedup_key,
                                                 std::string_view summary, const nlohmann::ordered_json& payload);

// One proposal of an import, as insert_proposal takes it; a kept one's key, summary and
// payload are moved into its stored row.
struct NewProposal {
  std::string_view kind;
  std::string dedup_key;
  std::string summary;
  db::models::SortedJson* payload = nullptr;
};
// What a run of proposals stored: for each whether it was kept, and the kept ones, in
// their order, as the store reads them back (ids ascending).
struct StoredRun {
  std::vector<bool> kept;
  std::vector<SyncProposal> rows;
};
// Stores the proposals in order as insert_proposal would one after another. Which ones a
// pending twin drops is known before anything is written, so the kept rows go in a few
// statements of many rows each.
std::expected<StoredRun, db::DbError> insert_proposals(db::Connection& conn, std::int64_t case_id,
                                                       std::int64_t source_id, std::span<NewProposal> proposals);
// Moves a pending proposal to `state` (kAccepted or kRejected) and stamps resolved_at; a
// resolved or unknown proposal is left as it is, without error.
std::expected<void, db::DbError> resolve_proposal(db::Connection& conn, std::int64_t id, std::string_view state);

// --- judicial acts and court instances -----------------------------------------------

// Stores an act; one whose non-empty address the case already holds is dropped, the stored
// act untouched, and the answer is false.
std::expected<bool, db::DbError> insert_act(db::Connection& conn, std::int64_t case_id, std::string_view date,
                                            std::string_view title, std::string_view url, bool from_court);
// An unknown id gives the no-row error.
std::expected<JudicialAct, db::DbError> get_act(db::Connection& conn, std::int64_t id);
// Newest date first (as text), ties by the higher id; undated acts last.
std::expected<std::vector<JudicialAct>, db::DbError> list_acts(db::Connection& conn, std::int64_t case_id);

// Stores an instance (its id ignored). One whose court code and number are both non-empty
// and already held by the case updates that row in place (label, court name, date, result,
// result link); any other is inserted.
std::expected<void, db::DbError> upsert_instance(db::Connection& conn, std::int64_t case_id,
                                                 const CaseInstance& instance);
// Newest date first (as text), ties by the higher id; undated instances last.
std::expected<std::vector<CaseInstance>, db::DbError> list_instances(db::Connection& conn, std::int64_t case_id);

// --- applying ------------------------------------------------------------------------

// Failures of apply_proposal: "unknown proposal kind: <kind>" and "<kind>: <what is missing>".
inline constexpr const char* kUnknownKind = "unknown proposal kind: ";
inline constexpr const char* kEmptyStatus = "status_change: empty status";
inline constexpr const char* kEmptyNumber = "number_set: empty number";
inline constexpr const char* kEmptyCreated = "created_set: empty created";
inline constexpr const char* kEmptyCourt = "court_set: empty court";
inline constexpr const char* kBadHearingId = "hearing_update: invalid hearing_id";
inline constexpr const char* kEmptyResult = "hearing_update: empty result";

// Writes the proposal into its case (fields through the case setters, hearings and timeline
// events through their repositories) and marks it accepted. It does not look at the
// state; callers do. On any failure, including a payload that lacks the value its kind
// needs, the proposal stays pending and the DbError (a Message for the payload cases)
// comes back.
std::expected<void, db::DbError> apply_proposal(db::Connection& conn, const SyncProposal& proposal);

}  // namespace dumvel::repository::sync
