/*
 * Keeps the queue of recordings bound for the service as one JSON file, with the sounds beside it.
 * add moves a sound in and appends an item, update changes one item, and remove withdraws one on
 * the service and then here. add, update and drop hold one process-wide lock while they read the
 * file, change the list and write it back, so they do not lose each other's changes. An item's
 * files are deleted only after a saved queue no longer names them, and a queue that does not parse
 * is set aside before a new one is written.
 */
#include "phone_records/outbox.hpp"

#include <sys/stat.h>

#include <openssl/rand.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "phone_records/move.hpp"
#include "phone_records/stream.hpp"
#include "util/atomic_file.hpp"
#include "util/unicode.hpp"

namespace dumvel::phone_records::outbox {
namespace fs = std::filesystem;

namespace {

// Indexed by the numeric value of Stage, so the order must follow the enum. The names are also
// what the queue file stores; renaming one makes saved items unreadable.
constexpr std::string_view kStages[] = {"recorded", "sending", "onServer"};

// One lock for the whole process, shared by separate Outbox objects. It is not recursive: code
// that holds it, including the change callback of update, must not call save, update, drop or add.
std::mutex& queue_lock() {
  static std::mutex lock;
  return lock;
}

json::Value nullable(const std::optional<std::string>& v) { return v ? json::Value(*v) : json::Value(nullptr); }

std::string random_hex(std::size_t bytes) {
  std::vector<std::uint8_t> raw(bytes);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) std::abort();  // no randomness: nothing is safe
  return vendrix_client::files::hex(raw);
}

// The text after the last dot of the file name, when there is one and it is valid UTF-8.
std::string extension_of(const fs::path& sound) {
  // The last dot decides: `a.b.ogg` gives `ogg`. No dot, only a leading dot or nothing after the
  // dot gives `m4a`, so `.hidden` and `voice.` both do.
  const std::string name = sound.filename().string();
  const auto dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return "m4a";
  std::string ext = name.substr(dot + 1);
  return util::unicode::is_valid(ext) ? ext : "m4a";
}

}  // namespace

// ---- records ----------------------------------------------------------------------------

std::string_view stage_name(Stage stage) { return kStages[static_cast<int>(stage)]; }

json::Read<Outgoing> Outgoing::from_json(const json::Value& v) {
  json::Fields f(v, json::Shape::object,
                 {"id", "header", "sound", "stage", "sealed", "upload", "fileId", "sent", "total", "error",
                  "uploadedBy"});
  Outgoing o;
  o.id = f.get<std::string>("id");
  o.header = f.get<seal::Header>("header");
  o.sound = f.get<std::string>("sound");
  const std::string stage = f.get<std::string>("stage");
  o.sealed = f.nullable<std::string>("sealed");
  o.upload = f.nullable<std::string>("upload");
  o.file_id = f.nullable<std::string>("fileId");
  o.sent = f.get_or<std::uint64_t>("sent", 0);
  o.total = f.get_or<std::uint64_t>("total", 0);
  o.error = f.get_or<std::string>("error", "");
  o.uploaded_by = f.nullable<std::string>("uploadedBy");
  // The stage text is kept aside and matched only after the field checks have passed, on the item
  // that done now holds. Its position becomes the enum value: `sending` is 1.
  auto done = f.done(std::move(o));
  if (!done) return done;
  auto known = std::find(std::begin(kStages), std::end(kStages), stage);
  if (known == std::end(kStages)) return std::unexpected("unknown stage `" + stage + "`");
  done->stage = static_cast<Stage>(known - std::begin(kStages));
  return done;
}

json::Value Outgoing::to_json() const {
  json::Value out = json::Value::object();
  out["id"] = id;
  out["header"] = header.to_json();
  out["sound"] = sound;
  out["stage"] = stage_name(stage);
  out["sealed"] = nullable(sealed);
  out["upload"] = nullable(upload);
  out["fileId"] = nullable(file_id);
  out["sent"] = sent;
  out["total"] = total;
  out["error"] = error;
  out["uploadedBy"] = nullable(uploaded_by);
  return out;
}

