// The check of an identifier from the service before it names a request path or a file:
// 1 to 128 bytes of ASCII letters, digits, '-' and '_', nothing else.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace dumvel::util {

inline constexpr std::string_view kBadId = "некорректный идентификатор";

std::expected<void, std::string> check_id(std::string_view id);

}  // namespace dumvel::util
