/*
 * Turns one text frame of the live channel into a typed event, and that event into either the id
 * of an organisation whose keys changed or a payload for the front end. read_event refuses deep
 * nesting, parses the text and reads its fields; keys_changed and translate then choose by kind,
 * subject and, in translate, module. An event that neither accepts yields nothing. No state is
 * kept between frames, so each one is judged on its own.
 */
#include "cloud/live_event.hpp"

#include <limits>

#include "cloud/vault.hpp"

namespace dumvel::cloud::live {
namespace {

namespace json = vendrix_client::json;
using Type = EmittedLiveEvent::Type;

constexpr std::string_view kOrgPrefix = "org:";

// Deeper than this no event of the service goes; a deeper frame is refused before any
// reader recurses into it.
constexpr int kMaxDepth = framework::kMaxJsonDepth;

// Counts open brackets in the raw text without parsing it, skipping those inside strings:
// {"a":"[["} reaches depth 1, not 3. Mismatched brackets are not noticed here; they are left to
// the parser.
bool too_deep(std::string_view text) {
  int depth = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (in_string) {
      // A backslash takes the next character with it, so an escaped quote does not end the string.
      // A backslash at the very end only moves i past the size, which ends the loop.
      if (c == '\\') ++i;
      else if (c == '"') in_string = false;
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      // Raised before the comparison: exactly kMaxDepth levels pass, one more is refused.
      if (++depth > kMaxDepth) return true;
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  return false;
}

// Reads the same object twice: first for its "type" alone, then for the members that type
// requires. A missing "type" is an error, while an unknown one is not.
json::Read<CoreSubject> read_subject(const json::Value& v) {
  json::Fields tag(v, json::Shape::object, {"type"});
  const auto type = tag.get<std::string>("type");
  if (!tag.ok()) return tag.done(CoreSubject{});
  if (type == "record") {
    json::Fields f(v, json::Shape::object, {"kind", "id"});
    RecordSubject s{f.get<std::string>("kind"), f.get<std::string>("id")};
    return f.done(CoreSubject{std::move(s)});
  }
  if (type == "vault") {
    json::Fields f(v, json::Shape::object, {"module"});
    VaultSubject s{f.get<std::string>("module")};
    return f.done(CoreSubject{std::move(s)});
  }
  if (type == "keys") {
    json::Fields f(v, json::Shape::object, {"scope"});
    KeysSubject s{f.get<std::string>("scope")};
    return f.done(CoreSubject{std::move(s)});
  }
  // An unknown type still reads, so the rest of the frame stays valid and is dropped later for
  // want of a matching subject.
  return CoreSubject{OtherSubject{}};
}

// `hint.version` when it is an integer that fits a signed 64-bit number, else 0; of a
// "version" given twice, the last.
std::int64_t version_of(const json::Value& hint) {
  if (!hint.is_object()) return 0;
  const json::Value* found = nullptr;
  // Walks every entry instead of stopping at the first match, which is what lets the last
  // "version" win.
  for (const auto& [key, item] : hint.get_ref<const json::Value::object_t&>())
    if (key == "version") found = &item;
  if (found == nullptr) return 0;
  // Unsigned is tested first because is_number_integer is true for unsigned values too.
  // 9223372036854775807 is kept; 9223372036854775808 becomes 0 here, where the signed read below
  // would turn it negative.
  if (found->is_number_unsigned()) {
    const auto n = found->get<std::uint64_t>();
    return n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) ? static_cast<std::int64_t>(n) : 0;
  }
  if (found->is_number_integer()) return found->get<std::int64_t>();
  return 0;
}

// Read in place: the hint is never copied.
struct HintVersion {
  std::int64_t value = 0;
};

// Only an update carries the version and only a creation the organisation, "" when the event names
// none. Other record kinds, and event kinds not listed, give nothing.
std::optional<EmittedLiveEvent> of_record(const CoreEvent& event, const RecordSubject& record, std::int64_t version) {
  if (record.kind != std::string(kModule) + ".case") return std::nullopt;
  const std::string& kind = event.kind;
  if (kind == "record.created") return EmittedLiveEvent{Type::case_created, record.id, event.org.value_or(""), 0};
  if (kind == "record.updated") return EmittedLiveEvent{Type::case_updated, record.id, "", version};
  if (kind == "record.shared") return EmittedLiveEvent{Type::case_shared, record.id, "", 0};
  if (kind == "record.unshared") return EmittedLiveEvent{Type::case_unshared, record.id, "", 0};
  if (kind == "record.deleted") return EmittedLiveEvent{Type::case_deleted, record.id, "", 0};
  return std::nullopt;
}

}  // namespace
}  // namespace dumvel::cloud::live

