/*
 * Keeps secrets by service and account name, in memory or in one file each, behind the common
 * store interface. `store_from_setting` picks the store, and a `Keychain` binds it to one pair of
 * names and forwards to it. Every lookup has three outcomes that must stay apart: an error, a
 * success with no entry, and a success with bytes. The file store turns names into path components
 * through `encode_component`, so different names cannot meet in one file.
 */
#include "platform/keychain.hpp"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <map>
#include <mutex>
#include <sys/stat.h>
#include <unistd.h>
#include <utility>

#include "util/atomic_file.hpp"

namespace platform {
namespace {

// Takes the number as an argument, so a caller can save errno before a clean-up call changes it.
std::string system_text(int err) { return std::error_code(err, std::system_category()).message(); }

// Keeps entries in a map under one mutex. Secrets are copied in and out, so no caller holds a
// reference into the map after the lock is released.
class MemoryStore final : public CredentialStore {
 public:
  std::expected<std::optional<Bytes>, KeychainError> get(const std::string& service,
                                                         const std::string& account) override {
    std::lock_guard lock(mutex_);
    auto it = entries_.find({service, account});
    // A successful result holding an empty optional: "no entry", not an error.
    if (it == entries_.end()) return std::optional<Bytes>();
    return std::optional<Bytes>(it->second);
  }
  std::expected<void, KeychainError> set(const std::string& service, const std::string& account,
                                         const Bytes& secret) override {
    std::lock_guard lock(mutex_);
    entries_[{service, account}] = secret;
    return {};
  }
  std::expected<void, KeychainError> remove(const std::string& service, const std::string& account) override {
    std::lock_guard lock(mutex_);
    // Erasing a missing entry succeeds, as it does in the file store.
    entries_.erase({service, account});
    return {};
  }
  std::string describe() const override { return "хранилище в памяти этого запуска"; }

 private:
  std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, Bytes> entries_;
};

// A name as one safe path component: bytes outside [A-Za-z0-9._-] become %XX, and names
// that a path would read specially ("", ".", "..") are written out in full.
std::string encode_component(const std::string& name) {
  static const char* hex = "0123456789ABCDEF";
  auto escape = [&](std::string& out, unsigned char c) {
    out += '%';
    out += hex[c >> 4];
    out += hex[c & 15];
  };
  // A lone percent sign cannot come from another name, since every escape below adds two hex
  // digits.
  if (name.empty()) return "%";
  std::string out;
  // "." becomes "%2E" and ".." becomes "%2E%2E", while the dot in "a.b" stays as it is.
  bool dots_only = name == "." || name == "..";
  // Unsigned, because a negative value would be undefined for isalnum and would index outside
  // `hex`.
  for (unsigned char c : name) {
    // The percent sign is not plain, so it is escaped too and the encoding stays unambiguous:
    // "a/b" gives "a%2Fb", while a name already spelled "a%2Fb" gives "a%252Fb".
    bool plain = std::isalnum(c) != 0 || c == '_' || c == '-' || (c == '.' && !dots_only);
    // isalnum follows the locale and may accept high bytes; the range test keeps the result plain
    // ASCII.
    if (plain && c < 0x80) out += static_cast<char>(c);
    else escape(out, c);
  }
  return out;
}

class FileStore final : public CredentialStore {
 public:
  explicit FileStore(std::string dir) : dir_(std::move(dir)) {}

