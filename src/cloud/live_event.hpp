// What the service pushes on the application's live channel, and what the front end hears
// of it: a key change of an organisation starts a key sync; a change of this program's
// vault or shared cases becomes a small "cloud-live-event" payload naming what changed;
// everything else is dropped.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "framework/json.hpp"
#include "vendrix_client/json.hpp"

namespace dumvel::cloud::live {

inline constexpr const char* kEventName = "cloud-live-event";

// The subject of an event, tagged by its "type".
struct RecordSubject {
  std::string kind;
  std::string id;
};
struct VaultSubject {
  std::string module;
};
struct KeysSubject {
  std::string scope;
};
struct OtherSubject {};
using CoreSubject = std::variant<RecordSubject, VaultSubject, KeysSubject, OtherSubject>;

// One text frame: a key given twice, a missing required key or a wrong type makes the
// whole frame unreadable.
struct CoreEvent {
  std::string kind;
  std::string module;
  CoreSubject subject;
  std::optional<std::string> org;  // absent and null alike
  // All that is read of `hint` (any JSON value): its member "version" when that is an
  // integer that fits a signed 64-bit number, else 0.
  std::int64_t version = 0;
};

// The frame's text as an event; an error text (for tests) when it does not read as one.
vendrix_client::json::Read<CoreEvent> read_event(std::string_view text);

// The front-end payload, tagged by "type".
struct EmittedLiveEvent {
  enum class Type { personal_snapshot_updated, case_created, case_updated, case_shared, case_unshared, case_deleted,
                    keys_changed };
  Type type;
  std::string case_id;   // the case_* types
  std::string org_id;    // case_created, keys_changed
  std::int64_t version = 0;  // personal_snapshot_updated, case_updated

  framework::Json to_json() const;
};

// The organisation id of a key change of an organisation's scope ("org:X" gives X).
std::optional<std::string> keys_changed(const CoreEvent& event);

// The payload of an event of this program's vault or shared cases.
std::optional<EmittedLiveEvent> translate(CoreEvent event);

}  // namespace dumvel::cloud::live
