/*
 * Handles the recordings key, the collection of phone recordings into the database, and the outbox
 * of sounds waiting to be sent. Collecting and sending both need the stored keys and a signed-in
 * client, and they share busy.lock. Each only tries that lock, so the one that comes second
 * answers at once instead of waiting. The outbox commands build their Outbox afresh over the data
 * folder, so no such object outlives a command.
 */
#include "handlers/phone_records.hpp"

#include "phone_records/inbox.hpp"
#include "phone_records/keychain.hpp"
#include "phone_records/outbox.hpp"
#include "repository/cases.hpp"
#include "repository/recordings.hpp"
#include "speech/models.hpp"

namespace dumvel::handlers::phone_records {
namespace fs = std::filesystem;
namespace keys = dumvel::phone_records::keys;
namespace inbox = dumvel::phone_records::inbox;
namespace outbox = dumvel::phone_records::outbox;

namespace {

// Opens the keychain anew on each call. The double star goes through the expected and then through
// the pointer it holds.
std::expected<keys::KeyList, std::string> stored_keys(const framework::App& app) {
  auto store = dumvel::phone_records::keychain(app);
  if (!store) return std::unexpected(std::move(store.error()));
  return keys::load(**store);
}

// Fails only when there is no data folder. The listing command turns that failure into an empty
// list, while adding, removing and sending report it.
std::expected<outbox::Outbox, std::string> box(const framework::App& app) {
  auto dir = outbox_dir(app.paths());
  if (!dir) return std::unexpected(std::move(dir.error()));
  return outbox::Outbox(std::move(*dir));
}

}  // namespace

std::expected<fs::path, std::string> outbox_dir(const framework::Paths& paths) {
  // Never the current folder: the queue and its sounds would sit wherever the program started.
  auto data = paths.app_data_dir();
  if (!data) return std::unexpected(std::string(inbox::kNoDataFolder));
  return *data / outbox::kFolder;
}

// ---- the recordings key -----------------------------------------------------------------

std::expected<void, std::string> recordings_key_learn(const framework::App& app, const Client& client,
                                                      const std::string& passphrase) {
  // The key is learnt for a particular account, so the profile's id is needed first. If the
  // profile cannot be had, the keychain is not opened at all.
  auto profile = client.profile();
  if (!profile) return std::unexpected(std::move(profile.error().message));
  auto store = dumvel::phone_records::keychain(app);
  if (!store) return std::unexpected(std::move(store.error()));
  auto learnt = keys::learn(**store, passphrase, profile->id);
  if (!learnt) return std::unexpected(std::move(learnt.error()));
  return {};
}

std::expected<bool, std::string> recordings_key_known(const framework::App& app) {
  auto list = stored_keys(app);
  if (!list) return std::unexpected(std::move(list.error()));
  // An empty key list is an answer of false, not an error; an error means that the keychain could
  // not be opened or read.
  return !list->empty();
}

// ---- the desktop's collection -------------------------------------------------------------

std::expected<Json, std::string> phone_recordings_collect(const framework::App& app, db::Database& db,
                                                          const Client& client, PhoneRecordsBusy& busy,
                                                          const speech::SpeechPaths& paths,
                                                          const dumvel::speech::worker::Worker& worker,
                                                          const std::string& today) {
  std::unique_lock lock(busy.lock, std::try_to_lock);
  // Finding the lock taken or the client signed out is no failure: the answer is an empty
  // collection in the usual shape. The lock is tested first, so the session is not asked about
  // when another run holds it. Once taken, it is held until this function returns.
  if (!lock.owns_lock() || !client.status().signed_in) return inbox::Collected{}.to_json();
  auto list = stored_keys(app);
  if (!list) return std::unexpected(std::move(list.error()));
  // True when no catalogue file is missing from the models folder. It is worked out once before
  // collecting, so all recordings of one run are treated alike.
  const bool models = dumvel::speech::models::missing(dumvel::speech::models::catalog().files, paths.models).empty();
  auto places = inbox::places(app.paths());
  if (!places) return std::unexpected(std::move(places.error()));
  inbox::ClientRemote remote(client);
  // The callback gets a recording during the collection and sees to its transcription. Without the
  // models it does nothing, and the recording is still collected.
  auto collected = inbox::collect(db, remote, *list, *places, today, [&](const inbox::Recording& r) {
    if (!models) return;
    // The database entry is written before the worker is told, so the worker is never handed an id
    // whose entry failed to be stored. A failed write leaves the worker alone and does not stop
    // the collection.
    auto queued = db.write([&](db::Connection& c) {
      return repository::recordings::queue(c, r.id, "accurate", 0, "", true);
    });
    if (queued) worker.enqueue(r.id);
  });
  if (!collected) return std::unexpected(std::move(collected.error()));
  return collected->to_json();
}

// ---- the phone outbox -------------------------------------------------------------------

namespace {

std::expected<Json, std::string> listed(const outbox::Outbox& b) {
  auto items = b.list();
  if (!items) return std::unexpected(std::move(items.error()));
  return outbox::to_json(*items);
}

}  // namespace

std::expected<Json, std::string> phone_outbox(const framework::App& app) {
  // Without a data folder there is nowhere a queue could be.
  auto b = box(app);
  if (!b) return outbox::to_json(outbox::Items{});
  return listed(*b);
}

std::expected<Json, std::string> phone_outbox_add(const framework::App& app, db::Database& db, std::int64_t case_id,
                                                  const std::string& sound, const std::string& name,
                                                  const std::string& recorded_at, std::int64_t duration_ms) {
  const auto b = box(app);
  if (!b) return std::unexpected(b.error());
  // The case is read first because the outbox item takes its number and title; an unknown or
  // unreadable case ends the command before anything is added.
  auto c = db.read([&](db::Connection& conn) { return repository::cases::get(conn, case_id); });
  if (!c) return std::unexpected(c.error().display());
  auto item = b->add({case_id, sound, name, recorded_at, duration_ms}, c->number, c->title);
  if (!item) return std::unexpected(std::move(item.error()));
  return item->to_json();
}

std::expected<Json, std::string> phone_outbox_remove(const framework::App& app, const Client& client,
                                                     const std::string& id) {
  const auto b = box(app);
  if (!b) return std::unexpected(b.error());
  auto removed = b->remove(client, id);
  if (!removed) return std::unexpected(std::move(removed.error()));
  return outbox::to_json(*removed);
}

std::expected<Json, std::string> phone_outbox_send(framework::App& app, const Client& client,
                                                   PhoneRecordsBusy& busy) {
  const auto b = box(app);
  if (!b) return std::unexpected(b.error());
  std::unique_lock lock(busy.lock, std::try_to_lock);
  // Another collection or sending is under way, so the queue is answered as it stands and nothing
  // is sent twice from here.
  if (!lock.owns_lock()) return listed(*b);
  auto list = stored_keys(app);
  if (!list) return std::unexpected(std::move(list.error()));
  // When signed out, nothing is sent and the current queue is still answered. The keys are loaded
  // before this test, so a keychain failure is reported even then.
  if (client.status().signed_in) {
    // Progress goes out as an event with the item's id and the two counts, such as 512 sent of
    // 1024 in total. The outcome of emit is dropped on purpose, so a lost progress message cannot
    // break off the sending.
    auto pumped = b->pump(client, *list, [&app](const std::string& id, std::uint64_t sent, std::uint64_t total) {
      Json progress = Json::object();
      progress["id"] = id;
      progress["sent"] = sent;
      progress["total"] = total;
      (void)app.emit(kProgressEvent, progress);
    });
    if (!pumped) return std::unexpected(std::move(pumped.error()));
  }
  // The queue is read again after the sending, so the answer shows what the pump left behind.
  return listed(*b);
}

}  // namespace dumvel::handlers::phone_records
