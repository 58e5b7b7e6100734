// Recordings played in the real window: the page asks recording_playback for a file, makes
// its "asset:" address as the front end does and hands it to an audio element, which loads
// it from the shell's media server (WebKitGTK's player cannot load a custom scheme). No
// sound device: GStreamer's automatic sink falls back to a fake one.
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "desktop/app_driver.hpp"
#include "framework/asset_scope.hpp"
#include "framework/json.hpp"
#include "support/child.hpp"
#include "support/http_server.hpp"
#include "support/raw_http.hpp"

namespace {

using desktop_test::Driver;
using desktop_test::have_display;
using framework::Json;
using namespace std::chrono_literals;

// Resolves with what the element `a` did with the address it was given: its duration at
// `canplay`, where it stood after a seek to the middle, and how far it got playing from
// there. Listeners go on before the element's load task runs. One bound for all of it, a
// little inside the driver's, so a stall is reported with the step and the element's state.
std::string check_player() {
  const auto bound = std::chrono::duration_cast<std::chrono::milliseconds>(desktop_test::kPatience - 10s);
  return R"JS(
  a.muted = true;
  let step = 'canplay';
  const state = () => step + ' (readyState ' + a.readyState + ', networkState ' + a.networkState + ', at ' +
                      a.currentTime + ', paused ' + a.paused + ')';
  const fail = new Promise((_, reject) => {
    setTimeout(() => reject('timed out in ' + state()), )JS" +
         std::to_string(bound.count()) + R"JS();
    a.addEventListener('error', () => reject('error ' + (a.error && a.error.code)));
    for (const s of a.querySelectorAll('source')) s.addEventListener('error', () => reject('source error'));
  });
  const on = (name, until) => Promise.race([fail, new Promise(resolve => {
    const check = () => { if (!until || until()) { a.removeEventListener(name, check); resolve(); } };
    a.addEventListener(name, check);
  })]);
  try {
    await on('canplay');
    const duration = a.duration;
    const middle = duration / 2;
    step = 'seeked';
    const seeked = on('seeked');
    a.currentTime = middle;
    await seeked;
    const at = a.currentTime;
    const advanced = on('timeupdate', () => a.currentTime > at + 0.1);
    step = 'play';
    await Promise.race([fail, a.play()]);
    step = 'timeupdate';
    await advanced;
    return {duration, at, played: a.currentTime, src: a.currentSrc};
  } catch (e) {
    return {error: String(e), src: a.currentSrc};
  }
)JS";
}

class Media : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_DISPLAY(); }
  std::map<std::string, std::string> env() {
    auto e = test_support::isolated_env(dir_.path());
    // No sound server and no device: the automatic sink falls back to a fake one.
    e["PULSE_SERVER"] = "unix:" + dir_.path() + "/no-pulse";
    e["ALSA_CONFIG_PATH"] = dir_.path() + "/no-alsa.conf";
    return e;
  }
  std::string make(const std::string& name, const std::string& args) {
    const std::string path = dir_.path() + "/" + name;
    const std::string cmd = "ffmpeg -nostdin -loglevel error -y " + args + " '" + path + "'";
    EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
    return path;
  }
  test_support::TempDir dir_;
};

// The front end's address of a path: "asset://localhost" and the path, each part encoded.
constexpr const char* kAddress = "'asset://localhost' + path.split('/').map(encodeURIComponent).join('/')";

