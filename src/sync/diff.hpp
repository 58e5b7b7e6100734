// The comparison of a stored case with a freshly parsed court card. Every difference that
// matters becomes a proposal draft; nothing is written here, and the caller stores the
// drafts (repository::sync::insert_proposals) inside its own write.
//
//   auto drafts = sync::diff::diff(stored_case, card, "2026-04-10");
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "db/models/models.hpp"
#include "sync/card.hpp"

namespace dumvel::sync::diff {

// The complete vocabulary of proposal kinds.
inline constexpr const char* kNumberSet = "number_set";
inline constexpr const char* kCourtSet = "court_set";
inline constexpr const char* kJudgeSet = "judge_set";
inline constexpr const char* kLowerInstanceSet = "lower_instance_set";
inline constexpr const char* kCreatedSet = "created_set";
inline constexpr const char* kHearingUpdate = "hearing_update";
inline constexpr const char* kHearingAdd = "hearing_add";
inline constexpr const char* kStatusChange = "status_change";
inline constexpr const char* kEventAdd = "event_add";

// The title of the timeline event that lists the parties.
inline constexpr const char* kPartiesTitle = "Стороны по делу";

// One proposal before it is stored; the fields are named as the stored columns.
struct ProposalDraft {
  std::string kind;
  std::string dedup_key;
  std::string summary;
  // An object; every value is a string except `hearing_id`, an integer.
  db::models::SortedJson payload = db::models::SortedJson::from_sorted_text("{}");
  bool operator==(const ProposalDraft&) const = default;
};

// The drafts in the order the rules produce them; empty when the card brings nothing new.
// `today` is the local calendar date "YYYY-MM-DD", compared with card dates as text.
std::vector<ProposalDraft> diff(const db::models::Case& stored, const card::ParsedCard& card, std::string_view today);

// "role: name" (or the name alone when the role is empty) for every party with a name,
// in card order.
std::vector<std::string> parties(const card::ParsedCard& card);

}  // namespace dumvel::sync::diff
