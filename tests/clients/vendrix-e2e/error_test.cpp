/*
 * Pins the Russian wording of E2eError: display() puts one common prefix before either the
 * decryption sentence or the name of the malformed part.
 */
#include <gtest/gtest.h>

#include "vendrix_e2e/error.hpp"

namespace vendrix_e2e {
namespace {

TEST(E2eError, DisplayTexts) {
  EXPECT_EQ(E2eError::decryption().display(), "шифрование команды: данные не расшифровываются этим ключом");
  // Decryption has no text() of its own, yet display() still gives a full sentence.
  EXPECT_FALSE(E2eError::decryption().text());
  EXPECT_EQ(E2eError::malformed(E2eError::kNotSealed).display(), "шифрование команды: не шифротекст");
  EXPECT_EQ(E2eError::malformed(E2eError::kKey).display(), "шифрование команды: ключ");
  EXPECT_EQ(E2eError::malformed(E2eError::kDevicePublicKey).display(),
            "шифрование команды: открытый ключ устройства");
  EXPECT_EQ(E2eError::malformed(E2eError::kWrappedKey).display(), "шифрование команды: завёрнутый ключ");
}

}  // namespace
}  // namespace vendrix_e2e
