/*
 * Builds the client's errors: a message for the user, a short code that callers can compare, and
 * an HTTP status that is 0 when the failure did not come from a reply. from_reply derives all
 * three from a server's reply, while the other factories use fixed codes. Streaming an error
 * prints the message alone; to_json carries all three parts.
 */
#include "vendrix_client/error.hpp"

#include "util/unicode.hpp"

namespace vendrix_client::error {
namespace {

namespace unicode = dumvel::util::unicode;

// The first code point by its full upper-case mapping, the rest unchanged.
std::string upper_first(std::string_view text) {
  // next moves pos past the first code point, however many bytes that takes, so the append below
  // starts at the second one. For "нет" pos becomes 2, as a Cyrillic letter is two bytes in UTF-8.
  std::size_t pos = 0;
  char32_t first = unicode::next(text, pos);
  std::string out = unicode::encode(unicode::upper_mapping(first));
  out.append(text.substr(pos));
  return out;
}

// The member `key` of an object when it is a string (the last one given), else empty.
std::string text_member(const json::Value& body, std::string_view key) {
  std::string found;
  if (!body.is_object()) return found;
  for (const auto& [k, v] : body.get_ref<const json::Value::object_t&>()) {
    // There is no break, so a later member replaces an earlier one even when it is not a string:
    // {"code":"a","code":1} gives an empty result.
    if (k == key) found = v.is_string() ? v.get<std::string>() : std::string();
  }
  return found;
}

}  // namespace

Error Error::invalid(std::string message) { return {std::move(message), "invalid", 0}; }

Error Error::offline(std::string_view failure) {
  return {"Не удалось связаться с сервером: " + std::string(failure), "offline", 0};
}

Error Error::not_signed_in() { return {"Войдите в аккаунт VENDRIX", "not_signed_in", 0}; }

Error Error::session_expired() {
  return {"Сеанс закончился — войдите в аккаунт VENDRIX заново", "session_expired", 401};
}

Error Error::unexpected_reply(std::uint16_t status) { return {"Неожиданный ответ сервера", "bad_reply", status}; }

Error Error::unreadable_reply(std::uint16_t status, std::string_view failure) {
  return {"Ответ сервера не прочитан: " + std::string(failure), "bad_reply", status};
}

Error Error::from_reply(std::uint16_t status, std::string_view body) {
  auto parsed = json::parse(body);
  // A body that is not JSON becomes null, for which text_member returns empty strings. An HTML
  // page sent with status 502 thus still gives a message ending in 502, with an empty code.
  json::Value value = parsed ? std::move(*parsed) : json::Value(nullptr);
  std::string text = text_member(value, "error");
  std::string code = text_member(value, "code");
  std::string message = text.empty() ? "Сервер ответил " + std::to_string(status) : upper_first(text);
  return {std::move(message), std::move(code), status};
}

json::Value Error::to_json() const {
  json::Value out = json::Value::object();
  out["message"] = message;
  out["status"] = status;
  out["code"] = code;
  return out;
}

std::ostream& operator<<(std::ostream& out, const Error& e) { return out << e.message; }

}  // namespace vendrix_client::error
