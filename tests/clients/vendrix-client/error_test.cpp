// The error record: reading the service's error replies, and its JSON form.
#include <gtest/gtest.h>

#include "vendrix_client/error.hpp"
#include "util/json_text.hpp"

namespace vendrix_client {
namespace {

// The message is the reply's "error" text with its first letter capitalised; when that is missing,
// empty, not a string or unreadable, the status number takes its place. The code is read
// separately, so it survives an unusable "error". Capitalising may lengthen the text, as ß becomes
// SS, and leaves digits and quotation marks alone. Anything after the JSON object spoils the whole
// body, code included.
TEST(ErrorRecord, FromReply) {
  struct Case {
    std::uint16_t status;
    std::string body;
    std::string message;
    std::string code;
  } cases[] = {
      {500, "{}", "Сервер ответил 500", ""},
      {500, "[]", "Сервер ответил 500", ""},
      {500, "", "Сервер ответил 500", ""},
      {502, "<html>Bad gateway</html>", "Сервер ответил 502", ""},
      {400, R"({"error":5,"code":"x"})", "Сервер ответил 400", "x"},
      {409, R"({"error":"","code":"version_conflict"})", "Сервер ответил 409", "version_conflict"},
      {403, R"({"error":"нет доступа","code":"forbidden"})", "Нет доступа", "forbidden"},
      {400, R"({"error":"ßtraße"})", "SStraße", ""},
      {400, R"({"error":"3 попытки"})", "3 попытки", ""},
      {400, R"({"error":"«цитата»"})", "«цитата»", ""},
      {400, R"({"error":"a","code":"c"} trailing)", "Сервер ответил 400", ""},
  };
  for (const auto& c : cases) {
    Error e = Error::from_reply(c.status, c.body);
    EXPECT_EQ(e, Error(c.message, c.code, c.status)) << c.body;
  }
}

TEST(ErrorRecord, JsonFormKeepsKeyOrder) {
  // Compared as text, since a comparison of parsed objects would not notice a changed key order.
  EXPECT_EQ(dumvel::util::json_text::to_text(Error::not_signed_in().to_json()),
            R"({"message":"Войдите в аккаунт VENDRIX","status":0,"code":"not_signed_in"})");
  EXPECT_EQ(Error::session_expired().status, 401);
}

}  // namespace
}  // namespace vendrix_client
