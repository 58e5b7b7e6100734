// The shared records every subsystem exchanges, with their JSON writers and readers.
//
// Writing: `nlohmann::ordered_json j = record;` (or a vector of records) builds the tree
// with keys in declaration order, the left-out optional fields skipped and the other
// optional fields as null; `to_text` (json_text.hpp) turns any tree into the reply text.
// `to_text(record)` writes a record or a list of records straight into text, with the same
// result and no tree in between.
//
// Reading: `read<T>(value)` takes the object form (camelCase keys; unknown keys ignored;
// keys visited in ascending byte order, so of several bad values the one under the
// smallest key is reported) or the array form (field values by position). On failure it
// returns one message text: "missing field `x`", "invalid type: <found>, expected <kind>",
// "invalid value: integer `n`, expected i64", "invalid length N, expected struct X with M
// elements", "invalid length N, expected fewer elements in array". A key sent twice in
// one object counts once, with its last value (the parser keeps only that). Taking a record
// argument of a command wraps that text as "invalid args `<key>` for command
// `<command>`: <text>"; that wrapping belongs to the dispatcher, not to these readers.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/models/json_read.hpp"
#include "framework/json.hpp"
#include "util/json_text.hpp"

namespace dumvel::db::models {

// Defaults of the readers for an absent key.
std::string person();            // `kind` of Client
std::string default_provider();  // `provider` of CaseSourceInput

struct DocFile {
  std::int64_t id = 0;
  std::string name;
  std::string type;
  std::string size;  // display text, not a number
  std::string uploaded;
  std::string category;
  std::optional<std::string> path;
  bool operator==(const DocFile&) const = default;
};

struct Reminder {
  std::int64_t id = 0;
  std::string title;
  std::string date;
  std::string time;  // empty: no time of day
  bool done = false;
  std::string priority;
  bool operator==(const Reminder&) const = default;
};

struct CaseEvent {
  std::int64_t id = 0;
  std::string type;
  std::string title;
  std::string date;
  std::optional<std::string> time;
  std::optional<std::string> description;
  bool operator==(const CaseEvent&) const = default;
};

struct Hearing {
  std::int64_t id = 0;
  std::string date;
  std::optional<std::string> time;
  std::string location;
  std::optional<std::string> note;
  std::string result;
  bool operator==(const Hearing&) const = default;
};

struct Case {
  std::int64_t id = 0;
  std::string number;
  std::optional<std::int64_t> client_id;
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
  std::string fee;  // free text
  std::string description;
  std::vector<DocFile> documents;
  std::vector<Reminder> reminders;
  std::vector<CaseEvent> events;
  std::vector<Hearing> hearings;
  std::vector<std::string> file_categories;
  bool operator==(const Case&) const = default;
};

struct Client {
  std::int64_t id = 0;
  std::string kind = person();
  std::string name;
  std::string phone;
  std::string email;
  std::string address;
  std::string passport;
  std::string inn;
  std::optional<std::string> note;
  bool operator==(const Client&) const = default;
};

struct ClientReviewItem {
  std::string name;
  std::string phone;
  std::vector<std::int64_t> case_ids;
  std::vector<Client> candidates;
  bool operator==(const ClientReviewItem&) const = default;
};

struct Category {
  std::int64_t id = 0;
  std::string kind;  // "case" or "document"
  std::string name;
  bool operator==(const Category&) const = default;
};

struct CaseSource {
  std::int64_t id = 0;
  std::int64_t case_id = 0;
  std::string provider;
  std::optional<std::string> card_url;
  std::string court_code;
  std::string external_number;
  std::string uid;
  std::string last_status;
  std::string last_message;
  std::optional<std::string> last_sync_at;
  bool operator==(const CaseSource&) const = default;
};

// What the user attaches with attach_case_source; read only, never written back.
struct CaseSourceInput {
  std::string provider = default_provider();
  std::optional<std::string> card_url;
  std::string court_code;
  std::string external_number;
  std::string uid;
  bool operator==(const CaseSourceInput&) const = default;
};

// A JSON value held as its text, every object's keys in ascending byte order: the form in
// which the store keeps a proposal's payload and the answers write it. A docket brings
// thousands of payloads; each is one string rather than a tree of allocations, bound,
// written out and freed in one piece.
class SortedJson {
 public:
  SortedJson() = default;  // null
  explicit SortedJson(const nlohmann::ordered_json& value);
  // A text exactly as append_sorted_text would write its value; the caller vouches for it.
  static SortedJson from_sorted_text(std::string text);

  const std::string& text() const { return text_; }
  nlohmann::ordered_json value() const;
  bool operator==(const SortedJson&) const = default;

