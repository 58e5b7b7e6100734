// Work that may block for long (ffmpeg, a slow disk) moved to the runtime's blocking pool
// and waited for; a task that throws answers its text, as a framework error does.
#pragma once

#include <exception>
#include <expected>
#include <string>
#include <type_traits>

#include "framework/app.hpp"

namespace dumvel::handlers {

template <class F>
auto on_blocking_pool(framework::App& app, F f) -> std::invoke_result_t<F> {
  using R = std::invoke_result_t<F>;
  try {
    return app.runtime().run_blocking(std::move(f)).get();
  } catch (const std::exception& e) {
    return R(std::unexpect, std::string(e.what()));
  }
}

}  // namespace dumvel::handlers
