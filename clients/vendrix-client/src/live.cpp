// The live channel's loop: attempts, notifications, pings and the waits between attempts.
#include "vendrix_client/live.hpp"

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <optional>
#include <system_error>

#include "framework/runtime.hpp"
#include "vendrix_client/client.hpp"
#include "vendrix_client/live_socket.hpp"

namespace vendrix_client::live {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kServerClosed = "сервер закрыл соединение";
constexpr std::string_view kBroken = "соединение оборвалось";

// The scheme, host and port of the server address, read by the rule every request
// follows; its path is not used.
std::expected<Upgrade, Error> address_of(std::string_view server) {
  auto origin = client::origin_of(server);
  if (!origin) {
    if (origin.error().why == client::Refusal::in_clear) return std::unexpected(client::plain_http_allowed(server).error());
    return std::unexpected(Error::invalid("Адрес сервера: " + std::string(server)));
  }
  Upgrade up;
  up.tls = origin->tls;
  up.port = origin->port.empty() ? (up.tls ? "443" : "80") : origin->port;
  up.host_header = origin->port.empty() ? origin->host : origin->host + ":" + origin->port;
  // The resolver wants an IPv6 literal bare; the Host header keeps the brackets.
  std::string host = origin->dialled();
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  up.host = std::move(host);
  return up;
}

struct Attempt {
  std::expected<Connection, Error> connection;
  std::string token;      // the bearer this attempt used
  bool refused = false;   // the upgrade was answered 401
};

// `stop`, when given, gives the opening up as soon as it is set: a service that never
// answers the upgrade must not hold a stop for the whole connect bound.
Attempt attempt(const client::Client& client, std::string_view device, std::string_view name, const Timing& timing,
                const std::optional<std::string>& stale, const std::atomic<bool>* stop) {
  auto access = client.access(stale);
  if (!access) return {std::unexpected(std::move(access.error())), {}};
  auto up = address_of(access->server);
  if (!up) return {std::unexpected(std::move(up.error())), access->token};

  const auto& program = client.program();
  up->target = "/v1/live?program=" + encode(program.id) + "&device=" + encode(device) + "&name=" + encode(name);
  if (!usable_header_value(access->token))
    return {std::unexpected(Error::offline("unusable header value")), access->token};
  up->headers.emplace_back("Authorization", "Bearer " + access->token);
  const std::string client_id = program.id + "/" + program.version;
  if (usable_header_value(client_id)) up->headers.emplace_back("X-Vendrix-Client", client_id);
  up->extra_ca_file = client.settings().extra_ca_file;
  if (stop) up->cancelled = [stop] { return stop->load(); };

  auto opened = open_socket(*up, timing.connect);
  if (opened) return {std::move(*opened), access->token};
  if (opened.error().unauthorised) return {std::unexpected(Error::session_expired()), access->token, true};
  return {std::unexpected(Error::offline(opened.error().description)), access->token};
}

// Why an open connection ended, or nothing when the stop flag ended it.
struct Served {
  std::optional<std::string> reason;
};

Served serve(Connection& connection, const std::atomic<bool>& stop, const Callback& callback, const Timing& timing) {
  auto last_ping = Clock::now();
  std::string reason;
  for (;;) {
    if (stop.load()) {
      connection.close(timing.read);
      return {};
    }
    auto received = connection.receive(timing.read);
    if (auto* text = std::get_if<Connection::Text>(&received)) {
      if (auto event = read_frame(text->text)) callback(std::move(*event));
    } else if (std::holds_alternative<Connection::Closed>(received)) {
      reason = kServerClosed;
      break;
    } else if (std::holds_alternative<Connection::Timeout>(received)) {
      if (Clock::now() - last_ping >= timing.ping) {
        last_ping = Clock::now();
        if (!connection.ping(timing.read)) {
          reason = kBroken;
          break;
        }
      }
    } else if (auto* failed = std::get_if<Connection::Failed>(&received)) {
      reason = std::string(kBroken) + ": " + failed->description;
      break;
    }
  }
  connection.close(timing.read);
  if (stop.load()) return {};
  return {std::move(reason)};
}

// Sleeps `wait` in steps of `poll`; false when the flag was set.
bool wait_for(std::chrono::milliseconds wait, const std::atomic<bool>& stop, const Timing& timing) {
  const auto deadline = Clock::now() + wait;
  while (!stop.load()) {
    const auto now = Clock::now();
    if (now >= deadline) return true;
    std::this_thread::sleep_for(std::min<Clock::duration>(timing.poll, deadline - now));
  }
  return false;
}

}  // namespace

