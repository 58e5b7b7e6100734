// Sending the outbox: seal, upload with progress, then wait on the service until the
// desktop has collected the file. What to do next is read from the item's fields.
#include <algorithm>

#include <fmt/format.h>

#include "phone_records/outbox.hpp"
#include "phone_records/service_files.hpp"
#include "vendrix_client/address.hpp"

namespace dumvel::phone_records::outbox {
namespace fs = std::filesystem;

namespace {

// Returns a copy, so nothing obtained through lock() is held while a request runs.
std::string signed_in_user(const Client& client) { return client.lock()->saved.user; }

vendrix_client::FileUpload upload_request() {
  vendrix_client::FileUpload u;
  // Each upload goes out under the same name and a generic type; the recording's own name travels
  // inside the sealed header.
  u.filename = kUploadName;
  u.content_type = "application/octet-stream";
  u.keep_days = 30;
  return u;
}

}  // namespace

// Seals with the first key, whose id the file then names for the reader. `sealed` is recorded only
// after the write has succeeded, so a failed attempt leaves the item as it was and the next pass
// seals again from the sound.
std::expected<Outgoing, std::string> Outbox::seal_sound(std::span<const seal::Secret> keys,
                                                        const Outgoing& item) const {
  if (keys.empty()) return std::unexpected(std::string(kNeedKey));
  const fs::path sealed = sealed_path(item);
  if (auto done = seal::write(item.sound, sealed, item.header, keys.front().key()); !done)
    return std::unexpected(std::move(done.error()));
  return update(item.id, [&](Outgoing& o) {
    o.sealed = sealed.string();
    o.error.clear();
  });
}

std::expected<Outgoing, std::string> Outbox::start(const Client& client, const Outgoing& item) const {
  auto session = client.start_upload(*item.sealed, upload_request());
  if (!session) return std::unexpected(std::move(session.error().message));
  // The session id is saved before any continue_upload call, so a later pass can take up this
  // upload instead of opening another. step calls this only when `sealed` is set.
  return update(item.id, [&](Outgoing& o) {
    o.upload = session->id;
    o.stage = Stage::sending;
    o.error.clear();
  });
}

std::expected<Outgoing, std::string> Outbox::finish(const Client& client, const Outgoing& item,
                                                    const Progress& progress) const {
  auto reply = client.continue_upload(*item.upload, *item.sealed, [&](std::uint64_t sent, std::uint64_t total) {
    // An empty Progress is allowed; calling one would throw std::bad_function_call.
    if (progress) progress(item.id, sent, total);
  });
  // The service no longer knows the session. Only `upload` is cleared: the sealed file stays, so
  // the next pass goes straight to start. Returning an error ends this pass instead of retrying at
  // once.
  if (!reply && reply.error().status == 404) {
    auto cleared = update(item.id, [](Outgoing& o) {
      o.upload.reset();
      o.error.clear();
    });
    if (!cleared) return cleared;
    return std::unexpected(std::string(kStale));
  }
  if (!reply) return std::unexpected(std::move(reply.error().message));
  const json::Value folded = json::last_wins(*reply);
  // The key is checked before it is indexed, because operator[] on a const object must not be
  // given a missing key.
  if (!folded.is_object() || !folded.contains("id") || !folded["id"].is_string())
    return std::unexpected(std::string(kNoFileId));
  const std::string file_id = folded["id"].get<std::string>();
  std::error_code ec;
  // Measured while the sealed file still exists. A failure here does not undo a finished upload;
  // the counters just become 0.
  const std::uint64_t size = fs::file_size(*item.sealed, ec);
  const std::string sealed = *item.sealed;
  const std::string user = signed_in_user(client);
  // Saved first: should the save fail, the sealed file is still there to resume from.
  auto saved = update(item.id, [&](Outgoing& o) {
    o.file_id = file_id;
    o.upload.reset();
    o.sealed.reset();
    o.stage = Stage::on_server;
    o.sent = o.total = ec ? 0 : size;
    o.error.clear();
    o.uploaded_by = user.empty() ? std::nullopt : std::optional(user);
  });
  if (saved) fs::remove(sealed, ec);
  return saved;
}

Result Outbox::check(const Client& client, const Outgoing& item) const {
  const std::string user = signed_in_user(client);
  // An item without a recorded account, or a client without a user, passes this test and is asked
  // about as usual.
  if (item.uploaded_by && !user.empty() && *item.uploaded_by != user) return {};
  auto parts = client.request("GET", fmt::format("/m/blobs/files/{}/parts", vendrix_client::client::segment(*item.file_id)));
  if (parts) return {};
  if (parts.error().status != 404) return std::unexpected(std::move(parts.error().message));
  // A 404 alone acknowledges nothing: the file may have outlived its days on the service,
  // or the service answered wrongly. Only its record, deleted, shows the desktop took it.
  auto records = client.request("GET", std::string(kFileRecords));
  if (!records) return std::unexpected(std::move(records.error().message));
  const auto files = service_files(*records);
  const bool taken = std::any_of(files.begin(), files.end(),
                                 [&](const ServiceFile& f) { return f.id == *item.file_id && f.deleted; });
  if (taken) {
    auto dropped = drop(item.id);
    if (!dropped) return std::unexpected(std::move(dropped.error()));
    return {};
  }
  // Back to the start with its sound: the next send uploads it again, or the user removes it.
  auto lost = update(item.id, [](Outgoing& o) {
    // Clearing `file_id` is what takes the item out of this check. finish has already cleared
    // `upload` and `sealed`, so the next step begins with seal_sound.
    o.file_id.reset();
    o.uploaded_by.reset();
    o.stage = Stage::recorded;
    o.sent = o.total = 0;
    o.error.clear();
  });
  if (!lost) return std::unexpected(std::move(lost.error()));
  return std::unexpected(std::string(kNotOnServer));
}

// Runs seal_sound, start, finish and check in turn, entering wherever the item's fields say it
// stopped. `file_id` is tested first because it marks a finished upload. Each successful round
// returns the item as saved with one more field set, which picks the next branch, so the loop ends
// in check or at the first error. `stage` is not consulted.
Result Outbox::step(const Client& client, std::span<const seal::Secret> keys, Outgoing item,
                    const Progress& progress) const {
  for (;;) {
    std::expected<Outgoing, std::string> next;
    if (item.file_id) return check(client, item);
    if (item.upload && item.sealed) {
      next = finish(client, item, progress);
    } else if (item.sealed) {
      next = start(client, item);
    } else {
      next = seal_sound(keys, item);
    }
    if (!next) return std::unexpected(std::move(next.error()));
    item = std::move(*next);
  }
}

Result Outbox::pump(const Client& client, std::span<const seal::Secret> keys, const Progress& progress) const {
  auto items = list();
  if (!items) return std::unexpected(std::move(items.error()));
  for (const Outgoing& item : *items) {
    // One item's failure does not hold up the rest. The result of record_error is dropped for the
    // same reason: an error that cannot be saved must not stop the pass. Items queued after list()
    // wait for the next pass.
    if (auto r = step(client, keys, item, progress); !r) (void)record_error(item.id, r.error());
  }
  return {};
}

}  // namespace dumvel::phone_records::outbox
