/*
 * Converts the file-transfer records to and from JSON and reads local files, either whole for a
 * SHA-256 digest or one byte range at a time. File owns a single descriptor and closes it when
 * destroyed. Failed system calls come back as "io" errors that Io words from the operation, the
 * path and the cause, whereas a failure to set up hashing aborts the process.
 */
#include "vendrix_client/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <openssl/evp.h>

#include <cerrno>
#include <memory>

namespace vendrix_client::files {

using json::Fields;
using json::Shape;

// ---- records --------------------------------------------------------------------------

json::Value FileUpload::to_json() const {
  json::Value out = json::Value::object();
  out["filename"] = filename;
  out["content_type"] = content_type;
  // Unset optional members are left out of the object rather than sent as null.
  if (org_id) out["org_id"] = *org_id;
  if (file_id) out["file_id"] = *file_id;
  if (base_version) out["base_version"] = *base_version;
  if (attach_to) out["attach_to"] = *attach_to;
  if (relation) out["relation"] = *relation;
  if (keep_days) out["keep_days"] = *keep_days;
  return out;
}

json::Read<UploadSession> UploadSession::from_json(const json::Value& v) {
  Fields f(v, Shape::object, {"id", "part_size", "parts", "received"});
  UploadSession s{f.get<std::string>("id"), f.get<std::uint64_t>("part_size"), f.get<std::uint32_t>("parts"),
                  f.get<std::vector<std::uint32_t>>("received")};
  return f.done(std::move(s));
}

json::Read<PartInfo> PartInfo::from_json(const json::Value& v) {
  Fields f(v, Shape::object, {"size", "sha256"});
  PartInfo p{f.get<std::uint64_t>("size"), f.nullable<std::string>("sha256")};
  return f.done(std::move(p));
}

json::Read<Manifest> Manifest::from_json(const json::Value& v) {
  Fields f(v, Shape::object, {"version", "size", "parts", "checksum_sha256"});
  Manifest m{f.get<std::int64_t>("version"), f.get<std::uint64_t>("size"), f.get<std::vector<PartInfo>>("parts"),
             f.nullable<std::string>("checksum_sha256")};
  return f.done(std::move(m));
}

// ---- local files ----------------------------------------------------------------------

File& File::operator=(File&& other) noexcept {
  // Without this test a self-move would close the descriptor and lose the file. The exchange
  // leaves the source at -1, so its destructor has nothing to close.
  if (this != &other) {
    close();
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

// The result of close() is dropped here; a caller that needs to know about a failed close has to
// call it first.
File::~File() { close(); }

std::error_code File::close() {
  if (fd_ < 0) return {};
  // fd_ becomes -1 whatever the outcome, so a second close(), or the destructor after it, does
  // nothing. Otherwise it could close a number the system has since given to another file.
  const int rc = ::close(std::exchange(fd_, -1));
  return rc == 0 ? std::error_code{} : std::error_code(errno, std::system_category());
}

Error Io::operator()(std::error_code failure) const { return because(failure.message()); }

// Reads errno, so it has to run right after the failed call, before anything else can overwrite
// the value.
Error Io::last() const { return (*this)(std::error_code(errno, std::system_category())); }

Error Io::because(std::string_view description) const {
  std::string message(operation_);
  message += ' ';
  message += path_;
  message += ": ";
  message += description;
  return Error(std::move(message), "io", 0);
}

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    // High half first: 0xAF becomes "af". A 32-byte digest therefore gives 64 characters.
    out += kHex[b >> 4];
    out += kHex[b & 0x0F];
  }
  return out;
}

std::string hex(std::span<const std::uint8_t, 32> digest) { return hex(std::span<const std::uint8_t>(digest)); }

std::string sha256(std::string_view bytes) {
  std::uint8_t digest[32];
  unsigned int length = 0;
  if (EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr) != 1) std::abort();
  return hex(std::span<const std::uint8_t, 32>(digest));
}

Result<File> open_for_reading(const std::filesystem::path& path) {
  // O_CLOEXEC keeps the descriptor from being inherited by a program started through exec.
  File file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!file.is_open()) return std::unexpected(io(kOpen, path).last());
  return file;
}

namespace {

struct DigestDeleter {
  void operator()(EVP_MD_CTX* ctx) const { EVP_MD_CTX_free(ctx); }
};

}  // namespace

Result<Digest> digest_file(const std::filesystem::path& path) {
  auto file = open_for_reading(path);
  if (!file) return std::unexpected(std::move(file.error()));
  std::unique_ptr<EVP_MD_CTX, DigestDeleter> ctx(EVP_MD_CTX_new());
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) std::abort();

  // One 1 MiB buffer is reused for the whole file, so memory use does not grow with the file's
  // size. It is left uninitialised because only the n bytes just read are ever hashed.
  constexpr std::size_t kBuffer = 1 << 20;
  auto buffer = std::make_unique_for_overwrite<std::uint8_t[]>(kBuffer);
  std::uint64_t size = 0;
  for (;;) {
    const ssize_t n = ::read(file->get(), buffer.get(), kBuffer);
    // An interrupted read ends the digest too: a half-read file must not pass as whole.
    if (n < 0) return std::unexpected(io(kRead, path).last());
    // Zero means end of file. An empty file ends here at once, with size 0 and the digest of no
    // bytes.
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buffer.get(), static_cast<std::size_t>(n));
    // The size is counted from the bytes hashed, not asked of the file system, so size and digest
    // describe the same content even if the file grows meanwhile.
    size += static_cast<std::uint64_t>(n);
  }
  std::uint8_t digest[32];
  unsigned int length = 0;
  EVP_DigestFinal_ex(ctx.get(), digest, &length);
  return Digest{size, hex(std::span<const std::uint8_t, 32>(digest))};
}

Result<std::string> read_part(const File& file, const std::filesystem::path& path, std::uint64_t offset,
                              std::uint64_t length) {
  // The offset is tested first so that the subtraction cannot wrap. Together the tests keep offset
  // + done within the signed 64-bit range in the loop below.
  if (offset > static_cast<std::uint64_t>(INT64_MAX) || length > INT64_MAX - offset)
    return std::unexpected(io(kRead, path)(std::make_error_code(std::errc::invalid_argument)));
  std::string bytes;
  bytes.resize_and_overwrite(length, [](char*, std::size_t n) { return n; });
  std::size_t done = 0;
  while (done < length) {
    // pread takes an absolute position and leaves the file's own one alone, so reads of different
    // parts do not disturb each other. A short read is continued: with length 100 and 60 bytes
    // returned, the next call asks for 40 bytes at offset + 60.
    const ssize_t n = ::pread(file.get(), bytes.data() + done, length - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(io(kChanged, path).last());
    // The file ended before the requested range did, which is reported instead of returning a
    // short part. A length of 0 never enters the loop and gives an empty string.
    if (n == 0) return std::unexpected(io(kChanged, path).because("файл короче, чем был"));
    done += static_cast<std::size_t>(n);
  }
  return bytes;
}

}  // namespace vendrix_client::files
