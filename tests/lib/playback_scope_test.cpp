// recording_playback in-process: the path it answers joins the asset protocol's scope, the
// set the page's audio player is served from.
#include <filesystem>
#include <fstream>

#include "db/database.hpp"
#include "framework/asset_scope.hpp"
#include "headless_run.hpp"
#include "platform/keychain.hpp"
#include "repository/bookkeeping.hpp"
#include "repository/recordings.hpp"

namespace app_test {
namespace {

namespace fs = std::filesystem;
using namespace dumvel;

// Seeds one case and one recording straight into the database, then runs the application
// in-process on two playback calls and compares the scope's files with the seeded path. The
// seeding handle has to be gone before the run starts, as the database lock admits one holder.
class PlaybackScope : public HeadlessApp {};

TEST_F(PlaybackScope, TheAnsweredFileIsAddedToTheScope) {
  const fs::path wav = fs::path(root()) / "Допрос.wav";
  std::ofstream(wav) << "RIFF";
  fs::create_directories(data_dir());
  {
    // Uses the folder and key store that SetUp names in DUMVEL_CREDENTIALS, so the run can open
    // what is written here.
    auto db = db::Database::open(data_dir(), platform::store_from_setting("file:" + root() + "/keys").value(), dumvel::repository::bookkeeping::hooks()).value();
    ASSERT_TRUE(db->write([&](db::Connection& c) -> std::expected<void, db::DbError> {
      if (auto r = db::execute(c, "INSERT INTO cases (number, client, type, title, created) "
                                  "VALUES ('1', '', 'civil', 'Дело', '2026-01-01')");
          !r)
        return std::unexpected(r.error());
      auto rec = repository::recordings::create(c, c.last_insert_rowid(), "a", wav.string(), 1, "", "");
      if (!rec) return std::unexpected(rec.error());
      return {};
    }));
  }

  std::shared_ptr<framework::AssetScope> scope;
  // Id 1 is the first recording of a new database; id 2 matches no row, so that call fails.
  std::istringstream in(R"({"id":1,"cmd":"recording_playback","args":{"id":1}})"
                        "\n"
                        R"({"id":2,"cmd":"recording_playback","args":{"id":2}})"
                        "\n");
  std::ostringstream out;
  RunOptions options{.headless = true, .in = &in, .out = &out};
  // Holding the shared pointer outside the callback lets the set be read after run() has returned.
  options.with_app = [&](framework::App& app) { scope = app.try_state<framework::AssetScope>(); };
  ASSERT_EQ(run(options), 0);
  EXPECT_NE(out.str().find(R"("ok":")" + wav.string() + "\""), std::string::npos) << out.str();
  ASSERT_TRUE(scope);
  EXPECT_EQ(scope->files(), std::set<std::string>{wav.string()});  // the failed call added nothing
}

}  // namespace
}  // namespace app_test