TEST_F(Media, RecordingsLoadSeekAndPlayFromTheMediaServer) {
  struct Row {
    const char* file;
    const char* ffmpeg;
    double seconds;
    const char* element;  // makes `a` from `url`
  };
  const Row rows[] = {
      // Larger than one answer's largest part: the middle lies past the first answer.
      {"Заседание 1.wav", "-f lavfi -i sine=frequency=440:sample_rate=48000:duration=52 -ac 2 -c:a pcm_s16le", 52.0,
       "const a = document.createElement('audio'); a.src = url; document.body.appendChild(a);"},
      {"Опрос (свидетель).m4a", "-f lavfi -i sine=frequency=330:sample_rate=44100:duration=6 -c:a aac -b:a 64k", 6.0,
       "const a = new Audio(url);"},
      {"c.mp3", "-f lavfi -i sine=frequency=550:sample_rate=44100:duration=5 -c:a libmp3lame", 5.0,
       "const a = document.createElement('audio'); a.setAttribute('src', url);"},
      {"d.ogg", "-f lavfi -i sine=frequency=660:sample_rate=44100:duration=5 -c:a libvorbis", 5.0,
       "const a = document.createElement('audio'); const s = document.createElement('source'); s.src = url;"
       "a.appendChild(s); document.body.appendChild(a);"},
      // Outside the formats the window plays: it gets its FLAC copy.
      {"e.mka", "-f lavfi -i sine=frequency=770:sample_rate=48000:duration=4 -c:a libopus", 4.0,
       "const box = document.createElement('div'); box.innerHTML = '<audio><source src=\"' + url + '\"></audio>';"
       "document.body.appendChild(box); const a = box.firstChild;"},
  };
  std::vector<std::string> files;
  for (const auto& row : rows) files.push_back(make(row.file, row.ffmpeg));
  Driver app(env());
  ASSERT_TRUE(app.wait_ready());
  const auto case_id = desktop_test::make_case(app);
  Json added = app.invoke("add_recordings", {{"caseId", case_id}, {"files", files}, {"today", "2026-05-02"}});
  ASSERT_EQ(added["value"]["added"].size(), std::size(rows)) << added.dump();

  std::string base;  // the media server's origin and secret, as the page used them
  for (std::size_t i = 0; i < std::size(rows); ++i) {
    SCOPED_TRACE(rows[i].file);
    const auto id = added["value"]["added"][i]["id"].get<std::int64_t>();
    const Json got = app.js("const path = await __DUMVEL__.invoke('recording_playback', {id: " + std::to_string(id) +
                                "}); const url = " + kAddress + ";" + rows[i].element + check_player(),
                            "main")["ok"];
    ASSERT_FALSE(got.contains("error")) << got.dump();
    EXPECT_NEAR(got["duration"].get<double>(), rows[i].seconds, 0.2) << got.dump();
    EXPECT_NEAR(got["at"].get<double>(), rows[i].seconds / 2, 0.2) << got.dump();
    EXPECT_GT(got["played"].get<double>(), got["at"].get<double>()) << got.dump();
    const std::string src = got["src"];
    ASSERT_TRUE(src.starts_with("http://127.0.0.1:")) << src;
    const std::string this_base = src.substr(0, src.find('/', src.find('/', 7) + 1));
    if (base.empty()) base = this_base;
    EXPECT_EQ(this_base, base);
  }

  // The policy lets media come from that origin, exactly, and nothing else from it.
  const std::string origin = base.substr(0, base.rfind('/'));
  const std::string secret = base.substr(origin.size() + 1);
  EXPECT_EQ(secret.size(), 32u);
  const std::string policy =
      app.js("return (await fetch('/index.html')).headers.get('Content-Security-Policy')")["ok"].get<std::string>();
  EXPECT_NE(policy.find("media-src 'self' asset: http://asset.localhost " + origin + ";"), std::string::npos) << policy;
  EXPECT_EQ(policy.find(origin), policy.rfind(origin)) << policy;

  // A file never offered does not load, though the page asks for it the same way.
  const std::string never = make("never.wav", "-f lavfi -i sine=duration=1");
  const Json refused = app.js("const path = " + Json(never).dump() + "; const url = " + kAddress +
                                  "; const a = new Audio(url);" + check_player(),
                              "main")["ok"];
  EXPECT_EQ(refused["error"], "error 4") << refused.dump();

  // Another local user, with a raw socket: without the secret or for another path, nothing.
  const int port = std::stoi(origin.substr(origin.rfind(':') + 1));
  const auto path_of = [](const std::string& file) {
    return framework::file_address(file).substr(std::string(framework::kFileOrigin).size());
  };
  const std::string offered = path_of(files[0]);
  auto status = [&](const std::string& target) {
    return test_support::raw_status(test_support::raw_http(port, "GET " + target + " HTTP/1.1\r\nRange: bytes=0-3\r\n\r\n"));
  };
  EXPECT_EQ(status("/" + secret + offered), 206);
  EXPECT_EQ(status(offered), 404);
  EXPECT_EQ(status("/" + std::string(32, '0') + offered), 404);
  EXPECT_EQ(status("/" + secret + path_of(never)), 403);
  EXPECT_EQ(status("/" + secret + "/etc/passwd"), 403);
}

