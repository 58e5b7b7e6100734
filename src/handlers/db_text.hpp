// A storage result as a command answers it: the value, or the error's display text.
#pragma once

#include <expected>
#include <string>
#include <type_traits>
#include <utility>

#include "db/error.hpp"

namespace dumvel::handlers {

template <class T>
std::expected<T, std::string> shown(std::expected<T, db::DbError> result) {
  if (!result) return std::unexpected(result.error().display());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(*result);
  }
}

}  // namespace dumvel::handlers
