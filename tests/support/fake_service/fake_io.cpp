// The fake service's sockets: the only translation unit with Beast in it.
#include <utility>  // before Asio: Boost 1.74 needs std::exchange

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <atomic>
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
using tcp = asio::ip::tcp;

struct FakeService::Io {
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
      int fd = ::mkstemp(name);
      if (fd >= 0) ::close(fd);
      ca_path = name;
      std::ofstream(ca_path) << pem(ca.cert.get());
    }
    accept();
    thread = std::thread([this] { ctx.run(); });
  }

  ~Io() {
    ctx.stop();
    thread.join();
    std::vector<std::thread> left;
    {
      std::lock_guard lock(workers_mutex);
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
};

namespace {

Request convert(http::request<http::string_body>&& in) {
  Request r;
  r.method = std::string(in.method_string());
  r.target = std::string(in.target());
  r.path = r.target.substr(0, r.target.find('?'));
  for (const auto& field : in) {
    std::string name(field.name_string());
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers[name] = std::string(field.value());
  }
  r.body = std::move(in.body());
  return r;
}

template <class Stream>
class Session : public std::enable_shared_from_this<Session<Stream>> {
 public:
  template <class... Args>
  Session(FakeService::Io& io, Args&&... args) : io_(io), stream_(std::forward<Args>(args)...) {}

  void start() {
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
    parser_.emplace();
    parser_->body_limit(256u * 1024 * 1024);
    http::async_read(stream_, buffer_, *parser_,
                     [self = this->shared_from_this()](beast::error_code ec, std::size_t) { self->on_read(ec); });
  }

  void on_read(beast::error_code ec) {
    if (ec) return close();
    Request request = convert(parser_->release());
    auto self = this->shared_from_this();
    io_.spawn([self, request = std::move(request)]() mutable {
      auto answer = self->io_.service.answer(std::move(request));
      asio::post(self->stream_.get_executor(), [self, answer = std::move(answer)]() mutable {
        self->write(std::move(answer));
      });
    });
  }

  void write(FakeService::Answer answer) {
    if (answer.kind == Script::Kind::close) return close();
    auto bytes = std::make_shared<std::string>(std::move(answer.bytes));
    const bool again = answer.kind == Script::Kind::reply && answer.keep_alive;
    asio::async_write(stream_, asio::buffer(*bytes),
                      [self = this->shared_from_this(), bytes, again](beast::error_code ec, std::size_t) {
                        if (ec || !again) return self->close();
                        self->read();
                      });
  }

  // Abrupt: no TLS close_notify, so a cut-off reply looks cut off.
  void close() {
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
  add_builtin_routes();
  io_ = std::make_unique<Io>(*this, options);
}

FakeService::~FakeService() { io_.reset(); }

int FakeService::port() const { return io_->acceptor.local_endpoint().port(); }

std::string FakeService::origin() const {
  return std::string(io_->tls ? "https" : "http") + "://127.0.0.1:" + std::to_string(port());
}

std::string FakeService::ca_file() const { return io_->ca_path; }

}  // namespace test_support