// Another local user cannot stall the player: connections that never finish a request,
// silent or a byte at a time, cost the media server no worker, and a recording still gets
// to `canplay` at once. The time runs from handing the element its address.
TEST_F(Media, LoiteringConnectionsDoNotStallPlayback) {
  const std::string file = make("Заседание.wav", "-f lavfi -i sine=frequency=440:sample_rate=16000:duration=2");
  Driver app(env());
  ASSERT_TRUE(app.wait_ready());
  const auto case_id = desktop_test::make_case(app);
  Json added = app.invoke("add_recordings", {{"caseId", case_id}, {"files", {file}}, {"today", "2026-05-02"}});
  ASSERT_EQ(added["value"]["added"].size(), 1u) << added.dump();
  const auto id = added["value"]["added"][0]["id"].get<std::int64_t>();
  const auto canplay = [&] {
    return app.js("const path = await __DUMVEL__.invoke('recording_playback', {id: " + std::to_string(id) +
                      "}); const url = " + kAddress + R"JS(;
      const a = new Audio(); a.muted = true; a.preload = 'auto';
      const start = performance.now();
      const ready = new Promise((resolve, reject) => {
        a.addEventListener('canplay', resolve);
        a.addEventListener('error', () => reject('error ' + (a.error && a.error.code)));
        setTimeout(() => reject('timed out'), 90000);
      });
      a.src = url;
      try { await ready; } catch (e) { return {error: String(e)}; }
      return {ms: performance.now() - start, src: a.currentSrc};)JS",
                  "main")["ok"];
  };
  // The first player of a run starts the media framework: not what is measured.
  const Json first = canplay();
  ASSERT_TRUE(first.contains("ms")) << first.dump();
  const std::string src = first["src"];
  const int port = std::stoi(src.substr(src.rfind(':') + 1, src.find('/', 7) - src.rfind(':') - 1));
  struct Row {
    int idle, trickling;
  };
  for (const auto [idle, trickling] : {Row{0, 0}, Row{8, 0}, Row{24, 0}, Row{64, 0}, Row{64, 8}}) {
    test_support::Loiterers crowd(port, idle, trickling);
    const Json got = canplay();
    ASSERT_TRUE(got.contains("ms")) << idle << " idle, " << trickling << " trickling: " << got.dump();
    std::printf("canplay with %d idle and %d trickling connections: %.0f ms\n", idle, trickling, got["ms"].get<double>());
    EXPECT_LT(got["ms"].get<double>(), 1000) << idle << " idle, " << trickling << " trickling";
  }
}

// Court pages get nothing of it: their players, and Audio, stay as WebKit made them.
TEST_F(Media, RenderWindowsKeepTheirOwnPlayers) {
  test_support::HttpServer court;
  court.on("/card", {200, "text/html; charset=utf-8", "<!DOCTYPE html><html><body>card</body></html>"});
  Driver app(env());
  ASSERT_TRUE(app.wait_ready());
  const std::string native =
      "return [Object.getOwnPropertyDescriptor(HTMLMediaElement.prototype, 'src').set, Audio,"
      " Element.prototype.setAttribute].every(f => String(f).includes('[native code]'))";
  EXPECT_EQ(app.js(native)["ok"], false);
  Json open = app.invoke("test_open_window", {{"label", "render-1"}, {"url", court.origin() + "/card"}});
  ASSERT_TRUE(open.contains("value")) << open.dump();
  ASSERT_EQ(app.wait_loaded(court.origin() + "/card", "render-1")["ok"], court.origin() + "/card");
  EXPECT_EQ(app.js("return document.body.textContent", "render-1")["ok"], "card");
  EXPECT_EQ(app.js(native, "render-1")["ok"], true);
}

}  // namespace
