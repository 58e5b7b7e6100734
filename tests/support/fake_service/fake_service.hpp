// A fake of the maker's cloud service for tests: HTTP/1.1 with keep-alive on 127.0.0.1
// (a port the system picks), plain or TLS with a CA made at start. One I/O thread; each
// request is answered on a thread of its own, so a delayed or latched answer holds up
// nobody else.
//
// In-process API: seed users, read the log of every request (method, raw target,
// headers, body bytes), script answers one-shot or sticky (status and raw body, delay,
// latch, close without reply, truncated body, redirect), and add routes. Built in: the
// auth routes and GET /v1/me with bearer checks, rotating refresh tokens and a scripted
// `expires_in`.
//
// A later suite adds its routes with `route("GET", "/v1/orgs/:id/members", handler)`:
// ":name" matches one segment, handed percent-decoded in `Request::params`; a route is
// bearer-checked unless added with Auth::none (then `Request::user` may be empty).
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_service/fake_live.hpp"

namespace test_support {

class FakeOrgs;

struct Request {
  std::string method;
  std::string target;  // raw, as sent
  std::string path;    // the target without its query, still encoded
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  std::vector<std::string> params;  // the ":name" segments of the route, percent-decoded
  std::string user;                 // the bearer's user id ("" without a valid bearer)
  std::string token;                // the bearer token as sent
};

struct Response {
  int status = 200;
  std::string body = "{}";
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;

  static Response json(int status, std::string body) { return {status, std::move(body)}; }
  // {"error": message, "code": code}
  static Response error(int status, const std::string& message, const std::string& code = "");
};

// Holds requests until opened; tells when one has arrived.
class Latch {
 public:
  void open();
  // Waits until `count` requests are held (or were held); false on timeout.
  bool wait_arrived(int count = 1, std::chrono::milliseconds limit = std::chrono::seconds(10));
  void hold();  // called by the service

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  bool open_ = false;
  int arrived_ = 0;
};

// A scripted answer for a method and path (the path without query).
struct Script {
  enum class Kind { reply, close, truncate, pass, stream, lost };
  Kind kind = Kind::reply;
  int status = 200;
  std::string body;  // raw bytes
  std::string content_type = "application/json";
  std::vector<std::pair<std::string, std::string>> headers;
  std::chrono::milliseconds delay{0};
  std::shared_ptr<Latch> latch;
  bool sticky = false;  // answers every time rather than once
  std::uint64_t stream_bytes = 0;  // stream: the body's length
  bool stream_declared = true;     // stream: a Content-Length header, else ended by closing

  static Script reply(int status, std::string body);
  // Sticky: libcurl sends a request again once when a reused connection dies unanswered.
  static Script close();
  // Announces the body's length but sends only half of it, then closes.
  static Script truncated(int status, std::string body);
  static Script redirect(const std::string& location, int status = 302);
  // A reply whose filler headers together pass `header_bytes`.
  static Script crowded(int status, std::string body, std::size_t header_bytes);
  // After its delay or latch, answered by the routes as usual.
  static Script pass();
  // A 200 whose body of `bytes` filler bytes is made as it is sent, never held whole.
  static Script stream(std::uint64_t bytes, bool declared);
  // Carried out by the routes, then the connection closes without the reply.
  static Script lost();
};

struct User {
  std::string id;
  std::string email;
  std::string password;
  std::string display_name;
  bool email_verified = false;
  std::vector<std::string> modules;
};

enum class Auth { bearer, none };
using Handler = std::function<Response(const Request&)>;

class FakeService {
 public:
  struct Options {
    bool tls = false;
    // The leaf's names; another set gives a certificate for the wrong host.
    std::string leaf_names = "IP:127.0.0.1,DNS:localhost";
  };
  FakeService();
  explicit FakeService(Options options);
  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // "http://127.0.0.1:<port>" or "https://127.0.0.1:<port>"
  std::string origin() const;
  int port() const;
  // The CA's certificate as a PEM file (TLS only).
  std::string ca_file() const;

