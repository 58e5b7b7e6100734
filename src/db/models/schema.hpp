// Field tables of the records, in declaration order: the one description from which
// field_table.hpp reads and writes them. Internal to the models library and its tests.
#pragma once

#include "db/models/field_table.hpp"
#include "db/models/models.hpp"

namespace dumvel::db::models::table {

// The default sits here once and serves two routes: the Schema below, for a Client read without
// `kind`, and person(), which initialises the member of a Client built in code. Changing the
// constant moves both together.
inline constexpr std::string_view kPerson = "person";
// Shared in the same way between the CaseSourceInput table and default_provider().
inline constexpr std::string_view kDefaultProvider = "gas_pravosudie";

// Field tables, in declaration order. The reading rules matter only for the records that
// arrive from the front end (Case and its list elements, Client, CaseSourceInput) and for
// Word, which is read back from the words column.

template <>
struct Schema<DocFile> {
  // The record name quoted in length errors, such as "invalid length 3, expected struct DocFile
  // with 7 elements".
  static constexpr std::string_view name = "DocFile";
  // False gives the record its object form, with the keys listed below; Word is the one table that
  // sets it to true.
  static constexpr bool tuple = false;
  // Each entry ties a JSON key to a member, and its place in the list is also its index in the
  // array form: `id` is 0 and `path` is 6. Inserting an entry in the middle shifts the index of
  // those after it. An empty `path` is skipped on writing, so the key disappears instead of
  // showing null.
  static constexpr auto fields = std::tuple{
      required("id", &DocFile::id),         required("name", &DocFile::name),
      required("type", &DocFile::type),     required("size", &DocFile::size),
      required("uploaded", &DocFile::uploaded), required("category", &DocFile::category),
      left_out("path", &DocFile::path),
  };
};

// `time` may be absent and then stays an empty string, the record's mark for no time of day. As a
// plain string it is still written when empty, giving "time":"".
template <>
struct Schema<Reminder> {
  static constexpr std::string_view name = "Reminder";
  static constexpr bool tuple = false;
  static constexpr auto fields = std::tuple{
      required("id", &Reminder::id),     required("title", &Reminder::title),
      required("date", &Reminder::date), defaulted("time", &Reminder::time),
      required("done", &Reminder::done), required("priority", &Reminder::priority),
  };
};

// Here `time` is an optional, unlike the plain string in Reminder: an event without one is written
// with no `time` key at all. The same holds for `description`, so an event with neither has just
// four keys.
template <>
struct Schema<CaseEvent> {
  static constexpr std::string_view name = "CaseEvent";
  static constexpr bool tuple = false;
  static constexpr auto fields = std::tuple{
      required("id", &CaseEvent::id),     required("type", &CaseEvent::type),
      required("title", &CaseEvent::title), required("date", &CaseEvent::date),
      left_out("time", &CaseEvent::time), left_out("description", &CaseEvent::description),
  };
};

// The left-out fields keep their index in the array form even though they vanish from a written
// object: `time` is 2, `location` 3, `note` 4 and `result` 5. A hearing sent without `result`
// reads as one with an empty result.
template <>
struct Schema<Hearing> {
  static constexpr std::string_view name = "Hearing";
  static constexpr bool tuple = false;
  static constexpr auto fields = std::tuple{
      required("id", &Hearing::id),         required("date", &Hearing::date),
      left_out("time", &Hearing::time),     required("location", &Hearing::location),
      left_out("note", &Hearing::note),     defaulted("result", &Hearing::result),
  };
};

// The optional members follow two writing rules. With no value, `clientId`, `deadline` and
// `deadlineNote` are written as null, while `opponent` and `opponentLawyer` are skipped. Moving a
// member from one helper to another therefore changes the output as well as what input is
// accepted. The lists at the end default to empty, so a case sent without `documents` reads with
// no documents, and their elements are read through the tables above.
template <>
struct Schema<Case> {
  static constexpr std::string_view name = "Case";
  static constexpr bool tuple = false;
  static constexpr auto fields = std::tuple{
      required("id", &Case::id),
      required("number", &Case::number),
      defaulted("clientId", &Case::client_id),
      required("client", &Case::client),
      required("clientPhone", &Case::client_phone),
      required("type", &Case::type),
      required("title", &Case::title),
      required("status", &Case::status),
      required("court", &Case::court),
      required("judge", &Case::judge),
      defaulted("lowerCourt", &Case::lower_court),
      defaulted("lowerJudge", &Case::lower_judge),
      defaulted("lowerNumber", &Case::lower_number),
      left_out("opponent", &Case::opponent),
      left_out("opponentLawyer", &Case::opponent_lawyer),
      // Absent in an object means no deadline; an array must still hold the position.
      map_only("deadline", &Case::deadline),
      map_only("deadlineNote", &Case::deadline_note),
      required("priority", &Case::priority),
      required("created", &Case::created),
      required("fee", &Case::fee),
      required("description", &Case::description),
      defaulted("documents", &Case::documents),
      defaulted("reminders", &Case::reminders),
      defaulted("events", &Case::events),
      defaulted("hearings", &Case::hearings),
      defaulted("fileCategories", &Case::file_categories),
  };
};

// A client needs only `id`, `name` and `phone` in the object form. {"id":1,"name":"A","phone":"2"}
// reads with kind "person", empty contact strings and no note. The explicit default on `kind` is
// what keeps it from falling back to an empty string like its neighbours.
template <>
struct Schema<Client> {
  static constexpr std::string_view name = "Client";
  static constexpr bool tuple = false;
  static constexpr auto fields = std::tuple{
      required("id", &Client::id),
      defaulted("kind", &Client::kind, kPerson),
      required("name", &Client::name),
      required("phone", &Client::phone),
      defaulted("email", &Client::email),
      defaulted("address", &Client::address),
      defaulted("passport", &Client::passport),
      defaulted("inn", &Client::inn),
      left_out("note", &Client::note),
  };
};

// The candidates are whole Client records, written by the Client table, so a change there also
// changes this output.
template <>
struct Schema<ClientReviewItem> {
  static constexpr std::string_view name = "ClientReviewItem";
  static constexpr bool tuple = false;
  static constexpr auto fields = std::tuple{
      required("name", &ClientReviewItem::name),
      required("phone", &ClientReviewItem::phone),
      required("caseIds", &ClientReviewItem::case_ids),
      required("candidates", &ClientReviewItem::candidates),
  };
};

// `kind` is plain text to this table: the two values named beside the struct member are not listed
// or compared here.
template <>
struct Schema<Category> {
  static constexpr std::string_view name = "Category";
  static constexpr bool tuple = false;
  static constexpr auto fields = std::tuple{
      required("id", &Category::id),
      required("kind", &Category::kind),
      required("name", &Category::name),
  };
};

// A source that has no card address or has not been synced yet is written without `cardUrl` or
// `lastSyncAt`. The other text fields keep their keys even when empty, so a front end can count on
// finding them.
template <>
struct Schema<CaseSource> {
  static constexpr std::string_view name = "CaseSource";
  static constexpr bool tuple = false;
  static constexpr auto fields = std::tuple{
      required("id", &CaseSource::id),
      required("caseId", &CaseSource::case_id),
      required("provider", &CaseSource::provider),
      left_out("cardUrl", &CaseSource::card_url),
      required("courtCode", &CaseSource::court_code),
      required("externalNumber", &CaseSource::external_number),
      required("uid", &CaseSource::uid),
      required("lastStatus", &CaseSource::last_status),
      required("lastMessage", &CaseSource::last_message),
      left_out("lastSyncAt", &CaseSource::last_sync_at),
  };
};

// No key is required, so {} reads as a valid input: the default provider, no card address and
// empty strings elsewhere. Whether such an input identifies a case has to be decided by the code
// that receives it.
template <>
struct Schema<CaseSourceInput> {
  static constexpr std::string_view name = "CaseSourceInput";
  static constexpr bool tuple = false;
  static constexpr auto fields = std::tuple{
      defaulted("provider", &CaseSourceInput::provider, kDefaultProvider),
      left_out("cardUrl", &CaseSourceInput::card_url),
      defaulted("courtCode", &CaseSourceInput::court_code),
      defaulted("externalNumber", &CaseSourceInput::external_number),
      defaulted("uid", &CaseSourceInput::uid),
  };
};

// Two key orders meet in this record. Its own keys follow the table, but those inside `payload`
// are in ascending byte order, since SortedJson holds them that way: a payload built from
// {"b":1,"a":2} is written as {"a":2,"b":1}. `resolvedAt` is skipped while the proposal has no
// resolution time.
template <>
struct Schema<SyncProposal> {
  static constexpr std::string_view name = "SyncProposal";
  static constexpr bool tuple = false;
  static constexpr auto fields = std::tuple{
      required("id", &SyncProposal::id),
      required("caseId", &SyncProposal::case_id),
      required("sourceId", &SyncProposal::source_id),
      required("kind", &SyncProposal::kind),
      required("dedupKey", &SyncProposal::dedup_key),
      required("summary", &SyncProposal::summary),
      required("payload", &SyncProposal::payload),
      required("state", &SyncProposal::state),
      required("createdAt", &SyncProposal::created_at),
      left_out("resolvedAt", &SyncProposal::resolved_at),
  };
};

// The proposals are written in full through their own table, while the acts are reported only as a
// number. Empty lists keep their keys and are written as [].
template <>
struct Schema<SyncRunReport> {
  static constexpr std::string_view name = "SyncRunReport";
  static constexpr bool tuple = false;
  static constexpr auto fields = std::tuple{
      required("status", &SyncRunReport::status),
      required("message", &SyncRunReport::message),
      required("proposals", &SyncRunReport::proposals),
      required("newKinds", &SyncRunReport::new_kinds),
      required("newActs", &SyncRunReport::new_acts),
  };
};

// `fromCourt` is a JSON boolean, not text or 0 and 1, because its member is a bool.
template <>
struct Schema<JudicialAct> {
  static constexpr std::string_view name = "JudicialAct";
  static constexpr bool tuple = false;
  static constexpr auto fields = std::tuple{
      required("id", &JudicialAct::id),   required("date", &JudicialAct::date),
      required("title", &JudicialAct::title), required("url", &JudicialAct::url),
      required("fromCourt", &JudicialAct::from_court), required("note", &JudicialAct::note),
  };
};

// The keys are spelled by hand and not derived from the member names: renaming `instance_label` in
// the struct leaves the JSON key as it is, and changing a key here changes what callers see.
template <>
struct Schema<CaseInstance> {
  static constexpr std::string_view name = "CaseInstance";
  static constexpr bool tuple = false;
  static constexpr auto fields = std::tuple{
      required("id", &CaseInstance::id),
      required("instanceLabel", &CaseInstance::instance_label),
      required("courtCode", &CaseInstance::court_code),
      required("courtName", &CaseInstance::court_name),
      required("instanceNumber", &CaseInstance::instance_number),
      required("date", &CaseInstance::date),
      required("result", &CaseInstance::result),
      required("resultUrl", &CaseInstance::result_url),
  };
};

// No member is optional, so the full set of keys is written for any recording. Missing information
// shows as an empty string or 0, as with `source` for a recording that did not come from a phone.
template <>
struct Schema<Recording> {
  static constexpr std::string_view name = "Recording";
  static constexpr bool tuple = false;
  static constexpr auto fields = std::tuple{
      required("id", &Recording::id),
      required("caseId", &Recording::case_id),
      required("name", &Recording::name),
      required("path", &Recording::path),
      required("durationMs", &Recording::duration_ms),
      required("recordedAt", &Recording::recorded_at),
      required("addedAt", &Recording::added_at),
      required("status", &Recording::status),
      required("mode", &Recording::mode),
      required("speakersHint", &Recording::speakers_hint),
      required("dictionary", &Recording::dictionary),
      required("progressMs", &Recording::progress_ms),
      required("error", &Recording::error),
      required("finishedAt", &Recording::finished_at),
      required("source", &Recording::source),
  };
};

// `id` and `label` are separate integers of the same type; swapping their member pointers would
// still compile and would exchange the two values in the output.
template <>
struct Schema<Speaker> {
  static constexpr std::string_view name = "Speaker";
  static constexpr bool tuple = false;
  static constexpr auto fields = std::tuple{
      required("id", &Speaker::id),
      required("label", &Speaker::label),
      required("name", &Speaker::name),
  };
};

// The tuple flag selects the array form, so a word is written as [1200,1450,"да",97] with no keys.
// That array is also how words are stored, which makes the order below part of the stored format.
// `start` and `end` share a type, so exchanging them would still read old rows without an error,
// but with the times reversed.
template <>
struct Schema<Word> {
  static constexpr std::string_view name = "Word";
  static constexpr bool tuple = true;
  static constexpr auto fields = std::tuple{
      required("start", &Word::start),
      required("end", &Word::end),
      required("text", &Word::text),
      required("confidence", &Word::confidence),
  };
};

// `speakerId` is an optional listed as required, so a segment with no speaker is written with
// "speakerId":null rather than without the key. Each element of `words` takes the array form of
// Word, which makes the field an array of arrays.
template <>
struct Schema<TranscriptSegment> {
  static constexpr std::string_view name = "TranscriptSegment";
  static constexpr bool tuple = false;
  static constexpr auto fields = std::tuple{
      required("id", &TranscriptSegment::id),
      required("speakerId", &TranscriptSegment::speaker_id),
      required("startMs", &TranscriptSegment::start_ms),
      required("endMs", &TranscriptSegment::end_ms),
      required("text", &TranscriptSegment::text),
      required("words", &TranscriptSegment::words),
      required("edited", &TranscriptSegment::edited),
      required("important", &TranscriptSegment::important),
      required("note", &TranscriptSegment::note),
  };
};

// Nests three other tables, so its shape follows theirs: the segments bring their words with them,
// and one reply holds the whole transcript.
template <>
struct Schema<Transcript> {
  static constexpr std::string_view name = "Transcript";
  static constexpr bool tuple = false;
  static constexpr auto fields = std::tuple{
      required("recording", &Transcript::recording),
      required("speakers", &Transcript::speakers),
      required("segments", &Transcript::segments),
  };
};

// Carries the ids of both the recording and the segment along with the start time, so a hit can be
// opened at its place without loading the transcript first.
template <>
struct Schema<TranscriptHit> {
  static constexpr std::string_view name = "TranscriptHit";
  static constexpr bool tuple = false;
  static constexpr auto fields = std::tuple{
      required("recordingId", &TranscriptHit::recording_id),
      required("recordingName", &TranscriptHit::recording_name),
      required("segmentId", &TranscriptHit::segment_id),
      required("startMs", &TranscriptHit::start_ms),
      required("text", &TranscriptHit::text),
  };
};

// Describes the template without its contents: the table has no entry for a body, only the names,
// the id and the creation time.
template <>
struct Schema<TemplateSummary> {
  static constexpr std::string_view name = "TemplateSummary";
  static constexpr bool tuple = false;
  static constexpr auto fields = std::tuple{
      required("id", &TemplateSummary::id),
      required("name", &TemplateSummary::name),
      required("fileName", &TemplateSummary::file_name),
      required("createdAt", &TemplateSummary::created_at),
  };
};

}  // namespace dumvel::db::models::table
