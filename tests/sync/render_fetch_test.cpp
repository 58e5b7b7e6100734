// The render protocol on the headless backend: request ids, the pending map, the window's
// settings, the page-load hook, and every way a render ends.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <thread>

#include "framework/headless.hpp"
#include "sync/render_fetch.hpp"

namespace dumvel::sync::render_fetch {
namespace {

using namespace std::chrono_literals;
using Result = std::expected<std::string, std::string>;

class HeadlessRender : public ::testing::Test {
 protected:
  void SetUp() override {
    auto backend = std::make_unique<framework::HeadlessBackend>();
    backend_ = backend.get();
    framework::Context context;
    context.identifier = "test.render";
    context.main_window = {.label = "main", .url = "index.html"};
    std::promise<framework::App*> made;
    auto app = made.get_future();
    loop_ = std::thread([this, context, backend = std::move(backend), made = std::move(made)]() mutable {
      framework::Builder builder;
      builder.manage(pending_);
      builder.run(context, std::move(backend), [&](framework::App& a) { made.set_value(&a); });
    });
    app_ = app.get();
    on_loop([] {});  // the loop runs
  }

  void TearDown() override {
    app_->exit(0);
    loop_.join();
  }

  // Runs `task` on the loop thread and waits for it.
  void on_loop(std::function<void()> task) {
    std::promise<void> done;
    app_->post([&] {
      task();
      done.set_value();
    });
    done.get_future().wait();
  }

  bool has_window(const std::string& label) {
    auto labels = backend_->window_labels();
    return std::find(labels.begin(), labels.end(), label) != labels.end();
  }