json::Read<Items> parse(std::string_view text) { return json::read_text<Items>(text); }

json::Value to_json(const Items& items) {
  json::Value out = json::Value::array();
  for (const auto& item : items) out.push_back(item.to_json());
  return out;
}

std::string to_text(const Items& items) {
  // Invalid UTF-8 is written as a replacement character; the default handler would throw, and a
  // single odd name would keep the queue from being saved.
  return to_json(items).dump(2, ' ', false, json::Value::error_handler_t::replace);
}

void forget_files(const Outgoing& item) {
  std::error_code ignored;
  fs::remove(item.sound, ignored);
  if (item.sealed) fs::remove(*item.sealed, ignored);
}

// ---- the file ---------------------------------------------------------------------------

std::expected<Outbox::Read, std::string> Outbox::read() const {
  auto text = stream::read_all(dir_ / kFile);
  if (!text && text.error() == std::errc::no_such_file_or_directory) return Read{};
  // Taken for an empty queue, a failed read would have every writer save what it holds.
  if (!text) return std::unexpected(std::string(kUnreadable) + text.error().message());
  auto items = parse(*text);
  // Damage is reported as an empty list with the flag set, and the flag makes the next save set
  // the old file aside.
  if (!items) return Read{{}, true};
  return Read{std::move(*items), false};
}

std::expected<Items, std::string> Outbox::list() const {
  auto queue = read();
  if (!queue) return std::unexpected(std::move(queue.error()));
  return std::move(queue->items);
}

// The caller must hold queue_lock and pass the damaged flag from a read made under the same lock,
// since a flag read earlier may no longer describe the file being replaced.
Result Outbox::save_unlocked(const Items& items, bool damaged) const {
  std::error_code ec;
  if (!fs::exists(dir_, ec)) {
    fs::create_directories(dir_, ec);
    if (ec) return std::unexpected(ec.message());
    ::chmod(dir_.c_str(), 0700);
  }
  const fs::path file = dir_ / kFile;
  // A queue that is there but does not parse would otherwise be replaced by what we hold.
  if (damaged) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
    fs::rename(file, dir_ / fmt::format("{}.damaged-{}", kFile, now), ec);
    if (ec) return std::unexpected(ec.message());
  }
  const std::string text = to_text(items);
  auto written = util::write_file_atomic(file, dir_ / kTemp,
                                         std::span(reinterpret_cast<const std::uint8_t*>(text.data()), text.size()));
  if (!written) return std::unexpected(written.error().message());
  return {};
}

// Replaces the whole queue with items. The read is there for its two warnings: an unreadable file
// stops the save, and a damaged one is set aside first.
Result Outbox::save(const Items& items) const {
  std::lock_guard lock(queue_lock());
  auto queue = read();
  if (!queue) return std::unexpected(std::move(queue.error()));
  return save_unlocked(items, queue->damaged);
}

std::expected<Outgoing, std::string> Outbox::update(const std::string& id,
                                                    const std::function<void(Outgoing&)>& change) const {
  std::lock_guard lock(queue_lock());
  auto queue = read();
  if (!queue) return std::unexpected(std::move(queue.error()));
  Items& items = queue->items;
  auto it = std::find_if(items.begin(), items.end(), [&](const Outgoing& o) { return o.id == id; });
  // change works on the item as the file holds it now, so fields written since the caller last
  // read it survive. With an unknown id no item changes, and the call ends in kWithdrawn.
  if (it != items.end()) change(*it);
  if (auto saved = save_unlocked(items, queue->damaged); !saved) return std::unexpected(std::move(saved.error()));
  if (it == items.end()) return std::unexpected(std::string(kWithdrawn));
  return *it;
}

Result Outbox::record_error(const std::string& id, const std::string& error) const {
  auto r = update(id, [&](Outgoing& o) { o.error = error; });
  if (!r) return std::unexpected(std::move(r.error()));
  return {};
}

