// plugin:vendrix|status through the framework (the permission check, the task on the
// blocking pool, the JSON answer) beside a direct Client::status of the same client.
#include <benchmark/benchmark.h>

#include <future>
#include <memory>
#include <thread>

#include "account_plugin/plugin.hpp"
#include "framework/headless.hpp"

namespace {

using framework::Json;

// A headless application with the plugin, its loop on a thread of its own.
class Running {
 public:
  Running() {
    framework::Context c;
    c.identifier = "com.morvanek.dumvel";
    c.version = "1.4.3";
    c.main_window = {.label = "main", .url = "index.html", .title = "B"};
    c.capabilities = {{.identifier = "main", .windows = {"main"}, .permissions = account_plugin::all_permissions()}};
    builder_.plugin(account_plugin::Builder("dumvel", "Dumvel")
                        .stores(std::make_shared<vendrix_client::MemoryStore>(), nullptr)
                        .build());
    std::promise<framework::App*> ready;
    auto got = ready.get_future();
    builder_.setup([&ready](framework::App& app) -> std::expected<void, std::string> {
      ready.set_value(&app);
      return {};
    });
    loop_ = std::thread([this, c] { builder_.run(c, std::make_unique<framework::HeadlessBackend>()); });
    app_ = got.get();
  }
  ~Running() {
    app_->post([app = app_] { app->exit(0); });
    loop_.join();
  }

  Json call(const std::string& command) {
    auto answer = std::make_shared<std::promise<Json>>();
    auto done = answer->get_future();
    framework::Reply reply([answer](bool, Json value) { answer->set_value(std::move(value)); });
    app_->post([app = app_, command, reply] {
      app->invoke(framework::Invocation{command, Json::object(), framework::Caller{"main", true}, reply});
    });
    return done.get();
  }
  vendrix_client::Client& client() { return app_->state<vendrix_client::Client>(); }

 private:
  framework::Builder builder_;
  std::thread loop_;
  framework::App* app_ = nullptr;
};

void BM_StatusThroughTheFramework(benchmark::State& state) {
  Running app;
  for (auto _ : state) benchmark::DoNotOptimize(app.call("plugin:vendrix|status"));
}
BENCHMARK(BM_StatusThroughTheFramework)->UseRealTime();

void BM_StatusDirect(benchmark::State& state) {
  Running app;
  auto& client = app.client();
  for (auto _ : state) benchmark::DoNotOptimize(client.status().to_json());
}
BENCHMARK(BM_StatusDirect)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
