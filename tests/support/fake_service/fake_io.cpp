// The fake service's sockets: the only translation unit with Beast in it.
#include <utility>  // before Asio: Boost 1.74 needs std::exchange

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <algorithm>
#include <atomic>
#include <deque>
#include <cstdio>
#include <fstream>
#include <thread>
#include <unistd.h>

#include "support/fake_service/certificates.hpp"
#include "support/fake_service/fake_service.hpp"

namespace test_support {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// The running half of the service: one I/O thread drives all sockets through `ctx`, and worker
// threads compute the answers. Workers never touch a stream; they post their result back to the
// stream's executor, so session state needs no lock.
struct FakeService::Io {
  // Listening on port 0 lets the system choose a free port, which `port()` reads back.
  Io(FakeService& service, const Options& options)
      : service(service), acceptor(ctx, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)) {
    if (options.tls) {
      KeyAndCertificate ca = new_ca("fake service CA");
      KeyAndCertificate leaf = new_leaf(ca, options.leaf_names);
      tls.emplace(ssl::context::tls_server);
      const std::string cert = pem(leaf.cert.get()), key = pem(leaf.key.get());
      tls->use_certificate_chain(asio::buffer(cert));
      tls->use_private_key(asio::buffer(key), ssl::context::pem);
      char name[] = "/tmp/fake-service-ca-XXXXXX";
      // mkstemp creates the file under a unique name. Only the name is needed, so the descriptor
      // is closed and the certificate is written through a stream; the destructor removes the
      // file.
      int fd = ::mkstemp(name);
      if (fd >= 0) ::close(fd);
      ca_path = name;
      std::ofstream(ca_path) << pem(ca.cert.get());
    }
    // Must come before the thread starts: `run()` returns at once when the context has no work.
    accept();
    thread = std::thread([this] { ctx.run(); });
  }

  ~Io() {
    // The I/O thread is stopped and joined first, so nothing can spawn another worker while the
    // workers are joined. Workers still busy may post to `ctx`, which is alive but no longer runs
    // handlers.
    ctx.stop();
    thread.join();
    std::vector<std::thread> left;
    {
      std::lock_guard lock(workers_mutex);
      // Taken out under the lock and joined without it, so joining never blocks a thread that
      // needs the mutex.
      left.swap(workers);
    }
    for (auto& t : left) t.join();
    if (!ca_path.empty()) std::remove(ca_path.c_str());
  }

  void accept();
  // Runs `f` on a thread of its own, joined when the service stops.
  template <class F>
  void spawn(F&& f) {
    std::lock_guard lock(workers_mutex);
    workers.emplace_back(std::forward<F>(f));
  }

  FakeService& service;
  asio::io_context ctx;
  tcp::acceptor acceptor;
  std::optional<ssl::context> tls;
  std::string ca_path;
  std::thread thread;
  std::mutex workers_mutex;
  std::vector<std::thread> workers;
  std::vector<std::shared_ptr<void>> held;  // sessions never answered (I/O thread only)
};

namespace {

// Splits off the query for `path`: "/a?b=1" gives "/a", and a target without "?" is kept whole.
// When a header is repeated, the last value wins.
Request convert(http::request<http::string_body>&& in) {
  Request r;
  r.method = std::string(in.method_string());
  r.target = std::string(in.target());
  r.path = r.target.substr(0, r.target.find('?'));
  for (const auto& field : in) {
    std::string name(field.name_string());
    // `tolower` is undefined for negative values, which a plain char may hold, hence the cast to
    // unsigned char.
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers[name] = std::string(field.value());
  }
  r.body = std::move(in.body());
  return r;
}

// The live WebSocket of one upgraded connection: records pings and the client's close
// frame, and carries out what the test tells the service to do.
template <class Stream>
class LiveSession : public std::enable_shared_from_this<LiveSession<Stream>> {
 public:
  LiveSession(FakeLive& live, std::size_t index, Stream&& stream) : live_(live), index_(index), ws_(std::move(stream)) {}
  // Pending handlers hold the session's shared_ptr, so this runs when the last of them is done,
  // and marks the connection gone even if the handshake failed.
  ~LiveSession() { live_.ended(index_); }

  void start(http::request<http::string_body> request, bool close_at_once) {
    // Turns off Beast's own timeouts and keep-alive pings, so an idle connection stays open until
    // the client or the test ends it.
    ws_.set_option(websocket::stream_base::timeout{websocket::stream_base::none(), websocket::stream_base::none(), false});
    // Captures plain `this`: a shared_ptr stored inside `ws_` would keep the session alive
    // forever. The callback runs during a read, whose handler holds the session.
    ws_.control_callback([this](websocket::frame_type kind, beast::string_view) {
      if (kind == websocket::frame_type::ping) live_.pinged(index_);
      if (kind == websocket::frame_type::pong) live_.ponged(index_);
    });
    ws_.async_accept(request, [self = this->shared_from_this(), close_at_once](beast::error_code ec) {
      if (ec) return;
      // FakeLive keeps the sink until `ended`, which the destructor calls. A strong reference here
      // would therefore stop the session from ever ending.
      std::weak_ptr<LiveSession> weak = self;
      self->live_.opened(self->index_, [weak](FakeLive::Command command) {
        // Commands come from the test's threads; posting them leaves `queue_` and `writing_` to
        // the I/O thread alone.
        if (auto s = weak.lock())
          asio::post(s->ws_.get_executor(), [s, command = std::move(command)]() mutable { s->order(std::move(command)); });
      });
      if (close_at_once) self->order({FakeLive::Kind::close, {}});
      self->read();
    });
  }