  bool wait_window(const std::string& label, bool gone = false) {
    for (int i = 0; i < 500; ++i) {
      if (has_window(label) != gone) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }

  std::future<Result> start(const std::string& url, std::chrono::milliseconds timeout, bool accept = false,
                            const std::string& script = "report('__REQUEST_ID__')") {
    return std::async(std::launch::async, [=, this] {
      return render_and_extract(*app_, url, script, timeout, /*visible=*/accept, accept);
    });
  }

  framework::WindowConfig config(const std::string& label) {
    framework::WindowConfig c;
    on_loop([&] { c = backend_->window_config(label).value_or(framework::WindowConfig{}); });
    return c;
  }

  std::shared_ptr<PendingRenders> pending_ = std::make_shared<PendingRenders>();
  framework::HeadlessBackend* backend_ = nullptr;
  framework::App* app_ = nullptr;
  std::thread loop_;
};

TEST_F(HeadlessRender, TheFirstReportDeliversThePageAndTheWindowIsClosed) {
  RENDER_COUNTER = 0;
  auto run = start(" https://Sud1.MSUDRF.ru/card?id=5 ", 10s, true, "go('__REQUEST_ID__', '__REQUEST_ID__')");
  ASSERT_TRUE(wait_window("render-0"));

  auto c = config("render-0");
  EXPECT_EQ(c.url, "https://Sud1.MSUDRF.ru/card?id=5");  // trimmed; WebKit folds the case
  EXPECT_TRUE(c.visible);
  EXPECT_TRUE(c.data_directory.ends_with("/test.render/render-webview-relaxed")) << c.data_directory;
  EXPECT_TRUE(c.title.empty());
  // Certificate exceptions only for the magistrates' hosts, never for another kind or a look-alike.
  ASSERT_TRUE(c.accept_certificate_errors_for);
  EXPECT_TRUE(c.accept_certificate_errors_for("sud1.msudrf.ru"));
  EXPECT_TRUE(c.accept_certificate_errors_for("msudrf.ru"));
  EXPECT_FALSE(c.accept_certificate_errors_for("mos-gorsud.ru"));
  EXPECT_FALSE(c.accept_certificate_errors_for("evilmsudrf.ru"));

  // Every finished load gets the script again, with the request id in place.
  on_loop([&] {
    backend_->finish_load("render-0", "https://sud1.msudrf.ru/check");
    backend_->finish_load("render-0", "https://sud1.msudrf.ru/card?id=5");
  });
  EXPECT_EQ(backend_->evaluated_scripts("render-0"),
            (std::vector<std::string>{"go('render-0', 'render-0')", "go('render-0', 'render-0')"}));

  // A page beyond the size of a card file is not taken; the render keeps waiting.
  report_rendered_html(*pending_, "render-0", std::string(kMaxReportedHtml + 1, 'x'));
  EXPECT_EQ(run.wait_for(100ms), std::future_status::timeout);
  report_rendered_html(*pending_, "render-0", "<html>карточка</html>");
  report_rendered_html(*pending_, "render-0", "<html>later</html>");  // dropped
  report_rendered_html(*pending_, "render-41", "<html>never issued</html>");
  EXPECT_EQ(run.get(), Result("<html>карточка</html>"));
  EXPECT_TRUE(wait_window("render-0", true));
  EXPECT_FALSE(pending_->take("render-0").has_value());
}

TEST_F(HeadlessRender, EveryOtherEndHasItsDetailAndTakesTheNextId) {
  RENDER_COUNTER = 0;
  // An address that does not parse makes no window and takes no id.
  for (const char* bad : {"not a link", "ftp://msudrf.ru/card", "https://user@msudrf.ru/card", ""}) {
    auto r = render_and_extract(*app_, bad, "", 1s, false, false);
    ASSERT_FALSE(r.has_value()) << bad;
    EXPECT_TRUE(r.error().starts_with(kBadAddress)) << r.error();
    EXPECT_GT(r.error().size(), std::string_view(kBadAddress).size()) << bad;
  }
  EXPECT_EQ(RENDER_COUNTER.load(), 0u);

  // No report in time.
  const auto start_time = std::chrono::steady_clock::now();
  auto timed = start("https://kad.arbitr.ru/Card/1", 300ms).get();
  EXPECT_EQ(timed, Result(std::unexpected(std::string(kTimedOut))));
  EXPECT_GE(std::chrono::steady_clock::now() - start_time, 300ms);
  EXPECT_TRUE(wait_window("render-0", true));
  EXPECT_FALSE(pending_->take("render-0").has_value());

  // The user closes the window: the wait ends at once, not after its limit.
  auto closed = start("https://mos-gorsud.ru/mgs/cases/1", 60s);
  ASSERT_TRUE(wait_window("render-1"));
  auto c = config("render-1");
  EXPECT_FALSE(c.visible);
  EXPECT_FALSE(c.accept_certificate_errors_for);
  EXPECT_TRUE(c.data_directory.ends_with("/test.render/render-webview")) << c.data_directory;
  on_loop([&] { backend_->request_close("render-1"); });
  ASSERT_EQ(closed.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(closed.get(), Result(std::unexpected(std::string(kWindowClosed))));

  // A window that cannot be made gives the framework's reason and leaves nothing pending.
  on_loop([&] { ASSERT_TRUE(app_->create_window({.label = "render-2", .url = "https://msudrf.ru/"})); });
  auto refused = start("https://msudrf.ru/card", 5s).get();
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error(), std::string(kNoWindow) + "a window labelled render-2 already exists");
  EXPECT_FALSE(pending_->take("render-2").has_value());
  EXPECT_EQ(RENDER_COUNTER.load(), 3u);
}

TEST(PendingRendersMap, InsertReplacesAndTakeOwnsTheSender) {
  PendingRenders pending;
  PendingRenders::Sender first;
  auto first_page = first.get_future();
  pending.insert("render-1", std::move(first));
  PendingRenders::Sender second;
  auto second_page = second.get_future();
  pending.insert("render-1", std::move(second));
  // The replaced sender is dropped: its waiting side learns that the channel closed.
  EXPECT_THROW(first_page.get(), std::future_error);

  auto taken = pending.take("render-1");
  ASSERT_TRUE(taken.has_value());
  EXPECT_FALSE(pending.take("render-1").has_value());
  taken->set_value("page");
  EXPECT_EQ(second_page.get(), "page");
}

TEST(PendingRendersMap, OnlyHttpsPagesOfTheRequestsOwnKindMayReport) {
  PendingRenders pending;
  pending.insert("render-3", PendingRenders::Sender{}, CourtSite::Magistrate);
  struct Case {
    const char* window;
    const char* url;
    bool allowed;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"render-3", "https://sud5.msudrf.ru/modules.php?name=sud_delo", true},
           {"render-3", "https://msudrf.ru/", true},
           {"render-3", "http://sud5.msudrf.ru/card", false},       // not https
           {"render-3", "https://mos-gorsud.ru/mgs/cases/1", false},  // another kind than the request's
           {"render-3", "https://sud5.msudrf.ru.example.org/", false},
           {"render-3", "", false},
           // No request waits for these windows: any https page of a rendering kind may report
           // (and the report is dropped).
           {"render-9", "https://mos-gorsud.ru/mgs/cases/1", true},
           {"render-9", "https://kad.arbitr.ru/Card/1", true},
           {"render-9", "https://www.kad.arbitr.ru/Card/1", false},  // the card file is exactly its host
           {"render-9", "https://oblsud.sudrf.ru/card", false},      // federal sites are fetched, not rendered
           {"render-9", "https://example.org/", false},
       })
    EXPECT_EQ(pending.may_report(c.window, c.url), c.allowed) << c.window << " " << c.url;
}

}  // namespace
}  // namespace dumvel::sync::render_fetch
