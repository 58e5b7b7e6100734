// The application's own live channel, as far as start-up and the session commands drive
// it: a generation counter. A loop started at generation g runs while the counter still
// reads g; every start or stop supersedes the loops before it.
#pragma once

#include <atomic>
#include <cstddef>
#include <memory>

#include "framework/app.hpp"

namespace dumvel::cloud {

struct LiveState {
  std::shared_ptr<std::atomic<std::size_t>> generation = std::make_shared<std::atomic<std::size_t>>(0);
};

namespace live {

// A new generation; the loop of that generation joins here with the channel's connection
// code, and until then nothing runs.
void start(framework::App& app);
// A new generation and no loop: a running one ends at its next check.
void stop(framework::App& app);

}  // namespace live
}  // namespace dumvel::cloud
