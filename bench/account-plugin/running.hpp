// The account plugin alone in a headless application whose loop runs on a thread of its
// own; calls go in as the front end's invocations.
#pragma once

#include <future>
#include <memory>
#include <string>
#include <thread>

#include "account_plugin/plugin.hpp"
#include "framework/headless.hpp"

namespace bench_support {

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

  Json call(const std::string& command, const Json& args = Json::object()) {
    auto answer = std::make_shared<std::promise<Json>>();
    auto done = answer->get_future();
    framework::Reply reply([answer](bool, Json value) { answer->set_value(std::move(value)); });
    app_->post([app = app_, command, args, reply] {
      app->invoke(framework::Invocation{command, args, framework::Caller{"main", true}, reply});
    });
    return done.get();
  }
  vendrix_client::Client& client() { return app_->state<vendrix_client::Client>(); }

 private:
  framework::Builder builder_;
  std::thread loop_;
  framework::App* app_ = nullptr;
};

}  // namespace bench_support
