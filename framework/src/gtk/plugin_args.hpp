// Reading the arguments of a plugin command from its JSON payload.
#pragma once

#include <optional>
#include <string>

#include "framework/invocation.hpp"

namespace framework::gtk {

// The member `key` of an object payload, or null when absent or not an object.
inline const Json* member(const Invocation& inv, const char* key) {
  const Json* value = payload_member(inv.payload, key);
  return value == nullptr || value->is_null() ? nullptr : value;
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
