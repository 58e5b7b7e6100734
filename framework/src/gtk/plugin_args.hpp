// Reading the arguments of a plugin command from its JSON payload.
#pragma once

#include <optional>
#include <string>

#include "framework/invocation.hpp"

namespace framework::gtk {

// The member `key` of an object payload, or null when absent or not an object.
inline const Json* member(const Invocation& inv, const char* key) {
  const Json* payload = std::get_if<Json>(&inv.payload);
  if (payload == nullptr || !payload->is_object()) return nullptr;
  auto it = payload->find(key);
  return it == payload->end() || it->is_null() ? nullptr : &*it;
}

inline std::optional<std::string> string_arg(const Invocation& inv, const char* key) {
  const Json* v = member(inv, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

inline bool bool_arg(const Invocation& inv, const char* key) {
  const Json* v = member(inv, key);
  return v != nullptr && v->is_boolean() && v->get<bool>();
}

}  // namespace framework::gtk