bool usable_header_value(std::string_view value) {
  for (char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return false;
  }
  return true;
}

std::optional<Event> read_frame(std::string_view text) {
  auto value = json::parse(text);
  if (!value) return std::nullopt;
  return Event{json::last_wins(std::move(*value))};
}

std::string encode(std::string_view text) { return client::segment(text); }

std::expected<Connection, Error> connect(const client::Client& client, std::string_view device, std::string_view name,
                                         const Timing& timing) {
  return std::move(attempt(client, device, name, timing, std::nullopt, nullptr).connection);
}

void run(const client::Client& client, const std::string& device, const std::string& name,
         const std::atomic<bool>& stop, const Callback& callback, const Timing& timing) {
  if (stop.load()) return;
  auto wait = timing.first_wait;
  std::optional<std::string> stale;  // set for the one attempt after a refused upgrade
  for (;;) {
    Attempt a = attempt(client, device, name, timing, stale, &stop);
    const bool retry_refused = a.refused && !stale;
    stale.reset();
    if (!a.connection) {
      if (stop.load()) return;  // given up for the stop, or failed meanwhile: nothing more is said
      const std::string& code = a.connection.error().code;
      // A revoked token gets one refresh and one new attempt at once; a second refusal,
      // or a refused refresh, ends the channel.
      if (retry_refused) {
        stale = a.token;
        continue;
      }
      if (code == "not_signed_in" || code == "session_expired") {
        callback(Ended{});
        return;
      }
      callback(Disconnected{a.connection.error().message});
    } else {
      callback(Connected{});
      const auto opened = Clock::now();
      Served served = serve(*a.connection, stop, callback, timing);
      if (!served.reason) return;
      // A server that accepts and drops at once keeps the growing waits.
      if (Clock::now() - opened >= timing.settled) wait = timing.first_wait;
      callback(Disconnected{std::move(*served.reason)});
    }
    if (!wait_for(wait, stop, timing)) return;
    wait = std::min(wait * 2, timing.longest_wait);
    if (stop.load()) return;
  }
}

// ---- the handle -----------------------------------------------------------------------

Live& Live::operator=(Live&& other) noexcept {
  if (this != &other) {
    stop();
    stop_ = std::move(other.stop_);
    thread_ = std::move(other.thread_);
  }
  return *this;
}

void Live::stop() {
  if (stop_) stop_->exchange(true);
  if (thread_.joinable()) thread_.join();
}

}  // namespace vendrix_client::live

namespace vendrix_client::client {

Live Client::listen(std::string device, std::string name, live::Callback callback, live::Timing timing) const {
  auto stop = std::make_shared<std::atomic<bool>>(false);
  try {
    std::thread thread([clone = *this, device = std::move(device), name = std::move(name), stop,
                        callback = std::move(callback), timing] {
      // Named as every thread of the program, which also gives it its own signal stack.
      framework::set_current_thread_name("vendrix-live");
      // A throwing callback is a programming error; it ends this channel, not the process.
      try {
        live::run(clone, device, name, *stop, callback, timing);
      } catch (const std::exception& e) {
        std::fprintf(stderr, "vendrix-live: %s\n", e.what());
      } catch (...) {
        std::fprintf(stderr, "vendrix-live: unknown exception\n");
      }
    });
    return Live(std::move(stop), std::move(thread));
  } catch (const std::system_error& e) {
    std::fprintf(stderr, "поток живого канала: %s\n", e.what());
    std::abort();
  }
}

}  // namespace vendrix_client::client
