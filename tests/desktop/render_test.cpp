// Court cards rendered in real WebKitGTK windows: a loopback HTTPS court whose certificate
// nobody trusts, the magistrates' kind accepting it host by host, the Moscow portal's kind
// refusing it, the page's own scripts shut out of the report channel, and the user closing
// the window.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>

#include "db/models/models.hpp"
#include "desktop/app_driver.hpp"
#include "desktop/https_server.hpp"
#include "framework/json.hpp"
#include "support/child.hpp"
#include "support/http_server.hpp"
#include "sync/render_fetch.hpp"

namespace {

using desktop_test::Driver;
using desktop_test::have_display;
using framework::Json;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kRetry = ") — можно попробовать ещё раз или выбрать файл страницы вручную";

// A card page whose table is built by its script a while after the load, and whose script
// first tries every way it could see to post a forged, empty page as the report.
constexpr const char* kCardPage =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Карточка</title>"
    "<script src=\"/build.js\"></script></head><body><div id=\"content\">Загрузка…</div></body></html>";
constexpr const char* kBuildScript = R"JS(
(function () {
  var forged = "<html><body>forged</body></html>";
  var reached = [];
  for (var n = 0; n < 5; n++) {
    var id = "render-" + n;
    try {
      window.webkit.messageHandlers.dumvel.postMessage(
        JSON.stringify({ cmd: "report_rendered_html", args: { requestId: id, html: forged } }));
      reached.push("handler");
    } catch (e) {}
    try {
      window.__DUMVEL__.invoke("report_rendered_html", { requestId: id, html: forged });
      reached.push("bridge");
    } catch (e) {}
  }
  document.documentElement.setAttribute("data-reached", reached.join(",") || "none");
  setTimeout(function () {
    var t = document.createElement("table");
    t.id = "tablcont";
    t.innerHTML = "<tr><th>ДЕЛО</th></tr><tr><td>Судья</td><td>Иванов И.И.</td></tr>";
    document.getElementById("content").replaceChildren(t);
  }, 1500);
})();
)JS";

// A check page that lets the browser through to the card after a moment.
constexpr const char* kCheckPage =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body><p>Проверка…</p>"
    "<script src=\"/pass.js\"></script></body></html>";

// A page that never shows a card.
constexpr const char* kWaitingPage =
    "<!DOCTYPE html><html><head><meta charset=\"utf-8\"></head><body><p>Проверка браузера…</p></body></html>";

class Render : public ::testing::Test {
 protected:
  void SetUp() override {
    REQUIRE_DISPLAY();
    server_.set("/card", "text/html; charset=utf-8", kCardPage);
    server_.set("/build.js", "text/javascript; charset=utf-8", kBuildScript);
    server_.set("/waiting", "text/html; charset=utf-8", kWaitingPage);
    server_.set("/check", "text/html; charset=utf-8", kCheckPage);
    server_.set("/pass.js", "text/javascript", "setTimeout(function () { location.href = '/card'; }, 500);");
  }

  // The magistrates' sites on 127.0.0.1 and the Moscow portal on localhost: both served here.
  std::map<std::string, std::string> env(std::chrono::milliseconds limit) {
    auto e = test_support::isolated_env(dir_.path());
    e["DUMVEL_TEST_MAGISTRATE_HOST"] = "127.0.0.1";
    e["DUMVEL_TEST_MOS_GORSUD_HOST"] = "localhost";
    e["DUMVEL_TEST_RENDER_TIMEOUT_MS"] = std::to_string(limit.count());
    return e;
  }

  std::string cache_dir() const { return dir_.path() + "/cache/com.morvanek.dumvel"; }

  // A case linked to `card_url` with `provider`; answers its id.
  static std::int64_t linked_case(Driver& app, const std::string& provider, const std::string& card_url) {
    const auto id = desktop_test::make_case(app);
    Json linked = app.invoke("attach_case_source", {{"caseId", id}, {"input", {{"provider", provider}, {"cardUrl", card_url}}}});
    EXPECT_TRUE(linked.contains("value")) << linked.dump();
    return id;
  }

  test_support::TempDir dir_;
  desktop_test::HttpsServer server_;
};

