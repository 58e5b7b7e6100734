/*
 * Reads a call's JSON object and carries its answer back. CallObject::parse keeps either an index
 * over the parsed text or a full tree, and the lookups branch on which one is held. A Reply keeps
 * its sinks and a done flag in one shared State, so that a single answer gets through.
 */
#include "framework/invocation.hpp"

namespace framework {

const Json* payload_member(const Payload& payload, std::string_view key) {
  if (const auto* members = std::get_if<JsonMembers>(&payload)) return members->find(key);
  const Json* object = std::get_if<Json>(&payload);
  if (object == nullptr || !object->is_object()) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
}

std::expected<CallObject, JsonParseError> CallObject::parse(std::string_view text, bool padded) {
  if (auto members = parse_json_members(text, padded)) return CallObject(std::move(*members));
  // The index refuses some valid texts, such as {"a":-0}, so parse_json settles the value or the
  // error.
  auto tree = parse_json(text);
  if (!tree) return std::unexpected(tree.error());
  if (!tree->is_object()) return std::unexpected(JsonParseError::NotJson);
  return CallObject(std::move(*tree));
}

const Json* CallObject::find(std::string_view key) const {
  if (const auto* members = std::get_if<JsonMembers>(&held_)) return members->find(key);
  const Json& tree = std::get<Json>(held_);
  auto it = tree.find(key);
  return it == tree.end() ? nullptr : &*it;
}

std::optional<Payload> CallObject::take_args() {
  if (auto* members = std::get_if<JsonMembers>(&held_)) {
    // An object stays indexed and shares the parsed document; other values, such as an array, are
    // copied from the tree find() lends.
    if (auto object = members->members("args")) return Payload(std::move(*object));
    if (const Json* a = members->find("args")) return Payload(*a);
    return std::nullopt;
  }
  Json& tree = std::get<Json>(held_);
  auto it = tree.find("args");
  if (it == tree.end()) return std::nullopt;
  // Moving leaves null under "args", so a second call yields null, not nullopt.
  return Payload(std::move(*it));
}

const Json* payload_json(const Payload& payload) {
  if (const auto* members = std::get_if<JsonMembers>(&payload)) return &members->tree();
  return std::get_if<Json>(&payload);
}

Reply::Reply(Sink sink, TextSink text_sink) : state_(std::make_shared<State>()) {
  state_->sink = std::move(sink);
  state_->text_sink = std::move(text_sink);
}

void Reply::send(bool ok, Json value) const {
  // Test and set are one step, so of two racing answers one reaches the sink.
  if (state_->done.exchange(true)) return;
  if (state_->sink) state_->sink(ok, std::move(value));
}

void Reply::resolve_text(JsonText value) const {
  if (state_->text_sink) {
    if (state_->done.exchange(true)) return;
    state_->text_sink(std::move(value));
    return;
  }
  // done stays unset on this path, or send() would drop the answer.
  auto tree = parse_json(value.joined());
  if (!tree) {
    reject(Json("internal error: an answer that is not JSON"));
    return;
  }
  resolve(std::move(*tree));
}

}  // namespace framework
