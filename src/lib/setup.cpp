#include "lib/setup.hpp"

#include <cstdio>
#include <filesystem>
#include <mutex>
#include <optional>
#include <system_error>

#include <cstdlib>

#include "cloud/adopt.hpp"
#include "cloud/live.hpp"
#include "db/auto_backup.hpp"
#include "db/database.hpp"
#include "db/migrations/client_link_step.hpp"
#include "framework/paths.hpp"
#include "handlers/backup.hpp"
#include "handlers/speech_paths.hpp"
#include "handlers/tray.hpp"
#include "lib/crash.hpp"
#include "lib/tray.hpp"
#include "phone_records/inbox.hpp"
#include "platform/keychain.hpp"
#include "repository/bookkeeping.hpp"
#include "repository/client_review.hpp"
#include "speech/audio.hpp"
#include "speech/models.hpp"
#include "speech/worker.hpp"
#include "sync/render_fetch.hpp"

namespace dumvel {

using framework::App;
namespace fs = std::filesystem;

namespace {

std::expected<fs::path, std::string> created_dir(std::expected<fs::path, std::string> dir) {
  if (!dir) return dir;
  if (auto ec = framework::make_private_dirs(*dir)) return std::unexpected("cannot create " + dir->string() + ": " + ec.message());
  return dir;
}

// What the program keeps for the user is the user's alone: folders an older version made
// 0755 are closed before anything is read or written in them.
void tighten_own_dirs(const App& app) {
  const auto& paths = app.paths();
  for (const auto& dir : {paths.app_config_dir(), paths.app_data_dir(), paths.app_cache_dir()}) {
    if (!dir) continue;
    if (auto ec = framework::tighten_dir(*dir))
      std::fprintf(stderr, "cannot make %s private: %s\n", dir->c_str(), ec.message().c_str());
  }
}

// 1. The crash reporter, on only when the user opted in.
std::expected<void, std::string> start_crash_reporter(App& app) {
  auto config = created_dir(app.paths().app_config_dir());
  if (!config) return std::unexpected(config.error());
  app.manage(std::make_shared<crash::CrashReporter>(crash::builtin_address(), *config / crash::kMarkerFileName));
  return {};
}

// Whether the file itself is at fault: it was read whole and does not open (another key, damage,
// no database, a schema this program cannot bring up). A failing disk, a full one or a lack of
// memory leaves a healthy file that must not be moved aside.
bool file_at_fault(const db::DbError& error) {
  return error.kind == db::DbErrorKind::Crypto || error.kind == db::DbErrorKind::Sqlite ||
         error.kind == db::DbErrorKind::Migration;
}

// Where the user's data and its copies are, for a file that does not open: the data folder,
// the archives earlier restores left (newest first) and the automatic copies in the default
// backup folder, each only when it exists, and how to go on. Empty when the file is not at fault.
std::string way_forward(App& app, const db::DbError& error, const fs::path& data_dir) {
  if (!file_at_fault(error)) return {};
  std::string text = "Папка данных: " + data_dir.string() + ".";
  auto archives = db::list_archives(data_dir / db::kDbFileName);
  if (!archives.empty()) {
    text += "\nАрхивы прежних версий файла, сделанные при восстановлении (новые первыми):";
    for (const auto& a : archives) text += "\n  " + a.string();
  }
  if (auto copies_dir = handlers::backup::default_backup_dir(app)) {
    auto copies = db::auto_backup::list(*copies_dir);
    if (copies && !copies->empty())
      text += "\nАвтоматические копии: " + *copies_dir + " (последняя — " + copies->front().made + ").";
  }
  text += std::string("\nЧтобы начать с пустой базой, уберите файл ") + db::kDbFileName +
          " из папки данных и запустите программу снова, затем восстановите копию в программе";
  if (!archives.empty()) text += std::string("; архив можно и вернуть на место файла под именем ") + db::kDbFileName;
  return text + ".";
}

std::optional<std::string> open_failure_text(const db::DbError& error, const platform::CredentialStore& store,
                                             const std::string& way) {
  switch (error.kind) {
    case db::DbErrorKind::Locked: return error.display();
    case db::DbErrorKind::Keychain:
      return "Не удалось получить ключ базы данных: " + store.describe() + " не отвечает (" + error.inner +
             ").\n\nРазблокируйте связку ключей (она открывается при входе в сеанс рабочего стола) или установите "
             "её, например пакет gnome-keyring, и запустите программу снова. Ничего не изменено.";
    case db::DbErrorKind::Crypto: return "Не удалось открыть базу данных: " + error.inner + ".\n\n" + way;
    case db::DbErrorKind::Io:
    case db::DbErrorKind::OutOfMemory:
      return "Не удалось открыть базу данных: " + error.display() +
             ".\n\nФайл базы данных оставлен как есть: сбой не в нём, а в работе с диском или памятью. Проверьте, "
             "что на диске есть место и он исправен, и запустите программу снова.";
    default: return "Не удалось открыть базу данных: " + error.display() + (way.empty() ? "." : ".\n\n" + way);
  }
}

// 2. The database; a failure here ends start-up.
std::expected<void, std::string> open_database(App& app) {
  auto data = app.paths().app_data_dir();
  if (!data) return std::unexpected(data.error());
  // Chosen once in run, for the account plugin's entries too.
  auto store = app.try_state<platform::CredentialStore>();
  if (!store) return std::unexpected(std::string("no credential store"));
  db::migrations::set_client_link_step(&repository::client_review::link_existing);
  auto db = db::Database::open(*data, store, repository::bookkeeping::hooks());
  if (!db) {
    // What the user can mend (another instance, the keyring, the key, a damaged file) is
    // said plainly in a dialog; nothing has been written, and start-up ends with 1.
    const std::string way = way_forward(app, db.error(), *data);
    if (auto text = open_failure_text(db.error(), *store, way)) {
      std::fprintf(stderr, "%s\n", text->c_str());
      app.backend().show_error(app.context().product_name, *text);
    }
    // The text above is printed once; the ending error carries only what failed.
    return std::unexpected("failed to open database: " + db.error().display());
  }
  app.manage<db::Database>(*db);
  return {};
}

// Events of the speech threads reach the windows only while the application lives: the
// registry owns the gate, and its end closes it for the threads that outlive it.
struct EmitGate {
  std::mutex mutex;
  App* app = nullptr;
};
struct EmitGateOwner {
  std::shared_ptr<EmitGate> gate = std::make_shared<EmitGate>();
  ~EmitGateOwner() {
    std::lock_guard lock(gate->mutex);
    gate->app = nullptr;
  }
};

// 4. Speech paths.  5. The speech worker, which takes up the recordings left unfinished.
std::expected<void, std::string> start_speech(App& app) {
  auto local = app.paths().app_local_data_dir();
  if (!local) return std::unexpected(local.error());
  auto resources = app.paths().resource_dir();
  const handlers::speech::SpeechPaths paths{
      speech::models::pack_dir(*local), *local / "playback",
      speech::audio::ffmpeg_path(resources ? std::optional<fs::path>(*resources) : std::nullopt)};
  app.manage(std::make_shared<handlers::speech::SpeechPaths>(paths));

  auto owner = std::make_shared<EmitGateOwner>();
  owner->gate->app = &app;
  app.manage(owner);
  speech::worker::Options options;
  options.db = app.try_state<db::Database>();
  options.emit = [gate = owner->gate](const std::string& event, const framework::Json& payload) {
    std::lock_guard lock(gate->mutex);
    if (gate->app) gate->app->emit(event, payload);
  };
  options.opener = speech::worker::pack_opener(paths.models);
  options.source = std::make_shared<speech::audio::Ffmpeg>(paths.ffmpeg);
  auto worker = speech::worker::Worker::start(std::move(options));
  if (!worker) return std::unexpected(worker.error());
  worker->resume(app.state<db::Database>());
  app.manage(std::make_shared<speech::worker::Worker>(*worker));
  return {};
}

// 8. The tray; the application runs on without one.
void start_tray(App& app) {
  auto made = tray::setup(app);
  if (!made) std::fprintf(stderr, "System tray unavailable: %s\n", made.error().c_str());
  app.state<handlers::tray::TrayState>().set_available(made.has_value());
}

}  // namespace

std::expected<void, std::string> setup_step(App& app) {
  tighten_own_dirs(app);
  if (auto r = start_crash_reporter(app); !r) return r;
  if (auto r = open_database(app); !r) return r;
  // The database's lock makes this the only instance: no collection runs that an opened
  // sound could belong to, so what a failed filing could not remove goes now.
  if (auto places = phone_records::inbox::places(app.paths())) phone_records::inbox::forget_opened(*places);
  // 3. Pending renders and the live-channel state.
  app.manage(std::make_shared<sync::render_fetch::PendingRenders>());
  // (A test that registered its own, on a faster clock, keeps it.)
  app.manage(std::make_shared<cloud::LiveState>());
  if (auto r = start_speech(app); !r) return r;
  // 6. Adoption of an older session; start-up goes on without it.
  if (auto client = app.try_state<vendrix_client::Client>()) {
    if (auto adopted = cloud::adopt_old_session(app.state<db::Database>(), *client); !adopted)
      std::fprintf(stderr, "The earlier session was not moved to the account: %s\n", adopted.error().c_str());
  }
  // 7. The cloud live channel.
  cloud::live::start(app);
  start_tray(app);
  return {};
}

}  // namespace dumvel
