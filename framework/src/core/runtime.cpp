#include <utility>  // Boost 1.74's Asio needs std::exchange declared first

#include "framework/runtime.hpp"

#include "framework/failure.hpp"
#include "framework/signal_stack.hpp"

#include <pthread.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <cstdio>
#include <exception>
#include <vector>

namespace framework {

namespace asio = boost::asio;

void set_current_thread_name(const std::string& name) {
  // The kernel keeps 15 bytes of a thread name.
  pthread_setname_np(pthread_self(), name.substr(0, 15).c_str());
  ensure_signal_stack();
}

std::jthread spawn_named_thread(std::string name, std::function<void(std::stop_token)> body) {
  return std::jthread([name = std::move(name), body = std::move(body)](std::stop_token stop) {
    set_current_thread_name(name);
    body(stop);
  });
}

namespace {

// One io_context served by named threads; tasks run in any of them.
class Pool {
 public:
  Pool(const std::string& name, std::size_t threads) : guard_(asio::make_work_guard(context_)) {
    for (std::size_t i = 0; i < threads; ++i) {
      threads_.emplace_back([this, label = name + "-" + std::to_string(i)] {
        set_current_thread_name(label);
        context_.run();
      });
    }
  }
  ~Pool() {
    guard_.reset();
    for (auto& t : threads_) t.join();
  }
  void post(std::function<void()> task) {
    asio::post(context_, [task = std::move(task)] {
      try {
        task();
      } catch (const std::exception& e) {
        // A task's programming error must not take the pool down with it.
        report_failure("task", e);
      }
    });
  }

 private:
  asio::io_context context_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  std::vector<std::thread> threads_;
};

}  // namespace

struct Runtime::Pools {
  Pool workers;
  Pool blocking;
  Pools(std::size_t w, std::size_t b) : workers("runtime", w), blocking("blocking", b) {}
};

Runtime::Runtime(std::size_t workers, std::size_t blocking)
    : pools_(std::make_unique<Pools>(workers, blocking)) {}

Runtime::~Runtime() = default;

void Runtime::spawn(std::function<void()> task) { pools_->workers.post(std::move(task)); }

void Runtime::spawn_blocking(std::function<void()> task) { pools_->blocking.post(std::move(task)); }

}  // namespace framework
