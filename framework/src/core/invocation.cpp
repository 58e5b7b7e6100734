#include "framework/invocation.hpp"

namespace framework {

Reply::Reply(Sink sink) : state_(std::make_shared<State>()) { state_->sink = std::move(sink); }

void Reply::send(bool ok, Json value) const {
  if (state_->done.exchange(true)) return;
  if (state_->sink) state_->sink(ok, std::move(value));
}

}  // namespace framework
