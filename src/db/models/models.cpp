/*
 * Defines the out-of-line half of the records: the JSON value kept as text, the two shared
 * defaults, and the writers and readers declared in the header. Each writer and reader is a thin
 * wrapper that hands its record to the table functions, which work from that type's Schema.
 * Writers come as a tree form and a text form; readers exist for fewer records.
 */
#include "db/models/models.hpp"

#include "db/models/schema.hpp"
#include "db/models/stored_json.hpp"

namespace dumvel::db::models {

// Starts the text empty rather than from the member's default "null", because the writer appends:
// otherwise the value 5 would be held as "null5".
SortedJson::SortedJson(const nlohmann::ordered_json& value) : text_() { append_sorted_text(text_, value); }

SortedJson SortedJson::from_sorted_text(std::string text) {
  SortedJson out;
  out.text_ = std::move(text);
  return out;
}

// The text is the writer's own, so it always reads; through the bounded reader all the same.
nlohmann::ordered_json SortedJson::value() const {
  // A text that fails to read becomes JSON null here, and the error's kind and message are
  // dropped.
  return read_stored_json(text_).value_or(nlohmann::ordered_json(nullptr));
}

std::string person() { return std::string(table::kPerson); }
std::string default_provider() { return std::string(table::kDefaultProvider); }

// Both forms draw on the same Schema, so a table edit reaches tree and text together.
#define DUMVEL_MODELS_WRITERS(T)                                                       \
  void to_json(nlohmann::ordered_json& j, const T& value) { j = table::tree(value); } \
  void append_json(std::string& out, const T& value) { table::put(out, value); }

// A record declared in the header but left off this list compiles and then fails at link time when
// used.
DUMVEL_MODELS_WRITERS(Case)
DUMVEL_MODELS_WRITERS(DocFile)
DUMVEL_MODELS_WRITERS(Reminder)
DUMVEL_MODELS_WRITERS(CaseEvent)
DUMVEL_MODELS_WRITERS(Hearing)
DUMVEL_MODELS_WRITERS(Client)
DUMVEL_MODELS_WRITERS(ClientReviewItem)
DUMVEL_MODELS_WRITERS(Category)
DUMVEL_MODELS_WRITERS(CaseSource)
DUMVEL_MODELS_WRITERS(CaseSourceInput)
DUMVEL_MODELS_WRITERS(SyncProposal)
DUMVEL_MODELS_WRITERS(SyncRunReport)
DUMVEL_MODELS_WRITERS(JudicialAct)
DUMVEL_MODELS_WRITERS(CaseInstance)
DUMVEL_MODELS_WRITERS(Recording)
DUMVEL_MODELS_WRITERS(Speaker)
DUMVEL_MODELS_WRITERS(Word)
DUMVEL_MODELS_WRITERS(TranscriptSegment)
DUMVEL_MODELS_WRITERS(Transcript)
DUMVEL_MODELS_WRITERS(TranscriptHit)
DUMVEL_MODELS_WRITERS(TemplateSummary)

#undef DUMVEL_MODELS_WRITERS

#define DUMVEL_MODELS_READERS(T)                                            \
  template <>                                                               \
  std::expected<T, std::string> read<T>(const nlohmann::ordered_json& value) { \
    return table::read_record<T>(value);                                    \
  }                                                                         \
  template <>                                                               \
  std::optional<T> read_in_place<T>(const framework::JsonView& value) {     \
    return table::read_record_in_place<T>(value);                           \
  }

DUMVEL_MODELS_READERS(Case)
DUMVEL_MODELS_READERS(Client)
DUMVEL_MODELS_READERS(DocFile)
DUMVEL_MODELS_READERS(Reminder)
DUMVEL_MODELS_READERS(CaseEvent)
DUMVEL_MODELS_READERS(Hearing)
DUMVEL_MODELS_READERS(CaseSourceInput)
DUMVEL_MODELS_READERS(Word)

#undef DUMVEL_MODELS_READERS

}  // namespace dumvel::db::models
