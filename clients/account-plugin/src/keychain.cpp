/*
 * Keeps one text in a credential entry and falls back to a private file when the entry is absent
 * or fails. A load asks the entry first and reads the file only when the entry yields no text. A
 * save writes to one place and then clears the other, so that a later load does not meet an older
 * text. The file path goes through folders created for this user alone and an atomic write.
 */
#include "account_plugin/keychain.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include <fmt/format.h>

#include "util/atomic_file.hpp"
#include "util/unicode.hpp"

namespace account_plugin {

namespace fs = std::filesystem;

namespace {

std::string system_text(int err) { return std::error_code(err, std::system_category()).message(); }

// The verb is a Russian infinitive that completes the sentence, as in "Не удалось создать /a/b:
// …".
std::string fail_text(const char* verb, const fs::path& path, const std::string& why) {
  return fmt::format("Не удалось {} {}: {}", verb, path.string(), why);
}

// Every missing folder of `dir`, outermost first, made private to this user.
std::expected<void, std::string> make_private_dirs(const fs::path& dir) {
  std::vector<fs::path> missing;
  std::error_code ec;
  // Climbs from the innermost folder to the first existing one. For /a/b/c with only /a present,
  // the list is /a/b/c, /a/b, and the reversed loop below creates /a/b first.
  for (fs::path p = dir; !p.empty() && !fs::exists(p, ec); p = p.parent_path()) {
    missing.push_back(p);
    // The root is its own parent, so without this the climb would not end.
    if (p == p.parent_path()) break;
  }
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    // EEXIST is accepted because another process may create the folder between the check and this
    // call. Folders that already exist keep their mode.
    if (::mkdir(it->c_str(), 0700) != 0 && errno != EEXIST) return std::unexpected(fail_text("создать", dir, system_text(errno)));
  }
  // EEXIST is also what mkdir gives for a plain file of that name, so the result is checked once
  // more. An empty path fails here too.
  if (!fs::is_directory(dir, ec)) return std::unexpected(fail_text("создать", dir, system_text(ENOTDIR)));
  return {};
}

}  // namespace

// ---- KeychainStore -------------------------------------------------------------------

std::expected<std::optional<std::string>, std::string> KeychainStore::load() {
  std::optional<std::string> entry_error;
  if (keychain_) {
    auto got = keychain_->get();
    // An entry holding an empty text still counts as found; only a missing or failing entry leads
    // on to the file.
    if (got && *got) return std::move(*got);
    if (!got) entry_error = std::move(got.error());
  }
  int fd = ::open(file_.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    const int err = errno;
    // ENOTDIR means a parent in the path is not a folder, so there is no file either.
    if (err == ENOENT || err == ENOTDIR) {
      // A failing entry with no file behind it is an error, not an empty store: the key
      // file's owner would otherwise start afresh and write over the keys it cannot read.
      if (entry_error) return std::unexpected(std::move(*entry_error));
      return std::optional<std::string>();
    }
    return std::unexpected(fail_text("прочитать", file_, system_text(err)));
  }
  std::string text;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      ::close(fd);
      return std::unexpected(fail_text("прочитать", file_, system_text(err)));
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  if (!dumvel::util::unicode::is_valid(text)) return std::unexpected(fail_text("прочитать", file_, system_text(EILSEQ)));
  // An empty file gives an empty text, which differs from the "nothing stored" answer above.
  return std::optional<std::string>(std::move(text));
}

std::expected<void, std::string> KeychainStore::save(std::optional<std::string_view> text) {
  if (!text) {
    if (keychain_) (void)keychain_->remove();
    return remove_file();
  }
  // A leftover file that cannot be deleted makes the save fail even though the entry already has
  // the new text.
  if (keychain_ && keychain_->set(*text)) return remove_file();
  // The file is written before the entry is touched, so a failed write leaves the older entry in
  // place.
  if (auto written = write_file(*text); !written) return written;
  // The entry may still hold an older text, which a load would find first: a rotated
  // refresh token must not come back.
  if (keychain_) (void)keychain_->remove();
  return {};
}

std::expected<void, std::string> KeychainStore::write_file(std::string_view text) const {
  if (auto made = make_private_dirs(file_.parent_path()); !made) return made;
  fs::path temp = file_;
  // For vendrix-session.json this gives vendrix-session.tmp in the same folder. Stores whose file
  // names differ only in extension would share one temporary file.
  temp.replace_extension(".tmp");
  auto bytes = std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
  auto written = dumvel::util::write_file_atomic(file_, temp, bytes, 0600);
  if (!written) return std::unexpected(fail_text("записать", file_, written.error().message()));
  return {};
}

std::expected<void, std::string> KeychainStore::remove_file() const {
  if (::unlink(file_.c_str()) != 0 && errno != ENOENT && errno != ENOTDIR)
    return std::unexpected(fail_text("удалить", file_, system_text(errno)));
  return {};
}

}  // namespace account_plugin
