// The live channel's WebSocket: the only translation unit of the client with Beast in it.
// Every operation runs an io_context of the connection's own in slices, so the channel's
// thread sees its stop flag between them; a time-out on the TCP stream would close it,
// so once open one receive stays pending across slices instead.
#include <utility>  // before Asio: Boost 1.74 needs std::exchange

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <openssl/ssl.h>

#include "vendrix_client/live_socket.hpp"

namespace vendrix_client::live {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// How often an opening looks at its caller's wish to give up.
constexpr std::chrono::milliseconds kCancelPoll{100};

// Runs handlers until `done`, the deadline or `cancelled()`; false unless done.
bool run_until(asio::io_context& ctx, const bool& done, Clock::time_point deadline,
               const std::function<bool()>& cancelled = {}) {
  while (!done) {
    if (cancelled && cancelled()) return false;
    if (ctx.stopped()) ctx.restart();
    const auto until = cancelled ? std::min(deadline, Clock::now() + kCancelPoll) : deadline;
    if (ctx.run_one_until(until) == 0 && !done && Clock::now() >= deadline) return false;
  }
  return true;
}

}  // namespace

struct Connection::Impl {
  virtual ~Impl() = default;
  virtual Received receive(std::chrono::milliseconds limit) = 0;
  virtual bool ping(std::chrono::milliseconds limit) = 0;
  virtual void close(std::chrono::milliseconds limit) = 0;
};

namespace {

template <class Next>
struct Socket final : Connection::Impl {
  // Declared first, destroyed last: the stream's socket belongs to this context.
  std::unique_ptr<asio::io_context> ctx;
  std::optional<ssl::context> tls;
  std::optional<websocket::stream<Next>> ws;
  beast::flat_buffer buffer;
  bool reading = false;
  bool read_done = false;
  beast::error_code read_ec;

  auto& tcp_layer() { return beast::get_lowest_layer(*ws); }

  Connection::Received receive(std::chrono::milliseconds limit) override {
    if (!reading) {
      reading = true;
      read_done = false;
      ws->async_read(buffer, [this](beast::error_code ec, std::size_t) {
        read_ec = ec;
        read_done = true;
      });
    }
    if (!run_until(*ctx, read_done, Clock::now() + limit)) return Connection::Timeout{};
    reading = false;
    if (read_ec == websocket::error::closed) return Connection::Closed{};
    if (read_ec) return Connection::Failed{read_ec.message()};
    std::string data = beast::buffers_to_string(buffer.data());
    buffer.consume(buffer.size());
    if (ws->got_text()) return Connection::Text{std::move(data)};
    return Connection::Other{};
  }

  // Runs handlers until `done` or `limit`. An operation given up is aborted with the
  // connection and its handler run before this returns: it writes into its caller's frame.
  bool run_or_abort(const bool& done, std::chrono::milliseconds limit) {
    if (run_until(*ctx, done, Clock::now() + limit)) return true;
    beast::error_code ignored;
    tcp_layer().socket().close(ignored);
    while (!done) {
      if (ctx->stopped()) ctx->restart();
      ctx->run_one();
    }
    return false;
  }

  // A ping without its answer in time leaves the connection closed: it is broken.
  bool ping(std::chrono::milliseconds limit) override {
    bool done = false;
    beast::error_code result;
    ws->async_ping({}, [&](beast::error_code ec) {
      result = ec;
      done = true;
    });
    return run_or_abort(done, limit) && !result;
  }

  void close(std::chrono::milliseconds limit) override {
    if (ws->is_open()) {
      bool done = false;
      // An empty close_reason sends a close frame without payload.
      ws->async_close(websocket::close_reason{}, [&](beast::error_code) { done = true; });
      run_or_abort(done, limit);
    }
    drop();
  }

  void drop() {
    beast::error_code ignored;
    tcp_layer().socket().shutdown(tcp::socket::shutdown_both, ignored);
    tcp_layer().socket().close(ignored);
    // Let the aborted operations finish while the members their handlers touch still exist.
    ctx->restart();
    ctx->poll();
  }