  // ---- seed and inspect --------------------------------------------------------------
  void add_user(User user);
  // An organisation with its owner (ids may hold any bytes; routes decode them).
  void add_org(const std::string& id, const std::string& name, const std::string& module, const std::string& owner);
  std::optional<User> user(const std::string& id) const;
  void update_user(const User& user);
  // What `expires_in` the next token pairs carry (default 3600).
  void set_expires_in(std::int64_t seconds);
  // Valid refresh tokens of a user, and a way to revoke them all.
  std::vector<std::string> refresh_tokens(const std::string& user_id) const;
  void revoke_sessions(const std::string& user_id);
  // Issues a session without a login (for seeding a client's store).
  struct Issued {
    std::string access;
    std::string refresh;
  };
  Issued issue(const std::string& user_id);
  // The service's AuthReply JSON for a new session of the user.
  std::string auth_reply(const std::string& user_id);
  // The user record as the service writes it.
  std::string user_json(const User& user) const;

  std::vector<Request> log() const;
  std::vector<Request> log(const std::string& path) const;  // only that path (without query)
  void clear_log();
  int hits(const std::string& path) const;

  // ---- script and extend ------------------------------------------------------------
  void script(const std::string& method, const std::string& path, Script script);
  void clear_scripts();
  void route(const std::string& method, const std::string& pattern, Handler handler, Auth auth = Auth::bearer);
  // Runs `f` under the service's lock (for handlers keeping data of their own).
  template <class F>
  auto locked(F&& f) const {
    std::lock_guard lock(mutex_);
    return f();
  }

  static std::string percent_decode(std::string_view text);

  // The socket side's view: what to send back for one request, made on its own thread.
  struct Answer {
    Script::Kind kind = Script::Kind::reply;
    std::string bytes;  // the whole raw response (stream: the head only)
    bool keep_alive = true;
    std::uint64_t stream_bytes = 0;  // stream: filler bytes to send after the head
  };
  Answer answer(Request request);

  // The service client's live WebSocket at /v1/live (fake_live.hpp).
  FakeLive& live() { return *live_; }
  // The application's own at /live. Its upgrades are kept in its connections, not in
  // `log()`: a signed-in run opens one at any moment, and the request log stays the calls'.
  FakeLive& app_live() { return *app_live_; }
  // An upgrade request to /v1/live: logged, bearer-checked, and decided by `live()`.
  std::pair<std::size_t, FakeLive::Decision> live_arrival(Request request);
  // An upgrade request to /live: bearer-checked (401 without a valid one), decided by `app_live()`.
  std::pair<std::size_t, FakeLive::Decision> app_live_arrival(Request request);

  struct Io;  // the sockets (fake_io.cpp)

 private:
  struct Route {
    std::string method;
    std::vector<std::string> segments;
    Handler handler;
    Auth auth;
  };
  friend struct Io;
  friend class FakeOrgs;  // the application's root routes share the organisations and users

  std::optional<Script> take_script(const std::string& method, const std::string& path);
  Response dispatch(Request& request);
  std::string bearer_user(const std::string& token) const;
  // Sets `token` and `user` from the request's bearer header.
  void identify(Request& request) const;
  void add_builtin_routes();
  std::string new_token(const char* kind);

  mutable std::mutex mutex_;
  std::map<std::string, User> users_;  // by id
  std::map<std::string, std::string> access_;   // access token -> user id
  std::map<std::string, std::string> refresh_;  // refresh token -> user id
  std::map<std::string, std::string> handoffs_;  // unused hand-off code -> user id
  struct Organisation {
    std::string name, module, profile;
    std::vector<std::pair<std::string, std::string>> members;  // user id, role
  };
  std::map<std::string, Organisation> orgs_;  // by id
  struct Invitation {
    std::string org, email, role, invited_by;
  };
  std::map<std::string, Invitation> invitations_;  // by id
  void add_org_routes();
  void add_admin_routes();
  void add_invite_routes();
  std::int64_t expires_in_ = 3600;
  std::uint64_t counter_ = 0;
  std::vector<Request> log_;
  std::multimap<std::string, Script> scripts_;  // "METHOD path"
  std::vector<Route> routes_;
  std::unique_ptr<FakeLive> live_ = std::make_unique<FakeLive>();
  std::unique_ptr<FakeLive> app_live_ = std::make_unique<FakeLive>();
  std::unique_ptr<Io> io_;
};

}  // namespace test_support