 private:
  // Message contents are discarded, but a read must stay pending because Beast handles incoming
  // pings, pongs and close frames only while reading.
  void read() {
    ws_.async_read(buffer_, [self = this->shared_from_this()](beast::error_code ec, std::size_t n) {
      if (ec == websocket::error::closed) {
        const auto& reason = self->ws_.reason();
        // A close payload is a two-byte code plus the reason: code 1000 with "bye" counts 5, and a
        // close frame without a code counts 0.
        self->live_.client_closed(self->index_, reason.code == websocket::close_code::none ? 0 : 2 + reason.reason.size());
      }
      if (ec) return;
      self->buffer_.consume(n);
      self->read();
    });
  }

  void order(FakeLive::Command command) {
    // A drop skips the queue, so frames still waiting are not sent first. A close, in contrast,
    // waits for the frames ordered before it.
    if (command.kind == FakeLive::Kind::drop) {
      beast::error_code ignored;
      beast::get_lowest_layer(ws_).socket().shutdown(tcp::socket::shutdown_both, ignored);
      beast::get_lowest_layer(ws_).socket().close(ignored);
      return;
    }
    queue_.push_back(std::move(command));
    if (!writing_) next();
  }

  // One write at a time, in the order given.
  void next() {
    if (queue_.empty()) return;
    writing_ = true;
    // The write uses the payload in place, so the command stays at the front until `done` pops it.
    // Appending to a deque does not move its elements, so new orders may arrive meanwhile.
    FakeLive::Command& c = queue_.front();
    auto done = [self = this->shared_from_this()](beast::error_code ec, std::size_t = 0) {
      self->writing_ = false;
      self->queue_.pop_front();
      if (!ec) self->next();
    };
    if (c.kind == FakeLive::Kind::close) return ws_.async_close(websocket::close_code::normal, done);
    if (c.kind == FakeLive::Kind::ping) return ws_.async_ping(websocket::ping_data(c.payload), done);
    ws_.text(c.kind == FakeLive::Kind::text);
    ws_.async_write(asio::buffer(c.payload), done);
  }

  FakeLive& live_;
  std::size_t index_;
  websocket::stream<Stream> ws_;
  beast::flat_buffer buffer_;
  std::deque<FakeLive::Command> queue_;
  bool writing_ = false;
};

// One accepted connection, plain or TLS. It reads a request, has a worker answer it, writes the
// answer and only then reads again, so requests on a connection are handled one at a time. An
// upgrade on a live path hands the stream over to a LiveSession.
template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  template <class... Args>
  Session(FakeService::Io& io, Args&&... args) : io_(io), stream_(std::forward<Args>(args)...) {}

