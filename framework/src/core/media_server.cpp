#include "framework/media_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sodium.h>
#include <sys/eventfd.h>
#include <sys/socket.h>

#include <cerrno>
#include <cstdio>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <thread>
#include <vector>

#include "fd.hpp"
#include "head_loop.hpp"

namespace framework {

namespace {

using Clock = std::chrono::steady_clock;

constexpr auto kSendStall = std::chrono::seconds(30);  // the peer taking no byte of the answer
constexpr std::size_t kSecretBytes = 16;
// Connections the system has made and the head loop not yet accepted: room for a burst of
// them, since a connection that finds the queue full waits a second or more to be made.
constexpr int kBacklog = 256;

// Waits until `fd` has one of `events`; false when the deadline passes first or the server
// is stopping (`wake` readable).
bool wait_for(int fd, short events, int wake, Clock::time_point deadline) {
  for (;;) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return false;
    pollfd fds[2] = {{fd, events, 0}, {wake, POLLIN, 0}};
    const int n = ::poll(fds, 2, static_cast<int>(left));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0 || fds[1].revents != 0) return false;
    if (fds[0].revents != 0) return true;  // ready, or an error that recv/send will report
  }
}

struct Request {
  std::string method;
  std::string target;
  std::optional<std::string> range;
};

struct Answer {
  int status = 200;
  std::string reason;
  std::string mime;
  std::map<std::string, std::string> headers;
  std::string body;
};

struct Part {
  std::uint64_t first, last, size;
};

// "bytes a-b/size" of an answer's Content-Range.
std::optional<Part> content_range(const std::map<std::string, std::string>& headers) {
  auto it = headers.find("Content-Range");
  if (it == headers.end()) return std::nullopt;
  Part p{};
  if (std::sscanf(it->second.c_str(), "bytes %lu-%lu/%lu", &p.first, &p.last, &p.size) != 3) return std::nullopt;
  return p;
}

Answer refusal(int status, const char* reason) { return Answer{status, reason, "text/plain; charset=utf-8", {}, reason}; }

bool same_letters(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The request line and the Range header of a head that ends with its blank line.
std::expected<Request, Answer> parse(std::string_view head) {
  auto line_end = head.find("\r\n");
  const std::string_view line = head.substr(0, line_end);
  const auto sp1 = line.find(' ');
  const auto sp2 = sp1 == std::string_view::npos ? sp1 : line.find(' ', sp1 + 1);
  if (sp2 == std::string_view::npos || line.find(' ', sp2 + 1) != std::string_view::npos)
    return std::unexpected(refusal(400, "Bad Request"));
  const std::string_view version = line.substr(sp2 + 1);
  if (version != "HTTP/1.1" && version != "HTTP/1.0") return std::unexpected(refusal(400, "Bad Request"));
  Request r{std::string(line.substr(0, sp1)), std::string(line.substr(sp1 + 1, sp2 - sp1 - 1)), std::nullopt};
  if (r.method != "GET" && r.method != "HEAD") {
    Answer a = refusal(405, "Method Not Allowed");
    a.headers["Allow"] = "GET, HEAD";
    return std::unexpected(a);
  }
  if (!r.target.starts_with('/')) return std::unexpected(refusal(400, "Bad Request"));
  for (std::size_t at = line_end + 2; at < head.size();) {
    const auto end = head.find("\r\n", at);
    const std::string_view field = head.substr(at, end - at);
    at = end + 2;
    if (field.empty()) break;
    const auto colon = field.find(':');
    // No name, or a folded line: nothing a media player sends.
    if (colon == std::string_view::npos || colon == 0 || field.front() == ' ' || field.front() == '\t')
      return std::unexpected(refusal(400, "Bad Request"));
    if (same_letters(field.substr(0, colon), "range")) {
      if (r.range) return std::unexpected(refusal(400, "Bad Request"));
      r.range = std::string(trimmed(field.substr(colon + 1)));
    }
  }
  return r;
}

}  // namespace

struct MediaServer::State {
  const AssetScope& scope;
  std::string secret;  // hex
  std::string origin;
  std::string base;
  Fd listener;
  Fd wake;  // an eventfd: readable once the server stops
  std::unique_ptr<HeadLoop> heads;
  std::vector<std::thread> threads;  // the head loop's and the workers'

  // The asset address a request names: "/<secret>/..." or nothing at all; the comparison
  // takes the same time wherever it differs.
  std::optional<std::string> asset_uri(const Request& request) const {
    const std::string_view target = request.target;
    if (target.size() < secret.size() + 2 || target[secret.size() + 1] != '/' ||
        sodium_memcmp(target.data() + 1, secret.data(), secret.size()) != 0)
      return std::nullopt;
    return kFileOrigin + std::string(target.substr(secret.size() + 1));
  }

  bool send_all(int fd, std::string_view data) const {
    auto deadline = Clock::now() + kSendStall;
    while (!data.empty()) {
      const ssize_t n = ::send(fd, data.data(), data.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) {
        data.remove_prefix(static_cast<std::size_t>(n));
        deadline = Clock::now() + kSendStall;
        continue;
      }
      if (n < 0 && errno != EAGAIN && errno != EINTR) return false;
      if (!wait_for(fd, POLLOUT, wake.fd, deadline)) return false;
    }
    return true;
  }

  static std::string head_of(const Answer& a, std::uint64_t length) {
    std::string out = "HTTP/1.1 " + std::to_string(a.status) + " " + a.reason + "\r\n";
    out += "Content-Type: " + a.mime + "\r\n";
    out += "Content-Length: " + std::to_string(length) + "\r\n";
    for (const auto& [name, value] : a.headers) out += name + ": " + value + "\r\n";
    out += "X-Content-Type-Options: nosniff\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n";
    return out;
  }

