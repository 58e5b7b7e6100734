// The phone outbox: recordings waiting to be sealed, uploaded and collected by the desktop.
//
// The queue is one file, "outbox.json" in the outbox folder, read afresh by every
// operation and replaced whole through "outbox.json.tmp". Every change is list → change
// the one item by id → save under one process-wide lock, which is never held across a
// network call, so an add or a removal during a send is never lost. Only a missing file is
// an empty queue: a file that cannot be read is an error, and nothing is written over it.
// A queue file that reads but does not parse is kept aside as
// "outbox.json.damaged-<unix seconds>" before the next save rather than overwritten.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "phone_records/seal.hpp"
#include "vendrix_client/client.hpp"
#include "vendrix_client/json.hpp"

namespace dumvel::phone_records::outbox {

namespace json = vendrix_client::json;
using vendrix_client::Client;

inline constexpr std::string_view kFolder = "phone-outbox";
inline constexpr std::string_view kFile = "outbox.json";
inline constexpr std::string_view kTemp = "outbox.json.tmp";

inline constexpr std::string_view kNeedKey = "чтобы отправить запись, один раз синхронизируйтесь на этом телефоне";
inline constexpr std::string_view kStale = "загрузка устарела — начнётся заново";
inline constexpr std::string_view kNoFileId = "сервер не вернул номер файла";
inline constexpr std::string_view kWithdrawn = "запись убрана из отправки";
inline constexpr std::string_view kNotOnServer =
    "сервер больше не хранит запись, а компьютер её не забрал — она уйдёт заново при следующей отправке; "
    "если она уже не нужна, уберите её";
inline constexpr std::string_view kNotKept = "запись не сохранилась: ";
inline constexpr std::string_view kUnreadable = "не удалось прочитать очередь отправки: ";
inline constexpr std::string_view kNotAFile =
    "запись не сохранилась: отправить можно только обычный файл записи, а не папку, ссылку или устройство";
inline constexpr std::string_view kLeftAt = "; запись не удалось вернуть на место, она лежит здесь: ";
inline constexpr std::string_view kDefaultName = "Запись";
inline constexpr std::string_view kUploadName = "dumvel-recording";

enum class Stage { recorded, sending, on_server };
std::string_view stage_name(Stage stage);

struct Outgoing {
  std::string id;
  seal::Header header;
  std::string sound;
  Stage stage = Stage::recorded;
  std::optional<std::string> sealed;
  std::optional<std::string> upload;
  std::optional<std::string> file_id;
  std::uint64_t sent = 0;
  std::uint64_t total = 0;
  std::string error;
  // The account whose upload this is: the check on the service waits while another
  // account is signed in, whose 404 would say nothing about this file.
  std::optional<std::string> uploaded_by;

  static json::Read<Outgoing> from_json(const json::Value& v);
  json::Value to_json() const;
  bool operator==(const Outgoing&) const = default;
};
using Items = std::vector<Outgoing>;

// The queue file's text: strict on types, stages and trailing text, lenient on key order,
// unknown keys and the optional keys.
json::Read<Items> parse(std::string_view text);
// Two-space indentation, every key present, absent values as null.
std::string to_text(const Items& items);
json::Value to_json(const Items& items);

// Deletes the item's sound and, when set, its sealed file; failures are ignored.
void forget_files(const Outgoing& item);

using Result = std::expected<void, std::string>;
using Progress = std::function<void(const std::string& id, std::uint64_t sent, std::uint64_t total)>;

// What the phone hands over when a recording stops.
struct NewRecording {
  std::int64_t case_id = 0;
  std::string sound;
  std::string name;
  std::string recorded_at;
  std::int64_t duration_ms = 0;
};

class Outbox {
 public:
  explicit Outbox(std::filesystem::path dir) : dir_(std::move(dir)) {}
  const std::filesystem::path& dir() const { return dir_; }

  // A missing file is an empty queue, so is one that does not parse; a read error is kUnreadable.
  std::expected<Items, std::string> list() const;
  Result save(const Items& items) const;

  // Moves the sound, a regular file, into the folder and queues it under the stored case's
  // number and title. When the queue cannot be written the sound goes back; should that fail
  // too, the error says where it lies now.
  std::expected<Outgoing, std::string> add(const NewRecording& recording, std::string_view case_number,
                                           std::string_view case_title) const;
  // Withdraws one item: cancels its open upload (result ignored), deletes its stored file
  // (404 counts as done), rewrites the queue, and only then deletes its local files. An
  // unknown id is no change. The queue as it now stands: once saved, the answer is not left
  // to a read that may fail.
  std::expected<Items, std::string> remove(const Client& client, std::string_view id) const;

  // One pass over the queue as listed now; every failure lands in its item's `error`. Fails
  // only when the queue cannot be read.
  Result pump(const Client& client, std::span<const seal::Secret> keys, const Progress& progress) const;
  // Carries one item as far as it gets.
  Result step(const Client& client, std::span<const seal::Secret> keys, Outgoing item,
              const Progress& progress) const;

 private:
  // Under the outbox lock: list, find `id`, apply `change`, save; the item as saved.
  std::expected<Outgoing, std::string> update(const std::string& id,
                                              const std::function<void(Outgoing&)>& change) const;
  // The queue file as read: its items, and whether it was there but did not parse.
  struct Read {
    Items items;
    bool damaged = false;
  };
  std::expected<Read, std::string> read() const;
  Result record_error(const std::string& id, const std::string& error) const;
  // Under the outbox lock: the queue without `id`, saved, then the dropped item's files
  // deleted; the queue as saved.
  std::expected<Items, std::string> drop(const std::string& id) const;
  Result save_unlocked(const Items& items, bool damaged) const;
  std::filesystem::path sealed_path(const Outgoing& item) const;

  std::expected<Outgoing, std::string> seal_sound(std::span<const seal::Secret> keys, const Outgoing& item) const;
  std::expected<Outgoing, std::string> start(const Client& client, const Outgoing& item) const;
  std::expected<Outgoing, std::string> finish(const Client& client, const Outgoing& item,
                                              const Progress& progress) const;
  Result check(const Client& client, const Outgoing& item) const;

  std::filesystem::path dir_;
};

}  // namespace dumvel::phone_records::outbox