  std::expected<std::optional<Bytes>, KeychainError> get(const std::string& service,
                                                         const std::string& account) override {
    auto path = entry_path(service, account);
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      // A missing file or directory means there is no entry. Any other failure, such as denied
      // access, is an error, so a caller does not take an unreadable secret for an absent one.
      if (errno == ENOENT || errno == ENOTDIR) return std::optional<Bytes>();
      return std::unexpected(KeychainError{path.string() + ": " + system_text(errno)});
    }
    Bytes out;
    unsigned char buf[4096];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Saved first, because close may overwrite errno.
        int err = errno;
        ::close(fd);
        return std::unexpected(KeychainError{path.string() + ": " + system_text(err)});
      }
      // An empty file ends here at once and yields an entry of zero bytes, which differs from no
      // entry.
      if (n == 0) break;
      out.insert(out.end(), buf, buf + n);
    }
    ::close(fd);
    return std::optional<Bytes>(std::move(out));
  }

  std::expected<void, KeychainError> set(const std::string& service, const std::string& account,
                                         const Bytes& secret) override {
    auto path = entry_path(service, account);
    // The root comes before the service directory: the second call would otherwise create the root
    // as a mere parent, without the 0700 mode.
    if (auto made = make_private_dir(dir_); !made) return made;
    if (auto made = make_private_dir(path.parent_path()); !made) return made;
    auto temp = path;
    // In an encoded name a percent sign is followed by hex digits or stands alone. The temporary
    // for "session" is "session%tmp", but an entry really called that is stored as
    // "session%25tmp".
    temp += "%tmp";  // never the name of an encoded entry
    auto written = dumvel::util::write_file_atomic(path, temp, secret, 0600);
    if (!written) return std::unexpected(KeychainError{path.string() + ": " + written.error().message()});
    return {};
  }

  std::string describe() const override { return "файловое хранилище " + dir_; }

  std::expected<void, KeychainError> remove(const std::string& service, const std::string& account) override {
    auto path = entry_path(service, account);
    // The wanted end state is "no such file", so a file already gone counts as success.
    // Directories are left in place.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR)
      return std::unexpected(KeychainError{path.string() + ": " + system_text(errno)});
    return {};
  }

 private:
  std::filesystem::path entry_path(const std::string& service, const std::string& account) const {
    // Encoded names hold no slash, so an entry lies exactly two levels below `dir_`.
    return std::filesystem::path(dir_) / encode_component(service) / encode_component(account);
  }

  static std::expected<void, KeychainError> make_private_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    if (std::filesystem::is_directory(dir, ec)) return {};
    // The error code is not examined here: if a parent is still missing, mkdir fails next and its
    // error is reported.
    if (!dir.parent_path().empty()) std::filesystem::create_directories(dir.parent_path(), ec);
    // EEXIST is accepted because another process may create the directory between the check above
    // and this call.
    if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
      return std::unexpected(KeychainError{dir.string() + ": " + system_text(errno)});
    return {};
  }

  std::string dir_;
};

}  // namespace

Keychain::Keychain(std::shared_ptr<CredentialStore> store, std::string service, std::string account)
    : store_(std::move(store)), service_(std::move(service)), account_(std::move(account)) {}

// The pointer is used unchecked here and in the other calls, so a `Keychain` must be built with a
// real store.
std::expected<std::optional<Bytes>, KeychainError> Keychain::get() const { return store_->get(service_, account_); }

std::expected<void, KeychainError> Keychain::set(const Bytes& secret) const {
  return store_->set(service_, account_, secret);
}

std::expected<void, KeychainError> Keychain::remove() const { return store_->remove(service_, account_); }

std::expected<std::optional<std::string>, KeychainError> Keychain::get_text() const {
  auto bytes = get();
  if (!bytes) return std::unexpected(bytes.error());
  // The outer result was a success, so an absent entry is passed on as absent, not as empty text.
  if (!*bytes) return std::optional<std::string>();
  return std::optional<std::string>(std::string((*bytes)->begin(), (*bytes)->end()));
}

// Bytes are stored as they are, with no terminator or check of the encoding. Empty text is still
// written, as an entry of zero bytes.
std::expected<void, KeychainError> Keychain::set_text(const std::string& text) const {
  return set(Bytes(text.begin(), text.end()));
}

std::shared_ptr<CredentialStore> file_store(std::string dir) { return std::make_shared<FileStore>(std::move(dir)); }

// Each call makes a separate store; entries are shared only through copies of the same pointer.
std::shared_ptr<CredentialStore> memory_store() { return std::make_shared<MemoryStore>(); }

std::expected<std::shared_ptr<CredentialStore>, std::string> store_from_setting(
    const std::string& setting, std::chrono::milliseconds system_timeout) {
  if (setting == "memory") return memory_store();
  if (setting == "system") return system_store(system_timeout);
  // "file:/a/b" gives the directory "/a/b". A bare "file:" fails the length test and is reported
  // as unknown, instead of making a store with an empty directory.
  if (setting.starts_with("file:") && setting.size() > 5) return file_store(setting.substr(5));
  return std::unexpected("unknown credential store setting: " + setting);
}

}  // namespace platform
