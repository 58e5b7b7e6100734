// The resumable upload: the service's upload record carries it across calls and restarts;
// every continue asks the service afresh which parts it holds.
#include <sys/stat.h>

#include <algorithm>
#include <unordered_set>

#include <fmt/format.h>

#include "vendrix_client/client.hpp"

namespace vendrix_client::client {
namespace {

using files::UploadSession;

std::string upload_path(std::string_view id) { return "/m/blobs/uploads/" + segment(id); }

// A part size this client will not hold in memory is not a reply of the service's; one so
// small that a file takes a request per handful of bytes is refused with its own text.
Result<UploadSession> checked(Result<UploadSession> session, std::uint64_t smallest) {
  if (!session) return session;
  if (session->part_size > files::kLargestPart) return std::unexpected(Error::unexpected_reply(200));
  if (session->parts > 1 && session->part_size < smallest)
    return std::unexpected(Error(fmt::format("Сервер предложил слишком мелкие части файла: {} байт, нужно не меньше {}",
                                             session->part_size, smallest),
                                 "bad_reply", 200));
  return session;
}

// Whether a file of `length` bytes is still the one the upload was opened for: the last
// of its parts must end inside the last part. Part size and count are capped, so the
// products cannot overflow.
bool fits(const UploadSession& s, std::uint64_t length) {
  if (s.parts == 0) return length == 0;
  if (length == 0) return s.parts == 1;
  return (s.parts - 1ull) * s.part_size < length && length <= s.parts * s.part_size;
}

std::uint64_t part_length(const UploadSession& s, std::uint64_t n, std::uint64_t length) {
  const std::uint64_t offset = n * s.part_size;
  return offset >= length ? 0 : std::min(s.part_size, length - offset);
}

}  // namespace

Result<UploadSession> Client::start_upload(const std::filesystem::path& path, const files::FileUpload& upload) const {
  auto digest = files::digest_file(path);
  if (!digest) return std::unexpected(std::move(digest.error()));
  json::Value body = upload.to_json();
  body["size"] = digest->size;
  body["sha256"] = digest->sha256;
  return checked(call<UploadSession>(Method::Post, "/m/blobs/uploads", body), settings().smallest_part);
}

Result<UploadSession> Client::upload_status(std::string_view upload_id) const {
  return checked(call<UploadSession>(Method::Get, upload_path(upload_id)), settings().smallest_part);
}

Result<json::Value> Client::continue_upload(std::string_view upload_id, const std::filesystem::path& path,
                                            const files::Progress& progress) const {
  auto session = upload_status(upload_id);
  if (!session) return std::unexpected(std::move(session.error()));
  auto file = files::open_for_reading(path);
  if (!file) return std::unexpected(std::move(file.error()));
  struct stat st {};
  if (::fstat(file->get(), &st) != 0) return std::unexpected(files::io(files::kRead, path).last());
  const auto length = static_cast<std::uint64_t>(st.st_size);
  if (!fits(*session, length))
    return std::unexpected(files::io(files::kChanged, path)
                               .because(fmt::format("длина {} байт не совпадает с начатой загрузкой", length)));

  std::uint64_t done = 0;
  for (std::uint32_t n : session->received) done += part_length(*session, n, length);
  progress(done, length);

  const std::string base = upload_path(upload_id);
  const std::unordered_set<std::uint32_t> received(session->received.begin(), session->received.end());
  for (std::uint32_t n = 0; n < session->parts; ++n) {
    if (received.contains(n)) continue;
    const std::uint64_t size = part_length(*session, n, length);
    auto bytes = files::read_part(*file, path, n * session->part_size, size);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    auto sent = call_bytes(Method::Put, base + "/parts/" + std::to_string(n), Bytes::of(std::move(*bytes)), 0);
    if (!sent) return std::unexpected(std::move(sent.error()));
    done += size;
    progress(done, length);
  }
  return call<json::Value>(Method::Post, base + "/complete", json::Value::object());
}

Result<void> Client::cancel_upload(std::string_view upload_id) const {
  return call_void(Method::Delete, upload_path(upload_id));
}

Result<void> Client::delete_file(std::string_view file_id) const {
  return call_void(Method::Delete, "/m/blobs/files/" + segment(file_id));
}

}  // namespace vendrix_client::client
