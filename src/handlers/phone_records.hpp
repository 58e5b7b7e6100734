// The phone-record commands: the recordings key, the desktop's collection of phone
// recordings, and the phone outbox (the same back end runs on the phone and the desktop).
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "db/database.hpp"
#include "framework/app.hpp"
#include "framework/json.hpp"
#include "handlers/speech_paths.hpp"
#include "handlers/states.hpp"
#include "speech/worker.hpp"
#include "vendrix_client/client.hpp"

namespace dumvel::handlers::phone_records {

using framework::Json;
using vendrix_client::Client;

inline constexpr const char* kProgressEvent = "phone-outbox-progress";

// Taken without waiting by a collection and by a send for their whole work (managed by
// the shell).
using handlers::PhoneRecordsBusy;

// "phone-outbox" in the application data folder; without one, the inbox's kNoDataFolder.
std::expected<std::filesystem::path, std::string> outbox_dir(const framework::Paths& paths);

std::expected<void, std::string> recordings_key_learn(const framework::App& app, const Client& client,
                                                      const std::string& passphrase);
std::expected<bool, std::string> recordings_key_known(const framework::App& app);

std::expected<Json, std::string> phone_recordings_collect(const framework::App& app, db::Database& db,
                                                          const Client& client, PhoneRecordsBusy& busy,
                                                          const speech::SpeechPaths& paths,
                                                          const dumvel::speech::worker::Worker& worker,
                                                          const std::string& today);

// The queue; an error only when its file is there and cannot be read.
std::expected<Json, std::string> phone_outbox(const framework::App& app);
std::expected<Json, std::string> phone_outbox_add(const framework::App& app, db::Database& db, std::int64_t case_id,
                                                  const std::string& sound, const std::string& name,
                                                  const std::string& recorded_at, std::int64_t duration_ms);
std::expected<Json, std::string> phone_outbox_remove(const framework::App& app, const Client& client,
                                                     const std::string& id);
std::expected<Json, std::string> phone_outbox_send(framework::App& app, const Client& client,
                                                   PhoneRecordsBusy& busy);

}  // namespace dumvel::handlers::phone_records