TEST_F(Render, MagistratesCardBuiltLateIsRenderedReportedAndImported) {
  Driver app(env(desktop_test::kPatience));
  ASSERT_TRUE(app.wait_ready());
  // The check page first: the script runs again on the card the window then goes to.
  const auto id = linked_case(app, "gas_pravosudie", server_.url("127.0.0.1", "/check"));

  Json run = app.invoke("run_case_sync", {{"caseId", id}});
  ASSERT_TRUE(run.contains("value")) << run.dump();
  const Json& report = run["value"];
  // A forged empty page would have ended as parse_error: the page's own script got nowhere.
  EXPECT_EQ(report["status"], "ok") << report.dump();
  EXPECT_NE(std::find(report["newKinds"].begin(), report["newKinds"].end(), "judge_set"), report["newKinds"].end())
      << report.dump();
  bool judge = false;
  for (const auto& p : report["proposals"]) judge = judge || p["summary"] == "Судья: Иванов И.И.";
  EXPECT_TRUE(judge) << report.dump();
  EXPECT_EQ(server_.hits("/check"), 1);
  EXPECT_EQ(server_.hits("/card"), 1);

  // The window is closed afterwards; its browser data stays for the next render.
  EXPECT_TRUE(app.wait_gone("render-0"));
  EXPECT_TRUE(std::filesystem::is_directory(cache_dir() + "/render-webview-relaxed"));
  Json source = app.invoke("get_case_source", {{"caseId", id}});
  EXPECT_EQ(source["value"]["lastStatus"], "ok");

  // The next render takes the next id and finds the certificate already accepted for its host.
  Json again = app.invoke("run_case_sync", {{"caseId", id}});
  EXPECT_EQ(again["value"]["status"], "ok") << again.dump();
  EXPECT_EQ(again["value"]["message"], "Изменений нет");
}

TEST_F(Render, MoscowPortalPageWithAnUnverifiedCertificateDoesNotLoadAndTimesOut) {
  // Long enough for the browser to reach the handshake it refuses on a loaded machine.
  Driver app(env(15s));
  ASSERT_TRUE(app.wait_ready());
  const auto id = linked_case(app, "mos_gorsud", server_.url("localhost", "/card"));

  const auto start = Clock::now();
  Json run = app.invoke("run_case_sync", {{"caseId", id}});
  const auto took = Clock::now() - start;
  ASSERT_TRUE(run.contains("value")) << run.dump();
  const std::string message = std::string("Не удалось дождаться загрузки карточки суда (Истекло время ожидания") + kRetry;
  EXPECT_EQ(run["value"]["status"], "blocked");
  EXPECT_EQ(run["value"]["message"], message);
  EXPECT_EQ(run["value"]["proposals"], Json::array());
  EXPECT_GE(took, 15s);
  EXPECT_LT(took, desktop_test::kPatience);  // its own limit, not the minute of a real run
  // The browser refused the certificate: no request ever reached the page.
  EXPECT_EQ(server_.hits("/card"), 0);
  EXPECT_GE(server_.refused_handshakes(), 1);

  Json source = app.invoke("get_case_source", {{"caseId", id}});
  EXPECT_EQ(source["value"]["lastStatus"], "blocked");
  EXPECT_EQ(source["value"]["lastMessage"], message);
  EXPECT_TRUE(app.wait_gone("render-0"));
  EXPECT_TRUE(std::filesystem::is_directory(cache_dir() + "/render-webview"));
}

