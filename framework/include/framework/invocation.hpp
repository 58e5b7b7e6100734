// One call from a page to the back end, as the framework delivers it.
#pragma once

#include <atomic>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "framework/json.hpp"

namespace framework {

using Bytes = std::vector<std::uint8_t>;

// Arguments arrive as a JSON value (normally an object), as an object whose members become
// trees as they are read (the bridges' requests), or as raw bytes.
using Payload = std::variant<Json, Bytes, JsonMembers>;

// The member `key` of an object payload; nullptr when there is none, or for a payload that
// is not an object.
const Json* payload_member(const Payload& payload, std::string_view key);
// The payload's JSON as one tree; nullptr for bytes.
const Json* payload_json(const Payload& payload);

// A call's text read as the JSON object it must be: member by member where simdjson reads it
// exactly (the arguments become trees only as the command reads them), else as one tree,
// which also gives every refusal. A text that is JSON but no object is refused as NotJson.
class CallObject {
 public:
  // `padded`: kJsonPadding bytes past the text may be read (see parse_json_members).
  static std::expected<CallObject, JsonParseError> parse(std::string_view text, bool padded = false);
  // The member `key`, or nullptr.
  const Json* find(std::string_view key) const;
  // The arguments' payload when there is an "args" member; taken once.
  std::optional<Payload> take_args();

 private:
  explicit CallObject(std::variant<JsonMembers, Json> held) : held_(std::move(held)) {}
  std::variant<JsonMembers, Json> held_;
};

struct Caller {
  std::string window;          // the calling window's label
  bool embedded_page = true;   // true when the page is the embedded front end, false for remote pages
  std::string page_url;        // the calling page's address at the moment of the call (remote pages)
};

// Takes exactly one answer, from any thread. Later answers are dropped.
class Reply {
 public:
  using Sink = std::function<void(bool ok, Json value)>;
  // Takes a successful answer that is already JSON text (a backend that writes text).
  using TextSink = std::function<void(JsonText value)>;
  explicit Reply(Sink sink, TextSink text_sink = {});
  void resolve(Json value) const { send(true, std::move(value)); }
  // Sent as it is where the backend writes text; a sink that wants a tree gets the text read.
  void resolve_text(JsonText value) const;
  void reject(Json value) const { send(false, std::move(value)); }
  bool answered() const { return state_->done.load(); }

 private:
  struct State {
    Sink sink;
    TextSink text_sink;
    std::atomic<bool> done{false};
  };
  void send(bool ok, Json value) const;
  std::shared_ptr<State> state_;
};

struct Invocation {
  std::string command;
  Payload payload;
  Caller caller;
  Reply reply;
};

}  // namespace framework