  void start() {
    // Decided at compile time, since a plain stream has no handshake to call.
    if constexpr (std::is_same_v<Stream, beast::ssl_stream<beast::tcp_stream>>) {
      stream_.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](beast::error_code ec) {
        if (!ec) self->read();
      });
    } else {
      read();
    }
  }

 private:
  void read() {
    // A parser serves a single message, so each request gets a new one. `buffer_` is kept, as it
    // may already hold the start of the next request.
    parser_.emplace();
    // Beast's default limit for a request body is 1 MiB, too small for large uploads.
    parser_->body_limit(256u * 1024 * 1024);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec) return close();
    if (websocket::is_upgrade(parser_->get())) {
      const auto raw_target = parser_->get().target();
      // These views point into the parser's message, so the path is compared before `release()`
      // moves the message out. Upgrades on other paths are answered like ordinary requests.
      const std::string_view target(raw_target.data(), raw_target.size());
      const std::string_view path = target.substr(0, target.find('?'));
      if (path == "/v1/live") return upgrade(parser_->release(), io_.service.live());
      if (path == "/live") return upgrade(parser_->release(), io_.service.app_live());
    }
    Request request = convert(parser_->release());
    auto self = this->shared_from_this();
    // A thread per request keeps a slow answer from holding up the I/O thread and the other
    // connections.
    io_.spawn([self, request = std::move(request)]() mutable {
      auto answer = self->io_.service.answer(std::move(request));
      asio::post(self->stream_.get_executor(), [self, answer = std::move(answer)]() mutable {
        self->write(std::move(answer));
      });
    });
  }

  void upgrade(http::request<http::string_body> raw, FakeLive& live) {
    // Converts a copy, because the WebSocket handshake later needs the raw request.
    Request request = convert(http::request<http::string_body>(raw));
    auto self = this->shared_from_this();
    io_.spawn([self, &live, raw = std::move(raw), request = std::move(request)]() mutable {
      auto& service = self->io_.service;
      auto arrival = &live == &service.live() ? service.live_arrival(std::move(request))
                                              : service.app_live_arrival(std::move(request));
      // The arrival is already recorded, so a test sees the connection during the delay. Sleeping
      // here blocks this worker only.
      if (arrival.second.delay.count() > 0) std::this_thread::sleep_for(arrival.second.delay);
      asio::post(self->stream_.get_executor(), [self, &live, arrival, raw = std::move(raw)]() mutable {
        self->accept_live(live, arrival.first, arrival.second, std::move(raw));
      });
    });
  }

  void accept_live(FakeLive& live, std::size_t index, FakeLive::Decision decision,
                   http::request<http::string_body> raw) {
    if (decision.never) {
      // Held, unanswered, until the service stops.
      io_.held.push_back(this->shared_from_this());
      return;
    }
    if (decision.status != 101) {
      // The body is 24 bytes, matching Content-Length: 9 for the key with brace and colon, 14 for
      // the quoted value, 1 for the last brace. The handler holds the string until it is sent.
      auto bytes = std::make_shared<std::string>(
          "HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\nContent-Length: 24\r\n\r\n"
          "{\"error\":\"unauthorized\"}");
      asio::async_write(stream_, asio::buffer(*bytes),
                        [self = this->shared_from_this(), bytes, index, &live](beast::error_code, std::size_t) {
                          self->close();
                          live.ended(index);
                        });
      return;
    }
    // The stream moves to the new session, so this one must not use it again and ends with its
    // last reference.
    std::make_shared<LiveSession<Stream>>(live, index, std::move(stream_))->start(std::move(raw), decision.close_at_once);
  }

  void write(FakeService::Answer answer) {
    if (answer.kind == Script::Kind::close) return close();
    if (answer.kind == Script::Kind::stream) return stream(std::move(answer.bytes), answer.stream_bytes);
    auto bytes = std::make_shared<std::string>(std::move(answer.bytes));
    // Only a plain reply can keep the connection; other kinds that send bytes close it afterwards.
    const bool again = answer.kind == Script::Kind::reply && answer.keep_alive;
    asio::async_write(stream_, asio::buffer(*bytes),
                      [self = this->shared_from_this(), bytes, again](beast::error_code ec, std::size_t) {
                        if (ec || !again) return self->close();
                        self->read();
                      });
  }

  // The head, then filler in 1 MiB writes of one buffer until `left` is sent or the
  // client stops reading.
  void stream(std::string head, std::uint64_t left) {
    auto bytes = std::make_shared<std::string>(std::move(head));
    asio::async_write(stream_, asio::buffer(*bytes),
                      [self = this->shared_from_this(), bytes, left](beast::error_code ec, std::size_t) {
                        if (ec) return self->close();
                        self->filler(left);
                      });
  }
  void filler(std::uint64_t left) {
    if (left == 0) return close();
    // Static, so the bytes outlive each asynchronous write and are shared by all connections.
    static const std::string chunk(1 << 20, 'x');
    // With 2.5 MiB left, the writes are 1, 1 and 0.5 MiB, and the call with 0 left closes.
    const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
    asio::async_write(stream_, asio::buffer(chunk.data(), n),
                      [self = this->shared_from_this(), left, n](beast::error_code ec, std::size_t) {
                        if (ec) return self->close();
                        self->filler(left - n);
                      });
  }

  // Abrupt: no TLS close_notify, so a cut-off reply looks cut off.
  void close() {
    // Errors are ignored because the client may have closed the socket already.
    beast::error_code ignored;
    auto& socket = beast::get_lowest_layer(stream_).socket();
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  FakeService::Io& io_;
  Stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::string_body>> parser_;
};

}  // namespace

void FakeService::Io::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket socket) {
    // An accept error ends the loop; otherwise each accept arms the next one, below.
    if (ec) return;
    if (tls) {
      std::make_shared<Session<beast::ssl_stream<beast::tcp_stream>>>(*this, std::move(socket), *tls)->start();
    } else {
      std::make_shared<Session<beast::tcp_stream>>(*this, std::move(socket))->start();
    }
    accept();
  });
}

FakeService::FakeService() : FakeService(Options{}) {}

FakeService::FakeService(Options options) {
  // The routes come first, because Io accepts connections as soon as it is built.
  add_builtin_routes();
  io_ = std::make_unique<Io>(*this, options);
}

// Workers and sessions call back into this service until Io is gone, so it goes before the other
// members are destroyed.
FakeService::~FakeService() { io_.reset(); }

int FakeService::port() const { return io_->acceptor.local_endpoint().port(); }

std::string FakeService::origin() const {
  return std::string(io_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

// Empty when the service runs without TLS.
std::string FakeService::ca_file() const { return io_->ca_path; }

}  // namespace test_support
