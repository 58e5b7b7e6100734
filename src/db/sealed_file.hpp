// The database file: one image sealed whole (nonce, ciphertext, tag; see crypto.hpp),
// written from the engine's buffer and read into the buffer the engine then takes over, a
// piece at a time, so that no second copy of the image's size is ever made.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <span>

#include "db/crypto.hpp"
#include "db/error.hpp"
#include "db/image.hpp"

namespace dumvel::db {

// Seals `image` into `path` through a temporary sibling of its own name (util::AtomicFile):
// the file is replaced whole or not at all. DbError::Io or DbError::Crypto.
std::expected<void, DbError> write_sealed(const std::filesystem::path& path, const crypto::Crypto& crypto,
                                          std::span<const std::uint8_t> image);

// The image sealed in `path`. DbError::Io when the file cannot be read, DbError::Crypto
// ("ciphertext too short", "aead::Error") when it does not open with the key,
// DbError::OutOfMemory when the engine cannot allocate the image's buffer.
std::expected<ImageBuffer, DbError> read_sealed(const std::filesystem::path& path, const crypto::Crypto& crypto);

}  // namespace dumvel::db