  ~Socket() override {
    if (ws) drop();
  }
};

using Plain = Socket<beast::tcp_stream>;
using Secure = Socket<beast::ssl_stream<beast::tcp_stream>>;

bool is_ip_literal(const std::string& host) {
  beast::error_code ec;
  asio::ip::make_address(host, ec);
  return !ec;
}

// Runs one step of the opening; the failure's description, or nothing. A step given up
// (its deadline, or the caller) is aborted and its handler run before this returns: the
// operation writes into variables of its caller's frame.
template <class Start, class Abort>
std::optional<std::string> step(asio::io_context& ctx, Clock::time_point deadline, const Upgrade& up, Start start,
                                Abort abort) {
  bool done = false;
  beast::error_code result;
  start([&](beast::error_code ec) {
    result = ec;
    done = true;
  });
  if (run_until(ctx, done, deadline, up.cancelled)) {
    if (result) return result.message();
    return std::nullopt;
  }
  abort();
  while (!done) {
    if (ctx.stopped()) ctx.restart();
    ctx.run_one();
  }
  return std::string(up.cancelled && up.cancelled() ? "прервано" : "время ожидания истекло");
}

template <class S>
std::expected<Connection, Refusal> finish(std::unique_ptr<S> socket, const Upgrade& up, const tcp::resolver::results_type& addresses,
                                          Clock::time_point deadline) {
  auto& ctx = *socket->ctx;
  auto& ws = *socket->ws;
  auto& tcp_layer = socket->tcp_layer();
  tcp_layer.expires_at(deadline);  // one deadline for TCP, TLS and the upgrade together
  const auto abort = [&] {
    beast::error_code ignored;
    tcp_layer.cancel();
    tcp_layer.socket().close(ignored);
  };
  if (auto failed = step(ctx, deadline, up, [&](auto done) {
        tcp_layer.async_connect(addresses, [done](beast::error_code ec, const tcp::endpoint&) { done(ec); });
      }, abort))
    return std::unexpected(Refusal{false, *failed});
  if constexpr (std::is_same_v<S, Secure>) {
    if (auto failed = step(ctx, deadline, up, [&](auto done) {
          ws.next_layer().async_handshake(ssl::stream_base::client, [done](beast::error_code ec) { done(ec); });
        }, abort))
      return std::unexpected(Refusal{false, *failed});
  }
  ws.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
  ws.set_option(websocket::stream_base::decorator([headers = up.headers](websocket::request_type& request) {
    for (const auto& [name, value] : headers) request.set(name, value);
  }));
  websocket::response_type response;
  if (auto failed = step(ctx, deadline, up, [&](auto done) {
        ws.async_handshake(response, up.host_header, up.target, [done](beast::error_code ec) { done(ec); });
      }, abort)) {
    if (response.result_int() == 401) return std::unexpected(Refusal{true, *failed});
    return std::unexpected(Refusal{false, *failed});
  }
  tcp_layer.expires_never();
  return Connection(std::move(socket));
}

// The host's addresses, every one of them to be tried in turn.
std::expected<tcp::resolver::results_type, Refusal> resolve(asio::io_context& ctx, const Upgrade& up,
                                                            Clock::time_point deadline) {
  tcp::resolver resolver(ctx);
  tcp::resolver::results_type addresses;
  if (auto failed = step(ctx, deadline, up, [&](auto done) {
        resolver.async_resolve(up.host, up.port, [&, done](beast::error_code ec, tcp::resolver::results_type found) {
          addresses = std::move(found);
          done(ec);
        });
      }, [&] { resolver.cancel(); }))
    return std::unexpected(Refusal{false, *failed});
  if (addresses.empty()) return std::unexpected(Refusal{false, "адрес не найден"});
  return addresses;
}

}  // namespace

Connection::Connection(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

Connection::Received Connection::receive(std::chrono::milliseconds limit) { return impl_->receive(limit); }
bool Connection::ping(std::chrono::milliseconds limit) { return impl_->ping(limit); }
void Connection::close(std::chrono::milliseconds limit) { impl_->close(limit); }

std::expected<Connection, Refusal> open_socket(const Upgrade& up, std::chrono::milliseconds limit) {
  const auto deadline = Clock::now() + limit;
  auto ctx = std::make_unique<asio::io_context>();
  auto addresses = resolve(*ctx, up, deadline);
  if (!addresses) return std::unexpected(std::move(addresses.error()));

  if (!up.tls) {
    auto socket = std::make_unique<Plain>();
    socket->ctx = std::move(ctx);
    socket->ws.emplace(*socket->ctx);
    return finish(std::move(socket), up, *addresses, deadline);
  }
  auto socket = std::make_unique<Secure>();
  socket->ctx = std::move(ctx);
  auto& tls = socket->tls.emplace(ssl::context::tls_client);
  SSL_CTX_set_min_proto_version(tls.native_handle(), TLS1_2_VERSION);
  beast::error_code ec;
  tls.set_default_verify_paths(ec);
  if (!up.extra_ca_file.empty()) tls.load_verify_file(up.extra_ca_file, ec);
  if (ec) return std::unexpected(Refusal{false, ec.message()});
  tls.set_verify_mode(ssl::verify_peer);
  socket->ws.emplace(*socket->ctx, tls);
  auto& stream = socket->ws->next_layer();
  stream.set_verify_callback(ssl::host_name_verification(up.host));
  // SNI names a host, never an address.
  if (!is_ip_literal(up.host) && SSL_set_tlsext_host_name(stream.native_handle(), up.host.c_str()) != 1)
    return std::unexpected(Refusal{false, "SNI"});
  return finish(std::move(socket), up, *addresses, deadline);
}

}  // namespace vendrix_client::live