// Reading a hint never fails, so an odd one costs only the version and not the frame. Both
// specialisations must stand before read_event, whose use of them would otherwise instantiate the
// general template first.
template <>
struct vendrix_client::json::Reader<dumvel::cloud::live::HintVersion> {
  static Read<dumvel::cloud::live::HintVersion> read(const Value& v) {
    return dumvel::cloud::live::HintVersion{dumvel::cloud::live::version_of(v)};
  }
};

// The subject is read from the frame as it came (not folded), so a key it names twice is seen.
template <>
struct vendrix_client::json::Reader<dumvel::cloud::live::CoreSubject> {
  static Read<dumvel::cloud::live::CoreSubject> read(const Value& v) { return dumvel::cloud::live::read_subject(v); }
};

namespace dumvel::cloud::live {

json::Read<CoreEvent> read_event(std::string_view text) {
  if (too_deep(text)) return std::unexpected(std::string("nested too deep"));
  auto value = json::parse(text);
  if (!value) return std::unexpected(std::move(value.error()));
  json::Fields f(*value, json::Shape::object, {"kind", "module", "subject", "org", "hint"});
  CoreEvent event;
  event.kind = f.get<std::string>("kind");
  event.module = f.get<std::string>("module");
  event.org = f.nullable<std::string>("org");
  event.version = f.get_or<HintVersion>("hint").value;
  event.subject = f.get<CoreSubject>("subject");
  return f.done(std::move(event));
}

// The module is not looked at. "org:42" gives "42", a bare "org:" gives an empty id rather than
// none, and a scope without the prefix gives none.
std::optional<std::string> keys_changed(const CoreEvent& event) {
  const auto* keys = std::get_if<KeysSubject>(&event.subject);
  if (keys == nullptr || event.kind != "keys.changed" || !keys->scope.starts_with(kOrgPrefix)) return std::nullopt;
  return keys->scope.substr(kOrgPrefix.size());
}

std::optional<EmittedLiveEvent> translate(CoreEvent event) {
  if (event.module != kModule) return std::nullopt;
  const std::int64_t version = event.version;
  if (const auto* vault = std::get_if<VaultSubject>(&event.subject)) {
    // The module is compared twice: above for the event itself, here for the vault it is about.
    if (vault->module == kModule && event.kind == "vault.updated")
      return EmittedLiveEvent{Type::personal_snapshot_updated, "", "", version};
    return std::nullopt;
  }
  if (const auto* record = std::get_if<RecordSubject>(&event.subject)) return of_record(event, *record, version);
  return std::nullopt;
}

framework::Json EmittedLiveEvent::to_json() const {
  // Indexed by the enum's value, so the order must follow Type exactly; a new type needs its name
  // at the same position.
  static constexpr const char* kTypes[] = {"personal_snapshot_updated", "case_created", "case_updated", "case_shared",
                                           "case_unshared", "case_deleted", "keys_changed"};
  framework::Json j = framework::Json::object();
  j["type"] = kTypes[static_cast<int>(type)];
  // Keys in this order: caseId, orgId, version.
  if (type != Type::personal_snapshot_updated && type != Type::keys_changed) j["caseId"] = case_id;
  if (type == Type::case_created || type == Type::keys_changed) j["orgId"] = org_id;
  // An update of case "c1" to version 7 thus becomes
  // {"type":"case_updated","caseId":"c1","version":7}.
  if (type == Type::personal_snapshot_updated || type == Type::case_updated) j["version"] = version;
  return j;
}

}  // namespace dumvel::cloud::live
