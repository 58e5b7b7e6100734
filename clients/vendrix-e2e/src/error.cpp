/*
 * Prefixes an error's own text, or a decryption-failure message when it carries none.
 */
#include "vendrix_e2e/error.hpp"

namespace vendrix_e2e {

std::string E2eError::display() const {
  std::string out = "шифрование команды: ";
  out += text_.value_or("данные не расшифровываются этим ключом");
  return out;
}

}  // namespace vendrix_e2e
