// The one error record of the service client: a Russian sentence for the user, the code
// callers branch on, and the HTTP status of the reply that caused it (0 when raised here).
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "vendrix_client/json.hpp"

namespace vendrix_client::error {

struct Error {
  std::string message;
  std::uint16_t status = 0;
  std::string code;

  Error() = default;
  Error(std::string message, std::string code, std::uint16_t status)
      : message(std::move(message)), status(status), code(std::move(code)) {}

  static Error invalid(std::string message);
  // "Не удалось связаться с сервером: {failure}"
  static Error offline(std::string_view failure);
  static Error not_signed_in();
  static Error session_expired();
  // "Неожиданный ответ сервера" with the reply's status.
  static Error unexpected_reply(std::uint16_t status);
  // "Ответ сервера не прочитан: {failure}" with the reply's status.
  static Error unreadable_reply(std::uint16_t status, std::string_view failure);
  // The error of a reply outside 2xx: the service's "error" text with its first letter in
  // upper case and its "code", else "Сервер ответил {status}".
  static Error from_reply(std::uint16_t status, std::string_view body);

  const std::string& display() const { return message; }
  // {"message":…,"status":…,"code":…} in this order.
  json::Value to_json() const;

  bool operator==(const Error&) const = default;
};

std::ostream& operator<<(std::ostream& out, const Error& e);

}  // namespace vendrix_client::error

namespace vendrix_client {
using error::Error;
}
