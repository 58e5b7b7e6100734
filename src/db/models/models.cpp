#include "db/models/models.hpp"

#include "db/models/schema.hpp"
#include "db/models/stored_json.hpp"

namespace dumvel::db::models {

SortedJson::SortedJson(const nlohmann::ordered_json& value) : text_() { append_sorted_text(text_, value); }

SortedJson SortedJson::from_sorted_text(std::string text) {
  SortedJson out;
  out.text_ = std::move(text);
  return out;
}

// The text is the writer's own, so it always reads; through the bounded reader all the same.
nlohmann::ordered_json SortedJson::value() const {
  return read_stored_json(text_).value_or(nlohmann::ordered_json(nullptr));
}

std::string person() { return std::string(table::kPerson); }
std::string default_provider() { return std::string(table::kDefaultProvider); }

#define DUMVEL_MODELS_WRITERS(T)                                                       \
  void to_json(nlohmann::ordered_json& j, const T& value) { j = table::tree(value); } \
  void append_json(std::string& out, const T& value) { table::put(out, value); }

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

template <>
std::expected<Case, std::string> read<Case>(const nlohmann::ordered_json& value) {
  return table::read_record<Case>(value);
}
template <>
std::expected<Client, std::string> read<Client>(const nlohmann::ordered_json& value) {
  return table::read_record<Client>(value);
}
template <>
std::expected<DocFile, std::string> read<DocFile>(const nlohmann::ordered_json& value) {
  return table::read_record<DocFile>(value);
}
template <>
std::expected<Reminder, std::string> read<Reminder>(const nlohmann::ordered_json& value) {
  return table::read_record<Reminder>(value);
}
template <>
std::expected<CaseEvent, std::string> read<CaseEvent>(const nlohmann::ordered_json& value) {
  return table::read_record<CaseEvent>(value);
}
template <>
std::expected<Hearing, std::string> read<Hearing>(const nlohmann::ordered_json& value) {
  return table::read_record<Hearing>(value);
}
template <>
std::expected<CaseSourceInput, std::string> read<CaseSourceInput>(const nlohmann::ordered_json& value) {
  return table::read_record<CaseSourceInput>(value);
}
template <>
std::expected<Word, std::string> read<Word>(const nlohmann::ordered_json& value) {
  return table::read_record<Word>(value);
}

}  // namespace dumvel::db::models
