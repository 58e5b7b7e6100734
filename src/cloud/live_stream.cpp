// One connection of the application's live channel. The socket itself is the service
// client's (vendrix_client/live_socket.hpp): one WebSocket layer and one set of trusted
// roots for the program.
#include <algorithm>

#include "cloud/live.hpp"
#include "cloud/live_address.hpp"
#include "cloud/live_event.hpp"
#include "cloud/live_keys.hpp"
#include "vendrix_client/live_socket.hpp"

namespace dumvel::cloud::live {
namespace {

using Steady = std::chrono::steady_clock;
using Socket = vendrix_client::live::Connection;

// How long an open connection may go without looking at the application's end.
constexpr std::chrono::milliseconds kSlice{200};

// A key change starts its sync (or marks the one running) and reading goes on at once;
// anything else is translated and emitted before the next frame is read, so nothing of it
// waits in a queue.
void handle_frame(const Handle& app, const std::string& text) {
  auto event = read_event(text);
  if (!event) return;
  if (auto org = keys_changed(*event)) {
    sync_keys_coalesced(app, *org);
    return;
  }
  if (auto payload = translate(std::move(*event))) app.emit(payload->to_json());
}

std::expected<void, std::string> read_until_over(const Handle& app, Socket& socket, std::uint64_t own) {
  const Channel& channel = *app.channel;
  const auto interval = channel.clock().real(Clock::Span::tick, kTick);
  // The first tick comes at once and is taken here: the first check is one interval on.
  auto tick = Steady::now() + interval;
  for (;;) {
    if (channel.closed()) return {};
    const auto now = Steady::now();
    if (now >= tick) {
      if (!channel.current(own)) return {};
      while (tick <= now) tick += interval;
      continue;
    }
    const auto slice = std::chrono::ceil<std::chrono::milliseconds>(std::min<Steady::duration>(tick - now, kSlice));
    auto received = socket.receive(slice);
    if (auto* text = std::get_if<Socket::Text>(&received)) {
      handle_frame(app, text->text);
    } else if (std::holds_alternative<Socket::Closed>(received)) {
      return {};
    } else if (auto* failed = std::get_if<Socket::Failed>(&received)) {
      return std::unexpected(failed->description);
    }
    // Binary, ping and pong frames are nothing to us; the socket answers pings itself.
  }
}

// The resolver takes an IPv6 literal without its brackets.
std::string bare_host(const std::string& host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

}  // namespace

std::expected<void, std::string> connect_and_stream(const Handle& app, const std::string& server,
                                                    const std::string& token, std::uint64_t own) {
  auto url = ws_url(server);
  if (!url) return std::unexpected(url.error());
  if (!vendrix_client::live::usable_header_value(token))
    return std::unexpected(std::string("недопустимое значение заголовка Authorization"));
  vendrix_client::live::Upgrade upgrade;
  upgrade.tls = url->tls;
  upgrade.host = bare_host(url->host);
  upgrade.port = url->port;
  upgrade.host_header = url->authority;
  upgrade.target = url->path;
  // Our one header: no client name, no query, no subprotocol.
  upgrade.headers = {{"Authorization", "Bearer " + token}};
  upgrade.extra_ca_file = app.client->settings().extra_ca_file;
  // The application's end does not wait for a connect that is never answered.
  upgrade.cancelled = [channel = app.channel] { return channel->closed(); };
  auto socket = vendrix_client::live::open_socket(upgrade, app.channel->clock().real(Clock::Span::opening, kOpening));
  if (!socket) {
    if (app.channel->closed()) return {};  // given up for the application's end: nothing to say
    return std::unexpected(std::move(socket.error().description));
  }
  // Over, whichever way: the socket is dropped without a close frame.
  return read_until_over(app, *socket, own);
}

}  // namespace dumvel::cloud::live