  // True when the whole answer went out.
  bool send(int fd, const Answer& a, bool with_body) const {
    return send_all(fd, head_of(a, a.body.size()) + (with_body ? a.body : std::string()));
  }

  // The whole span the request asks for, though file_response gives one bounded part at a
  // time: the media player takes the length of the first answer for the file's (WebKit's
  // source does), so a bounded answer would cut a long recording short. Every further part
  // goes through file_response again, with its checks.
  bool send_file(int fd, const Request& request, const std::string& uri) const {
    auto to_answer = [](FileResponse f) {
      return Answer{f.status, std::move(f.reason), std::move(f.mime), std::move(f.headers), std::move(f.body)};
    };
    Answer first = to_answer(file_response(scope, uri, request.range));
    const bool with_body = request.method != "HEAD";
    const auto part = content_range(first.headers);
    const auto span = part ? byte_span(request.range, part->size) : std::nullopt;
    if (first.status != 206 || !span || span->first != part->first || span->last <= part->last)
      return send(fd, first, with_body);
    if (!request.range && span->first == 0 && span->last + 1 == part->size) {
      first.status = 200;
      first.reason = "OK";
      first.headers.erase("Content-Range");
    } else {
      first.headers["Content-Range"] = "bytes " + std::to_string(span->first) + "-" + std::to_string(span->last) + "/" +
                                       std::to_string(part->size);
    }
    if (!send_all(fd, head_of(first, span->last - span->first + 1))) return false;
    if (!with_body) return true;
    if (!send_all(fd, first.body)) return false;
    for (std::uint64_t at = part->last + 1; at <= span->last;) {
      const FileResponse next =
          file_response(scope, uri, "bytes=" + std::to_string(at) + "-" + std::to_string(span->last));
      const auto got = content_range(next.headers);
      // The file changed or left the scope meanwhile: the answer ends short, as a cut connection.
      if (next.status != 206 || !got || got->first != at || got->size != part->size) return false;
      if (!send_all(fd, next.body)) return false;
      at = got->last + 1;
    }
    return true;
  }

  // The answer to one head; true when it went out whole.
  bool answer(int fd, const HeadLoop::Head& head) const {
    if (!head.complete) return send(fd, refusal(431, "Request Header Fields Too Large"), true);
    auto request = parse(head.text);
    if (!request) return send(fd, request.error(), true);
    const auto uri = asset_uri(*request);
    if (!uri) return send(fd, refusal(404, "Not Found"), true);
    return send_file(fd, *request, *uri);
  }

  // One worker: serves one request per connection, then hands it back to the loop to close.
  void serve() const {
    while (auto head = heads->next()) {
      if (!answer(head->conn.fd, *head)) continue;
      ::shutdown(head->conn.fd, SHUT_WR);
      heads->linger(std::move(head->conn));
    }
  }
};

std::expected<std::unique_ptr<MediaServer>, std::string> MediaServer::start(const AssetScope& scope) {
  if (sodium_init() < 0) return std::unexpected(std::string("media server: libsodium did not start"));
  auto s = std::make_unique<State>(State{scope, {}, {}, {}, Fd(), Fd(), {}, {}});
  unsigned char secret[kSecretBytes];
  randombytes_buf(secret, sizeof secret);
  char hex[kSecretBytes * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, secret, sizeof secret);
  sodium_memzero(secret, sizeof secret);
  s->secret = hex;

  s->listener = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (s->listener.fd < 0) return std::unexpected(std::string("media server: socket: ") + std::strerror(errno));
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  socklen_t len = sizeof addr;
  if (::bind(s->listener.fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::listen(s->listener.fd, kBacklog) != 0 ||
      ::getsockname(s->listener.fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    return std::unexpected(std::string("media server: cannot listen on 127.0.0.1: ") + std::strerror(errno));
  s->wake = Fd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
  if (s->wake.fd < 0) return std::unexpected(std::string("media server: eventfd: ") + std::strerror(errno));
  auto heads = HeadLoop::make(s->listener.fd, s->wake.fd);
  if (!heads) return std::unexpected(heads.error());
  s->heads = std::move(*heads);
  s->origin = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  s->base = s->origin + "/" + s->secret;

  std::unique_ptr<MediaServer> server(new MediaServer(std::move(s)));
  const State* state = server->state_.get();
  server->state_->threads.emplace_back([state] {
    pthread_setname_np(pthread_self(), "media-heads");
    state->heads->run();
  });
  for (int i = 0; i < kMediaConnections; ++i) {
    server->state_->threads.emplace_back([state] {
      pthread_setname_np(pthread_self(), "media");
      state->serve();
    });
  }
  return server;
}

MediaServer::MediaServer(std::unique_ptr<State> state) : state_(std::move(state)) {}

MediaServer::~MediaServer() {
  const std::uint64_t one = 1;
  (void)!::write(state_->wake.fd, &one, sizeof one);
  state_->heads->stop();
  for (auto& t : state_->threads) t.join();
}

const std::string& MediaServer::origin() const { return state_->origin; }
const std::string& MediaServer::base() const { return state_->base; }

std::optional<std::string> MediaServer::address(const std::string& asset_address) const {
  const std::string prefix = std::string(kFileOrigin) + "/";
  if (!asset_address.starts_with(prefix)) return std::nullopt;
  return state_->base + asset_address.substr(prefix.size() - 1);
}

}  // namespace framework