 private:
  std::string text_ = "null";
};

struct SyncProposal {
  std::int64_t id = 0;
  std::int64_t case_id = 0;
  std::int64_t source_id = 0;
  std::string kind;
  std::string dedup_key;
  std::string summary;
  SortedJson payload;
  std::string state;               // "pending", "accepted" or "rejected"
  std::string created_at;
  std::optional<std::string> resolved_at;
  bool operator==(const SyncProposal&) const = default;
};

struct SyncRunReport {
  std::string status;
  std::string message;
  std::vector<SyncProposal> proposals;
  std::vector<std::string> new_kinds;
  std::uint32_t new_acts = 0;
  bool operator==(const SyncRunReport&) const = default;
};

struct JudicialAct {
  std::int64_t id = 0;
  std::string date;
  std::string title;
  std::string url;
  bool from_court = false;
  std::string note;
  bool operator==(const JudicialAct&) const = default;
};

struct CaseInstance {
  std::int64_t id = 0;
  std::string instance_label;
  std::string court_code;
  std::string court_name;
  std::string instance_number;
  std::string date;
  std::string result;
  std::string result_url;
  bool operator==(const CaseInstance&) const = default;
};

struct Recording {
  std::int64_t id = 0;
  std::int64_t case_id = 0;
  std::string name;
  std::string path;
  std::int64_t duration_ms = 0;
  std::string recorded_at;
  std::string added_at;
  std::string status;  // "new", "queued", "running", "done", "failed" or "canceled"
  std::string mode;    // "accurate" or "fast"
  std::int64_t speakers_hint = 0;  // 0: detect
  std::string dictionary;
  std::int64_t progress_ms = 0;
  std::string error;
  std::string finished_at;
  std::string source;  // service file id of a phone recording, else empty
  bool operator==(const Recording&) const = default;
};

struct Speaker {
  std::int64_t id = 0;
  std::int64_t label = 0;
  std::string name;
  bool operator==(const Speaker&) const = default;
};

// One transcript word; its JSON form is the array [start, end, text, confidence].
struct Word {
  std::uint32_t start = 0;
  std::uint32_t end = 0;
  std::string text;
  std::uint8_t confidence = 0;  // 0 to 100
  bool operator==(const Word&) const = default;
};

struct TranscriptSegment {
  std::int64_t id = 0;
  std::optional<std::int64_t> speaker_id;
  std::int64_t start_ms = 0;
  std::int64_t end_ms = 0;
  std::string text;
  std::vector<Word> words;
  bool edited = false;
  bool important = false;
  std::string note;
  bool operator==(const TranscriptSegment&) const = default;
};

struct Transcript {
  Recording recording;
  std::vector<Speaker> speakers;
  std::vector<TranscriptSegment> segments;
  bool operator==(const Transcript&) const = default;
};

struct TranscriptHit {
  std::int64_t recording_id = 0;
  std::string recording_name;
  std::int64_t segment_id = 0;
  std::int64_t start_ms = 0;
  std::string text;
  bool operator==(const TranscriptHit&) const = default;
};

struct TemplateSummary {
  std::int64_t id = 0;
  std::string name;
  std::string file_name;
  std::string created_at;
  bool operator==(const TemplateSummary&) const = default;
};

// JSON trees, for `nlohmann::ordered_json j = record;`.
void to_json(nlohmann::ordered_json& j, const Case& value);
void to_json(nlohmann::ordered_json& j, const DocFile& value);
void to_json(nlohmann::ordered_json& j, const Reminder& value);
void to_json(nlohmann::ordered_json& j, const CaseEvent& value);
void to_json(nlohmann::ordered_json& j, const Hearing& value);
void to_json(nlohmann::ordered_json& j, const Client& value);
void to_json(nlohmann::ordered_json& j, const ClientReviewItem& value);
void to_json(nlohmann::ordered_json& j, const Category& value);
void to_json(nlohmann::ordered_json& j, const CaseSource& value);
void to_json(nlohmann::ordered_json& j, const CaseSourceInput& value);
void to_json(nlohmann::ordered_json& j, const SyncProposal& value);
void to_json(nlohmann::ordered_json& j, const SyncRunReport& value);
void to_json(nlohmann::ordered_json& j, const JudicialAct& value);
void to_json(nlohmann::ordered_json& j, const CaseInstance& value);
void to_json(nlohmann::ordered_json& j, const Recording& value);
void to_json(nlohmann::ordered_json& j, const Speaker& value);
void to_json(nlohmann::ordered_json& j, const Word& value);
void to_json(nlohmann::ordered_json& j, const TranscriptSegment& value);
void to_json(nlohmann::ordered_json& j, const Transcript& value);
void to_json(nlohmann::ordered_json& j, const TranscriptHit& value);
void to_json(nlohmann::ordered_json& j, const TemplateSummary& value);

// null when there is none (an optional CaseSource reply).
template <class T>
  requires requires(nlohmann::ordered_json& j, const T& v) { to_json(j, v); }
void to_json(nlohmann::ordered_json& j, const std::optional<T>& value) {
  if (value) {
    to_json(j, *value);
  } else {
    j = nullptr;
  }
}

// Text written straight into a buffer.
void append_json(std::string& out, const Case& value);
void append_json(std::string& out, const DocFile& value);
void append_json(std::string& out, const Reminder& value);
void append_json(std::string& out, const CaseEvent& value);
void append_json(std::string& out, const Hearing& value);
void append_json(std::string& out, const Client& value);
void append_json(std::string& out, const ClientReviewItem& value);
void append_json(std::string& out, const Category& value);
void append_json(std::string& out, const CaseSource& value);
void append_json(std::string& out, const CaseSourceInput& value);
void append_json(std::string& out, const SyncProposal& value);
void append_json(std::string& out, const SyncRunReport& value);
void append_json(std::string& out, const JudicialAct& value);
void append_json(std::string& out, const CaseInstance& value);
void append_json(std::string& out, const Recording& value);
void append_json(std::string& out, const Speaker& value);
void append_json(std::string& out, const Word& value);
void append_json(std::string& out, const TranscriptSegment& value);
void append_json(std::string& out, const Transcript& value);
void append_json(std::string& out, const TranscriptHit& value);
void append_json(std::string& out, const TemplateSummary& value);

template <class T>
void append_json(std::string& out, const std::vector<T>& list)
  requires requires(std::string& s, const T& v) { append_json(s, v); }
{
  out += '[';
  bool first = true;
  for (const auto& element : list) {
    if (!first) out += ',';
    first = false;
    append_json(out, element);
  }
  out += ']';
}

// null when there is none (an optional CaseSource reply).
template <class T>
void append_json(std::string& out, const std::optional<T>& value)
  requires requires(std::string& s, const T& v) { append_json(s, v); }
{
  if (value) {
    append_json(out, *value);
  } else {
    out += "null";
  }
}

template <class T>
std::string to_text(const T& value)
  requires requires(std::string& s) { append_json(s, value); }
{
  std::string out;
  append_json(out, value);
  return out;
}

// Record readers; each specialisation below is defined, the primary template is not.
template <class T>
std::expected<T, std::string> read(const nlohmann::ordered_json& value);
// A record as a command argument: the framework's argument reader finds this beside the
// record type.
template <class T>
std::expected<T, std::string> read_arg(const nlohmann::ordered_json& value, T*) {
  return read<T>(value);
}

// The same record read where it stands in a request's document, or nothing where `read`
// might answer otherwise (see framework::ArgReader).
template <class T>
std::optional<T> read_in_place(const framework::JsonView& value);
template <class T>
std::optional<T> read_arg_view(const framework::JsonView& value, T*) {
  return read_in_place<T>(value);
}

template <> std::expected<Case, std::string> read<Case>(const nlohmann::ordered_json&);
template <> std::expected<Client, std::string> read<Client>(const nlohmann::ordered_json&);
template <> std::expected<DocFile, std::string> read<DocFile>(const nlohmann::ordered_json&);
template <> std::expected<Reminder, std::string> read<Reminder>(const nlohmann::ordered_json&);
template <> std::expected<CaseEvent, std::string> read<CaseEvent>(const nlohmann::ordered_json&);
template <> std::expected<Hearing, std::string> read<Hearing>(const nlohmann::ordered_json&);
template <>
std::expected<CaseSourceInput, std::string> read<CaseSourceInput>(const nlohmann::ordered_json&);
// A stored word: exactly four elements; "invalid length N, expected tuple struct Word with
// 4 elements" when shorter.
template <> std::expected<Word, std::string> read<Word>(const nlohmann::ordered_json&);

template <> std::optional<Case> read_in_place<Case>(const framework::JsonView&);
template <> std::optional<Client> read_in_place<Client>(const framework::JsonView&);
template <> std::optional<DocFile> read_in_place<DocFile>(const framework::JsonView&);
template <> std::optional<Reminder> read_in_place<Reminder>(const framework::JsonView&);
template <> std::optional<CaseEvent> read_in_place<CaseEvent>(const framework::JsonView&);
template <> std::optional<Hearing> read_in_place<Hearing>(const framework::JsonView&);
template <> std::optional<CaseSourceInput> read_in_place<CaseSourceInput>(const framework::JsonView&);
template <> std::optional<Word> read_in_place<Word>(const framework::JsonView&);

}  // namespace dumvel::db::models
