// The desktop inbox: collects the sealed recordings the phone left on the service, opens
// them with the recordings keys and files each under its case, ready for transcription.
// What cannot be filed yet is reported as waiting, with the reason, and every collection
// resumes each file where the last one stopped:
//
//   on the service → downloaded ("{F}.sealed" in the inbox) → opened ("{F}.sound") →
//   filed (the sound in the filed folder, a recording whose source is F) → deleted there.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <system_error>
#include <vector>

#include "db/database.hpp"
#include "db/models/models.hpp"
#include "phone_records/seal.hpp"
#include "vendrix_client/client.hpp"

namespace framework {
class Paths;
}

namespace dumvel::phone_records::inbox {

namespace json = vendrix_client::json;
using db::models::Recording;

inline constexpr std::string_view kWaitKey =
    "запись с телефона ждёт пароль синхронизации — синхронизируйтесь на этом компьютере";
inline constexpr std::string_view kWaitCase = "дела этой записи здесь ещё нет — синхронизируйтесь на этом компьютере";
inline constexpr std::string_view kNotFiled = "запись не удалось положить в папку записей с телефона: ";
inline constexpr std::string_view kRecordingName = "dumvel-recording";
inline constexpr std::string_view kNoDataFolder =
    "не удалось найти папку данных программы — записям с телефона негде храниться";

// The service side of the inbox.
class Remote {
 public:
  virtual ~Remote() = default;
  // The ids of the sealed recordings waiting, in the service's order.
  virtual std::expected<std::vector<std::string>, std::string> waiting() = 0;
  virtual std::expected<void, std::string> download(const std::string& id, const std::filesystem::path& to) = 0;
  // A file that is gone already counts as removed.
  virtual std::expected<void, std::string> remove(const std::string& id) = 0;
};

// The service client as the inbox's remote.
class ClientRemote final : public Remote {
 public:
  explicit ClientRemote(const vendrix_client::Client& client) : client_(client) {}
  std::expected<std::vector<std::string>, std::string> waiting() override;
  std::expected<void, std::string> download(const std::string& id, const std::filesystem::path& to) override;
  std::expected<void, std::string> remove(const std::string& id) override;

 private:
  const vendrix_client::Client& client_;
};

// Of the service's records, the ids of the live files named "dumvel-recording".
std::vector<std::string> waiting_ids(const json::Value& records);

struct Places {
  std::filesystem::path inbox;
  std::filesystem::path filed;
};
// "phone-inbox" in the local data folder; "Dumvel/Записи с телефона" in the Documents
// folder, else "phone-recordings" in the local data folder. Without a local data folder,
// kNoDataFolder.
std::expected<Places, std::string> places(const framework::Paths& paths);

struct Waiting {
  std::string file_id;
  std::string case_number;
  std::string name;
  std::string reason;
  json::Value to_json() const;
  bool operator==(const Waiting&) const = default;
};

struct Collected {
  std::vector<Recording> added;
  std::vector<Waiting> waiting;
  json::Value to_json() const;
};

// A path in `folder` for the file name the phone proposed: the first candidate where nothing
// exists yet, or an existing one that `reusable` accepts. A candidate that cannot be looked
// at ends the search with the error: it may well be a filed recording.
using Reusable = std::function<bool(const std::filesystem::path&)>;
std::expected<std::filesystem::path, std::error_code> free_name(const std::filesystem::path& folder,
                                                                std::string_view proposed,
                                                                const Reusable& reusable = {});

// Removes the opened sounds ("*.sound") a collection left in the inbox folder when it could
// not remove them; run at start, before any collection.
void forget_opened(const Places& places);

using Filed = std::function<void(const Recording&)>;

// One collection; fails only when the waiting files cannot be listed.
std::expected<Collected, std::string> collect(db::Database& db, Remote& remote, std::span<const seal::Secret> keys,
                                              const Places& places, std::string_view today, const Filed& filed);

}  // namespace dumvel::phone_records::inbox
