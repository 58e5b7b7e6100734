// The asynchronous runtime: worker threads for tasks, a separate pool for blocking work.
#pragma once

#include <cstddef>
#include <functional>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <type_traits>

namespace framework {

class Runtime {
 public:
  Runtime(std::size_t workers, std::size_t blocking);
  ~Runtime();  // waits for every task that was started
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  void spawn(std::function<void()> task);
  void spawn_blocking(std::function<void()> task);

  // Runs `f` on the blocking pool; the future is the one-shot channel of its result.
  template <class F>
  auto run_blocking(F f) -> std::future<std::invoke_result_t<F>> {
    using R = std::invoke_result_t<F>;
    auto task = std::make_shared<std::packaged_task<R()>>(std::move(f));
    auto future = task->get_future();
    spawn_blocking([task] { (*task)(); });
    return future;
  }

 private:
  struct Pools;
  std::unique_ptr<Pools> pools_;
};

// A long-lived thread with a name visible to debuggers and `top -H`.
std::jthread spawn_named_thread(std::string name, std::function<void(std::stop_token)> body);
// Names the calling thread and gives it its own signal stack (see signal_stack.hpp): every
// thread the program starts calls this first.
void set_current_thread_name(const std::string& name);

}  // namespace framework