std::expected<Items, std::string> Outbox::drop(const std::string& id) const {
  std::lock_guard lock(queue_lock());
  auto queue = read();
  if (!queue) return std::unexpected(std::move(queue.error()));
  Items kept, dropped;
  for (auto& item : queue->items) (item.id == id ? dropped : kept).push_back(std::move(item));
  if (auto saved = save_unlocked(kept, queue->damaged); !saved) return std::unexpected(std::move(saved.error()));
  // Only once no item points at them: a failed save keeps the item with its sound.
  for (const auto& item : dropped) forget_files(item);
  return kept;
}

fs::path Outbox::sealed_path(const Outgoing& item) const { return dir_ / (item.id + ".sealed"); }

// ---- adding and withdrawing ---------------------------------------------------------------

namespace {

// Only a regular file is a recording: a folder, a FIFO, a device or a link (to /dev/zero, say)
// would be moved into the program or copied without end.
Result regular_file(const std::string& sound) {
  struct stat st {};
  if (::lstat(sound.c_str(), &st) != 0) return std::unexpected(std::string(kNotKept) + std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return std::unexpected(std::string(kNotAFile));
  return {};
}

}  // namespace

std::expected<Outgoing, std::string> Outbox::add(const NewRecording& recording, std::string_view case_number,
                                                 std::string_view case_title) const {
  if (auto file = regular_file(recording.sound); !file) return std::unexpected(std::move(file.error()));
  std::string name(util::unicode::trim(util::unicode::without_bidi_controls(recording.name)));
  if (name.empty()) name = kDefaultName;
  const std::string ext = extension_of(recording.sound);
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) return std::unexpected(ec.message());
  ::chmod(dir_.c_str(), 0700);

  // A random name gives move_file a target that is not expected to exist and keeps the user's
  // title out of the path; the title is only in the header.
  const fs::path target = dir_ / (random_hex(8) + "." + ext);
  if (auto moved = move_file(recording.sound, target); !moved)
    return std::unexpected(std::string(kNotKept) + moved.error().message());

  Outgoing item;
  item.id = random_hex(16);
  item.header = {recording.case_id, std::string(case_number), std::string(case_title), name,
                 recording.recorded_at, recording.duration_ms, name + "." + ext};
  item.sound = target.string();
  // Taken after the move, which may copy a large file, so other writers do not wait for it.
  std::lock_guard lock(queue_lock());
  auto queued = [&]() -> Result {
    auto queue = read();
    if (!queue) return std::unexpected(std::move(queue.error()));
    queue->items.push_back(item);
    return save_unlocked(queue->items, queue->damaged);
  }();
  if (!queued) {
    // No item points at the moved sound: it goes back where the recorder left it, or the
    // user is told where it is.
    if (!move_file(target, recording.sound)) return std::unexpected(queued.error() + std::string(kLeftAt) + item.sound);
    return std::unexpected(std::move(queued.error()));
  }
  return item;
}

// Works on the service first and on the local queue last: a failed deletion returns early and
// keeps the item, whose file id is needed to try again. An unknown id returns the list unchanged.
// The lock is not held during the requests; drop takes it and reads the queue afresh.
std::expected<Items, std::string> Outbox::remove(const Client& client, std::string_view id) const {
  auto items = list();
  if (!items) return items;
  auto found = std::find_if(items->begin(), items->end(), [&](const Outgoing& o) { return o.id == id; });
  if (found == items->end()) return items;
  // The outcome is ignored, so an upload that cannot be cancelled does not keep the item from
  // being withdrawn.
  if (found->upload) (void)client.cancel_upload(*found->upload);
  if (found->file_id) {
    auto deleted = client.delete_file(*found->file_id);
    if (!deleted && deleted.error().status != 404) return std::unexpected(deleted.error().message);
  }
  return drop(found->id);  // the files of the item as it stands now
}

}  // namespace dumvel::phone_records::outbox
