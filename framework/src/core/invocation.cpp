#include "framework/invocation.hpp"

namespace framework {

const Json* payload_member(const Payload& payload, std::string_view key) {
  if (const auto* members = std::get_if<JsonMembers>(&payload)) return members->find(key);
  const Json* object = std::get_if<Json>(&payload);
  if (object == nullptr || !object->is_object()) return nullptr;
  auto it = object->find(key);
  return it == object->end() ? nullptr : &*it;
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
  if (state_->done.exchange(true)) return;
  if (state_->sink) state_->sink(ok, std::move(value));
}

void Reply::resolve_text(JsonText value) const {
  if (state_->text_sink) {
    if (state_->done.exchange(true)) return;
    state_->text_sink(std::move(value));
    return;
  }
  auto tree = parse_json(value.joined());
  if (!tree) {
    reject(Json("internal error: an answer that is not JSON"));
    return;
  }
  resolve(std::move(*tree));
}

}  // namespace framework