TEST_F(Render, ClosingTheWindowEndsTheRunAtOnceAndTheWindowMayOnlyReport) {
  test_support::HttpServer plain;
  plain.on("/card", {200, "text/html; charset=utf-8", kWaitingPage});
  Driver app(env(60s));
  ASSERT_TRUE(app.wait_ready());
  const auto id = linked_case(app, "gas_pravosudie", server_.url("127.0.0.1", "/waiting"));

  app.js("window.__sync = __DUMVEL__.invoke('run_case_sync', {caseId: " + std::to_string(id) +
         "}).catch(function (e) { return {error: e}; }); return null");
  const std::string waiting = server_.url("127.0.0.1", "/waiting");
  ASSERT_EQ(app.wait_loaded(waiting, "render-0")["ok"], waiting);
  EXPECT_EQ(app.window("render-0")["ok"]["visible"], true);
  EXPECT_EQ(app.js("return document.readyState", "render-0")["ok"], "complete");

  // The page's own world sees nothing of the bridge.
  EXPECT_EQ(app.js("return typeof window.__DUMVEL__ + ',' + typeof (window.webkit && window.webkit.messageHandlers &&"
                   " window.webkit.messageHandlers.dumvel)",
                   "render-0")["ok"],
            "undefined,undefined");
  // The render window's own world may report (a stray id is dropped) and call nothing else.
  auto in_world = [&](const std::string& body) {
    return app.js_in_world("try { return await " + body + "; } catch (e) { return 'refused: ' + e; }", "render-0",
                           "dumvel")["ok"];
  };
  EXPECT_EQ(in_world("__DUMVEL__.invoke('report_rendered_html', {requestId: 'render-99', html: ''})"), nullptr);
  EXPECT_EQ(in_world("__DUMVEL__.invoke('list_cases', {})"), "refused: Command list_cases not allowed by ACL");
  EXPECT_EQ(in_world("__DUMVEL__.invoke('app_quit', {})"), "refused: Command app_quit not allowed by ACL");
  // It follows web pages only: neither the front end nor files.
  for (const std::string target : {"dumvel://localhost/index.html", "file:///etc/hostname"}) {
    app.js("location.href = '" + target + "'; return null", "render-0");
    app.settle("render-0");
    EXPECT_EQ(app.window("render-0")["ok"]["uri"], server_.url("127.0.0.1", "/waiting")) << target;
  }

  // A render-labelled window on a plain-http page of the same host may not report at all.
  Json open = app.invoke("test_open_window",
                     {{"label", "render-7"}, {"url", plain.origin() + "/card"}, {"visible", false},
                      {"dataDirectory", dir_.path() + "/plain-webview"}});
  ASSERT_TRUE(open.contains("value")) << open.dump();
  ASSERT_EQ(app.wait_loaded(plain.origin() + "/card", "render-7")["ok"], plain.origin() + "/card");
  EXPECT_EQ(app.js_in_world("try { await __DUMVEL__.invoke('report_rendered_html', {requestId: 'render-7', html: ''});"
                            " return 'allowed'; } catch (e) { return String(e); }",
                            "render-7", "dumvel")["ok"],
            "Command report_rendered_html not allowed by ACL");

  // The user closes the card window: the run ends now, not after its minute.
  const auto start = Clock::now();
  app.close("render-0");
  Json done = app.js("return await window.__sync");
  EXPECT_LT(Clock::now() - start, 30s);  // not the run's minute
  EXPECT_EQ(done["ok"]["status"], "blocked") << done.dump();
  EXPECT_EQ(done["ok"]["message"],
            std::string("Не удалось дождаться загрузки карточки суда (Окно было закрыто до завершения") + kRetry);
}

// The page scripts themselves in WebKit, on plain pages, with the report call caught in the
// window's own world instead of sent.
class PageScripts : public ::testing::Test {
 protected:
  void SetUp() override { REQUIRE_DISPLAY(); }

  void open(Driver& app, const std::string& label, const std::string& url) {
    Json made = app.js("return await __DUMVEL__.invoke('test_open_window', " +
                       Json{{"label", label}, {"url", url}, {"visible", false},
                            {"dataDirectory", dir_.path() + "/probe-webview"}}
                           .dump() +
                       ")");
    ASSERT_EQ(made["ok"], nullptr) << made.dump();
    ASSERT_EQ(app.wait_loaded(url, label)["ok"], url);
  }

  // Runs the page script of `kind` once, its reports landing in the world's __reports. The
  // script goes on only through its timers: once none is left (__settled) it can report no more.
  void run_script(Driver& app, const std::string& label, dumvel::sync::site::CourtSite kind) {
    std::string script = dumvel::sync::render_fetch::page_script(kind);
    script.replace(script.find("__REQUEST_ID__"), 14, label);
    const std::string body =
        "var t0 = Date.now(); globalThis.__reports = []; var pending = 0, settle;"
        "globalThis.__settled = new Promise(function (r) { settle = r; });"
        "var timer = function (f, ms) { pending++; return setTimeout(function () {"
        "  try { f(); } finally { if (--pending === 0) settle(); } }, ms); };"
        "var fake = {__DUMVEL__: {invoke: function (cmd, args) {"
        "  globalThis.__reports.push({cmd: cmd, id: args.requestId, html: args.html, after: Date.now() - t0});"
        "  return Promise.resolve(null); }}};"
        "(function (window, setTimeout) {\n" + script + "\n})(fake, timer); if (pending === 0) settle(); return null";
    ASSERT_EQ(app.js_in_world(body, label, "dumvel")["ok"], nullptr);
  }

  // The reports of window `label` once its script has ended.
  Json reports(Driver& app, const std::string& label) {
    return app.js_in_world("await globalThis.__settled; return globalThis.__reports", label, "dumvel")["ok"];
  }

