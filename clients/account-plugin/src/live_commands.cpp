// The live channel bridge: one channel per application, kept in the LiveSlot, each of
// its reports sent to every window as "vendrix://live".
#include "account_plugin/commands.hpp"
#include "account_plugin/plugin.hpp"

namespace account_plugin {
namespace {

using vendrix_client::Live;
using vendrix_client::LiveEvent;
namespace live = vendrix_client::live;

// {"type":"connected"}, {"type":"event","event":…}, {"type":"disconnected","reason":…}, {"type":"ended"}
Json payload(const LiveEvent& event) {
  return std::visit(
      [](const auto& e) -> Json {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, live::Connected>) return Json{{"type", "connected"}};
        if constexpr (std::is_same_v<E, live::Event>) return Json{{"type", "event"}, {"event", e.value}};
        if constexpr (std::is_same_v<E, live::Disconnected>) return Json{{"type", "disconnected"}, {"reason", e.reason}};
        if constexpr (std::is_same_v<E, live::Ended>) return Json{{"type", "ended"}};
      },
      event);
}

std::optional<Live> take(LiveSlot& slot) {
  std::lock_guard lock(slot.mutex);
  return std::exchange(slot.live, std::nullopt);
}

// The old channel is stopped (and its thread gone) before the new one starts; the slot's
// lock is not held while either happens.
void live_start(App& app, const Client& client, LiveSlot& slot, const std::string& device, const std::string& name) {
  take(slot).reset();
  App* a = &app;  // the slot is the app's state, so its channel ends before the app does
  Live fresh = client.listen(device, name, [a](LiveEvent event) { a->emit("vendrix://live", payload(event)); });
  std::lock_guard lock(slot.mutex);
  slot.live.reset();  // a channel a concurrent start put here meanwhile
  slot.live = std::move(fresh);
}

void live_stop(LiveSlot& slot) { take(slot).reset(); }

}  // namespace

void add_live_commands(Table& t) {
  t.add(command("live_start", Grant::none, live_start, app(), client(), state<LiveSlot>("slot"), arg<std::string>("device"),
                arg<std::string>("name")));
  t.add(command("live_stop", Grant::none, live_stop, state<LiveSlot>("slot")));
}

}  // namespace account_plugin
