/*
 * Builds the errors of the team-key code, each with status 0 or through Error::invalid, so that
 * callers can tell the cases apart by code and message.
 */
#include "vendrix_client/e2e/errors.hpp"

#include <string>

namespace vendrix_client::e2e {
namespace {

Error e2e(std::string message) { return {std::move(message), "e2e", 0}; }

}  // namespace

Error e2e_err(const vendrix_e2e::E2eError& e) { return e2e(e.display()); }

Error keys_unreadable(std::string_view store_text) {
  return e2e("Не удалось прочитать ключи команды: " + std::string(store_text));
}

Error keys_corrupt() { return e2e("Ключи команды на этом компьютере повреждены — файл оставлен как есть"); }

Error keys_not_saved(std::string_view store_text) {
  return e2e("Не удалось сохранить ключи команды: " + std::string(store_text));
}

Error import_unreadable() { return Error::invalid("Ключи команды в базе повреждены"); }

Error waiting() {
  // Has a code of its own, so a caller can tell waiting for a key from a failure under the common
  // "e2e" code.
  return {"Подключаемся к команде: ключ выдаст программа коллеги, как только будет в сети", "e2e_waiting", 0};
}

Error not_sealed() { return e2e("Не шифротекст команды"); }

}  // namespace vendrix_client::e2e