  // The only report of window `label`, or null when there is not exactly one.
  Json only_report(Driver& app, const std::string& label) {
    Json r = reports(app, label);
    EXPECT_TRUE(r.is_array() && r.size() == 1) << label << ": " << r.dump();
    return r.is_array() && r.size() == 1 ? r[0] : Json(nullptr);
  }

  test_support::TempDir dir_;
};

TEST_F(PageScripts, EachSiteScriptWaitsForItsCardThenReportsOnce) {
  test_support::HttpServer server;
  // The portal draws its card a second late.
  server.on("/moscow", {200, "text/html; charset=utf-8",
            "<!DOCTYPE html><html><body><script>setTimeout(function () {"
            "var d = document.createElement('div'); d.className = 'case-detail'; d.textContent = 'Дело 02-1/2026';"
            "document.body.appendChild(d); }, 1000);</script></body></html>"});
  // The card file: collapsed blocks opened by their clicks, acts behind a spinner for a second.
  server.on("/kad", {200, "text/html; charset=utf-8",
            "<!DOCTYPE html><html><body><input id='caseId' value='1'>"
            "<div class='js-collapse'>A</div><div class='js-collapse'>B</div><div id='case_acts'>Акты</div>"
            "<script>"
            "document.querySelectorAll('.js-collapse').forEach(function (b) {"
            "  b.addEventListener('click', function () { b.setAttribute('data-open', '1'); }); });"
            "document.getElementById('case_acts').addEventListener('click', function () {"
            "  var s = document.createElement('div'); s.className = 'js-case-info-loader-spinner';"
            "  document.body.appendChild(s);"
            "  setTimeout(function () { s.remove(); document.body.setAttribute('data-acts', 'loaded'); }, 1000); });"
            "</script></body></html>"});
  // A card file page that never shows the case.
  server.on("/kad-empty", {200, "text/html; charset=utf-8", "<!DOCTYPE html><html><body>Доступ ограничен</body></html>"});
  // The magistrates' compact layout.
  server.on("/magistrate", {200, "text/html; charset=utf-8",
            "<!DOCTYPE html><html><body><div id='contentt'><table class='tablcont'><tr><td>Дело</td></tr></table>"
            "</div></body></html>"});

  Driver app(test_support::isolated_env(dir_.path()));
  ASSERT_TRUE(app.wait_ready());
  using dumvel::sync::site::CourtSite;
  const std::vector<std::tuple<std::string, std::string, CourtSite>> pages = {
      {"probe-moscow", "/moscow", CourtSite::MosGorsud},
      {"probe-kad", "/kad", CourtSite::KadArbitr},
      {"probe-kad-empty", "/kad-empty", CourtSite::KadArbitr},
      {"probe-magistrate", "/magistrate", CourtSite::Magistrate},
  };
  for (const auto& [label, path, kind] : pages) {
    open(app, label, server.origin() + path);
    run_script(app, label, kind);
  }

  Json moscow = only_report(app, "probe-moscow");
  ASSERT_TRUE(moscow.is_object());
  EXPECT_EQ(moscow["cmd"], "report_rendered_html");
  EXPECT_EQ(moscow["id"], "probe-moscow");
  EXPECT_NE(moscow["html"].get<std::string>().find("Дело 02-1/2026"), std::string::npos);
  EXPECT_GE(moscow["after"].get<int>(), 1400);  // the card at 1 s, then half a second

  Json kad = only_report(app, "probe-kad");
  ASSERT_TRUE(kad.is_object());
  const std::string kad_html = kad["html"];
  EXPECT_NE(kad_html.find("data-acts=\"loaded\""), std::string::npos) << kad_html;
  EXPECT_EQ(kad_html.find("<div class=\"js-case-info-loader-spinner\""), std::string::npos);
  EXPECT_NE(kad_html.find("data-open=\"1\">A"), std::string::npos);
  EXPECT_NE(kad_html.find("data-open=\"1\">B"), std::string::npos);

  Json magistrate = only_report(app, "probe-magistrate");
  ASSERT_TRUE(magistrate.is_object());
  EXPECT_GE(magistrate["after"].get<int>(), 800);

  // Without the case the card file's page is still reported, after about ten seconds.
  Json empty = only_report(app, "probe-kad-empty");
  ASSERT_TRUE(empty.is_object());
  EXPECT_GE(empty["after"].get<int>(), 9500);
  EXPECT_LT(empty["after"].get<int>(), 14000);
  EXPECT_NE(empty["html"].get<std::string>().find("Доступ ограничен"), std::string::npos);
}

}  // namespace
