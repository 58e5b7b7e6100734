// The fake service's data, scripts and routes; the sockets are in fake_io.cpp.
#include "support/fake_service/fake_service.hpp"

#include <thread>

#include <nlohmann/json.hpp>

namespace test_support {
namespace {

using Json = nlohmann::ordered_json;

// Patterns and request paths both go through here, so their segments line up. The leading slash
// yields an empty first segment: "/v1/me" becomes "", "v1", "me". A trailing slash adds an empty
// last one, so "/v1/me/" does not match "/v1/me".
std::vector<std::string> split_path(std::string_view path) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  // The test is <= so that the piece after the last slash is still emitted when it is empty. After
  // the final piece pos is size + 1, which ends the loop.
  while (pos <= path.size()) {
    std::size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    out.emplace_back(path.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

const char* reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 204: return "No Content";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 409: return "Conflict";
    default: return "Status";
  }
}

// Content-Length states the full body size while only the first `sent` bytes are appended. Passing
// less than the size therefore makes a reply that breaks off: for 10 bytes with sent = 5 the
// client is told 10 and gets 5.
std::string raw_response(int status, std::string content_type,
                         const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body,
                         std::size_t sent) {
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + reason(status) + "\r\n";
  // A 204 has no content to describe, so its type is dropped whatever the handler set. An empty
  // type leaves the header out for other statuses too, which redirect relies on.
  if (status == 204) content_type.clear();
  if (!content_type.empty()) out += "Content-Type: " + content_type + "\r\n";
  for (const auto& [name, value] : headers) out += name + ": " + value + "\r\n";
  out += "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n";
  out.append(body, 0, sent);
  return out;
}

// Malformed JSON gives null, and text_of then reads every field of it as an empty string, so
// handlers need no error path for parsing.
Json parse_body(const std::string& body) {
  Json v = Json::parse(body, nullptr, false);
  return v.is_discarded() ? Json() : v;
}

std::string text_of(const Json& body, const char* key) {
  // A missing field, a field that is not a string and a body that is not an object all read as "".
  // The contains test must precede the indexing, because a const object cannot add a missing key.
  if (!body.is_object() || !body.contains(key) || !body[key].is_string()) return {};
  return body[key].get<std::string>();
}

}  // namespace

Response Response::error(int status, const std::string& message, const std::string& code) {
  Json body = Json::object();
  body["error"] = message;
  // The "code" field appears only when a code is given, so a client has to cope with errors that
  // carry just the message.
  if (!code.empty()) body["code"] = code;
  return {status, body.dump()};
}

void Latch::open() {
  std::lock_guard lock(mutex_);
  // The latch stays open from here on, so requests that reach hold later pass straight through.
  // notify_all is needed because hold and wait_arrived sleep on the same condition variable.
  open_ = true;
  changed_.notify_all();
}

bool Latch::wait_arrived(int count, std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // Counts arrivals since the latch was made, not the requests held right now. Returns false when
  // the limit passes before `count` is reached.
  return changed_.wait_for(lock, limit, [&] { return arrived_ >= count; });
}

void Latch::hold() {
  std::unique_lock lock(mutex_);
  // The arrival is counted and announced before the wait, so a test can call wait_arrived, act
  // while the request is held and then call open.
  ++arrived_;
  changed_.notify_all();
  // The wait is bounded: if nobody opens the latch, the request goes on after 30 seconds instead
  // of blocking its thread for good.
  changed_.wait_for(lock, std::chrono::seconds(30), [&] { return open_; });
}

Script Script::reply(int status, std::string body) {
  Script s;
  s.status = status;
  s.body = std::move(body);
  return s;
}

Script Script::close() {
  Script s;
  s.kind = Kind::close;
  // A sticky script survives take_script, so the connection keeps being closed on retries until
  // clear_scripts. The other factories here leave the flag alone.
  s.sticky = true;
  return s;
}

Script Script::truncated(int status, std::string body) {
  Script s = reply(status, std::move(body));
  // The answer announces the whole body but sends half of it, rounded down: 3 of 7 bytes.
  s.kind = Kind::truncate;
  return s;
}

Script Script::pass() {
  Script s;
  // The real route still answers. Such a script is useful with a latch or a delay set on it, since
  // without either it changes nothing.
  s.kind = Kind::pass;
  return s;
}

Script Script::stream(std::uint64_t bytes, bool declared) {
  Script s;
  s.kind = Kind::stream;
  s.stream_bytes = bytes;
  // Decides how the client learns where the body ends: by a Content-Length when declared, else by
  // the connection closing.
  s.stream_declared = declared;
  return s;
}

Script Script::lost() {
  Script s;
  // The request takes effect but its reply never arrives, which lets a test check that a client's
  // retry does no harm.
  s.kind = Kind::lost;
  return s;
}

Script Script::redirect(const std::string& location, int status) {
  Script s = reply(status, "");
  // Without a content type raw_response writes no Content-Type header, which suits the empty body.
  s.content_type.clear();
  s.headers.emplace_back("Location", location);
  return s;
}

Script Script::crowded(int status, std::string body, std::size_t header_bytes) {
  Script s = reply(status, std::move(body));
  // Adds filler headers until their total exceeds header_bytes, and at least one even for 0. A
  // header takes its name, 1000 letters and 4 bytes for ": " and the line end. With names of 8
  // letters and header_bytes = 2000, the total goes 1012, 2024 and stops at two headers.
  for (std::size_t sent = 0; sent <= header_bytes; sent += s.headers.back().first.size() + 1004)
    s.headers.emplace_back("X-Fill-" + std::to_string(s.headers.size()), std::string(1000, 'a'));
  return s;
}

// ---- data -----------------------------------------------------------------------------

void FakeService::add_user(User user) {
  std::lock_guard lock(mutex_);
  // The id is read for the key before the assignment moves from `user`. A user already stored
  // under this id is replaced.
  users_[user.id] = std::move(user);
}

std::optional<User> FakeService::user(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = users_.find(id);
  if (it == users_.end()) return std::nullopt;
  // Callers get a copy, so changes to it reach the store only through update_user.
  return it->second;
}

void FakeService::update_user(const User& user) {
  std::lock_guard lock(mutex_);
  // Replaces the whole user, so pass one obtained from user() with the wanted fields changed. An
  // unknown id is added.
  users_[user.id] = user;
}

void FakeService::set_expires_in(std::int64_t seconds) {
  std::lock_guard lock(mutex_);
  expires_in_ = seconds;
}

std::vector<std::string> FakeService::refresh_tokens(const std::string& user_id) const {
  std::lock_guard lock(mutex_);
  std::vector<std::string> out;
  // Lists just the tokens that can still be used, since refreshing, logging out and revoking erase
  // them from the map.
  for (const auto& [token, id] : refresh_)
    if (id == user_id) out.push_back(token);
  return out;
}

void FakeService::revoke_sessions(const std::string& user_id) {
  std::lock_guard lock(mutex_);
  // Both maps must be cleared: the access tokens stop working at once, and without the refresh
  // tokens no new ones can be had.
  std::erase_if(refresh_, [&](const auto& kv) { return kv.second == user_id; });
  std::erase_if(access_, [&](const auto& kv) { return kv.second == user_id; });
}

// Takes no lock although it changes the counter, so call it with the lock held, as issue and the
// refresh route do.
std::string FakeService::new_token(const char* kind) { return std::string(kind) + "-" + std::to_string(++counter_); }

FakeService::Issued FakeService::issue(const std::string& user_id) {
  std::lock_guard lock(mutex_);
  // The braces evaluate left to right, so one sign-in takes two numbers in a row, such as access-5
  // and refresh-6.
  Issued issued{new_token("access"), new_token("refresh")};
  access_[issued.access] = user_id;
  refresh_[issued.refresh] = user_id;
  return issued;
}

std::string FakeService::user_json(const User& user) const {
  Json u = Json::object();
  u["id"] = user.id;
  u["email"] = user.email;
  u["display_name"] = user.display_name;
  u["email_verified"] = user.email_verified;
  u["modules"] = user.modules;
  return u.dump();
}

std::string FakeService::auth_reply(const std::string& user_id) {
  // Issuing, reading the user and reading the lifetime each take the lock on their own, so call
  // this outside locked, as the login route does.
  Issued issued = issue(user_id);
  std::optional<User> found = user(user_id);
  Json reply = Json::object();
  reply["access_token"] = issued.access;
  reply["refresh_token"] = issued.refresh;
  reply["expires_in"] = locked([&] { return expires_in_; });
  // user_json returns text, so it is parsed again to nest as an object and not as a quoted string.
  // An unknown user id yields the fields of a default User.
  reply["user"] = Json::parse(user_json(found.value_or(User{})));
  return reply.dump();
}

std::vector<Request> FakeService::log() const {
  std::lock_guard lock(mutex_);
  return log_;
}

std::vector<Request> FakeService::log(const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::vector<Request> out;
  for (const auto& r : log_)
    if (r.path == path) out.push_back(r);
  return out;
}

void FakeService::clear_log() {
  std::lock_guard lock(mutex_);
  log_.clear();
}

// Scripted requests count too, because answer logs a request before it looks for a script.
int FakeService::hits(const std::string& path) const { return static_cast<int>(log(path).size()); }

std::string FakeService::percent_decode(std::string_view text) {
  auto digit = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  std::string out;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '%') {
      // A "%" without two hex digits after it is kept as it is, so "100%" and "%zz" pass through
      // unchanged. "%41" gives 4 * 16 + 1 = 65, the letter A. A "+" is not touched here; query_of
      // turns it into a blank itself.
      int hi = i + 1 < text.size() ? digit(text[i + 1]) : -1;
      int lo = i + 2 < text.size() ? digit(text[i + 2]) : -1;
      if (hi >= 0 && lo >= 0) {
        out += static_cast<char>(hi * 16 + lo);
        // Together with the loop's own step this skips all three characters of the escape, so a
        // decoded "%" is not decoded again.
        i += 2;
        continue;
      }
    }
    out += text[i];
  }
  return out;
}

// ---- scripts and routes ---------------------------------------------------------------

void FakeService::script(const std::string& method, const std::string& path, Script script) {
  std::lock_guard lock(mutex_);
  // Scripts are found by the exact text "METHOD path", with no ":name" patterns. To script
  // /v1/orgs/:org, name the actual organisation.
  scripts_.emplace(method + " " + path, std::move(script));
}

void FakeService::clear_scripts() {
  std::lock_guard lock(mutex_);
  scripts_.clear();
}

std::optional<Script> FakeService::take_script(const std::string& method, const std::string& path) {
  std::lock_guard lock(mutex_);
  auto it = scripts_.find(method + " " + path);
  if (it == scripts_.end()) return std::nullopt;
  Script s = it->second;
  // An ordinary script serves one request and the next falls through to the routes. The copy above
  // is needed because erasing destroys the stored one.
  if (!s.sticky) scripts_.erase(it);
  return s;
}

void FakeService::route(const std::string& method, const std::string& pattern, Handler handler, Auth auth) {
  std::lock_guard lock(mutex_);
  routes_.push_back({method, split_path(pattern), std::move(handler), auth});
}

std::string FakeService::bearer_user(const std::string& token) const {
  std::lock_guard lock(mutex_);
  auto it = access_.find(token);
  // An unknown or revoked token gives an empty user, which dispatch treats as not signed in.
  return it == access_.end() ? std::string() : it->second;
}

Response FakeService::dispatch(Request& request) {
  const std::vector<std::string> segments = split_path(request.path);
  // The route is copied out under the lock and its handler called after the lock is released,
  // because handlers take the lock themselves.
  std::optional<Route> found;
  {
    std::lock_guard lock(mutex_);
    // Later routes win, so a suite can replace a built-in one.
    for (auto it = routes_.rbegin(); it != routes_.rend() && !found; ++it) {
      // The segment counts must be equal, so a parameter stands for exactly one segment and the
      // loop below can index both lists.
      if (it->method != request.method || it->segments.size() != segments.size()) continue;
      std::vector<std::string> params;
      bool match = true;
      for (std::size_t i = 0; i < segments.size() && match; ++i) {
        // Parameters are decoded after splitting, so an encoded slash stays inside its value.
        // Fixed segments are compared undecoded. For "/v1/orgs/:org/members", the path
        // /v1/orgs/org-3/members gives params[0] = "org-3".
        if (it->segments[i].starts_with(':')) {
          params.push_back(percent_decode(segments[i]));
        } else {
          match = it->segments[i] == segments[i];
        }
      }
      if (match) {
        found = *it;
        request.params = std::move(params);
      }
    }
  }
  if (!found) return Response::error(404, "not found", "not_found");
  // Sign-in is checked only once a route has matched, so an unknown path answers 404 even without
  // a token.
  if (found->auth == Auth::bearer && request.user.empty()) return Response::error(401, "unauthorized", "unauthorized");
  return found->handler(request);
}

void FakeService::identify(Request& request) const {
  if (auto it = request.headers.find("authorization"); it != request.headers.end() && it->second.starts_with("Bearer ")) {
    // 7 is the length of "Bearer ". The token is kept even when it is unknown, so the log shows
    // what the client sent while `user` stays empty.
    request.token = it->second.substr(7);
    request.user = bearer_user(request.token);
  }
}

// Unlike live_arrival this leaves no entry in the log, so hits and log do not see these
// connections.
std::pair<std::size_t, FakeLive::Decision> FakeService::app_live_arrival(Request request) {
  identify(request);
  return app_live_->arrived(request.target, request.headers, request.user);
}

std::pair<std::size_t, FakeLive::Decision> FakeService::live_arrival(Request request) {
  identify(request);
  {
    std::lock_guard lock(mutex_);
    log_.push_back(request);
  }
  return live_->arrived(request.target, request.headers, request.user);
}

FakeService::Answer FakeService::answer(Request request) {
  // The user is resolved before logging so that the log entry names him, and logging comes before
  // any latch so that a test can inspect a request still being held.
  identify(request);
  {
    std::lock_guard lock(mutex_);
    log_.push_back(request);
  }
  // take_script has already used up a one-time script at this point. A pass script with neither
  // latch nor delay skips the block and ends in the same dispatch below.
  if (auto s = take_script(request.method, request.path); s && (s->latch || s->delay.count() > 0 || s->kind != Script::Kind::pass)) {
    // The latch comes first, so the delay starts only after it opens. The service's mutex is not
    // held during either wait, and other requests go on meanwhile.
    if (s->latch) s->latch->hold();
    if (s->delay.count() > 0) std::this_thread::sleep_for(s->delay);
    switch (s->kind) {
      case Script::Kind::pass: {
        // Dispatching happens after the latch and the delay, so the handler sees the data as it is
        // then, including what a test changed while holding the request.
        Response r = dispatch(request);
        return {Script::Kind::reply, raw_response(r.status, r.content_type, r.headers, r.body, r.body.size()), true};
      }
      case Script::Kind::close: return {Script::Kind::close, "", false};
      case Script::Kind::lost:
        (void)dispatch(request);
        return {Script::Kind::close, "", false};
      case Script::Kind::stream: {
        // Only the head is built here and the byte count is handed on with it. The status is
        // always 200, and the script's status, body and extra headers are not used.
        std::string head = "HTTP/1.1 200 OK\r\nContent-Type: " + s->content_type + "\r\n";
        head += s->stream_declared ? "Content-Length: " + std::to_string(s->stream_bytes) + "\r\n\r\n"
                                   : std::string("Connection: close\r\n\r\n");
        return {Script::Kind::stream, std::move(head), false, s->stream_bytes};
      }
      case Script::Kind::truncate:
        return {Script::Kind::truncate, raw_response(s->status, s->content_type, s->headers, s->body, s->body.size() / 2),
                false};
      case Script::Kind::reply: break;
    }
    // A scripted reply never reaches the route, so it changes none of the service's data.
    return {Script::Kind::reply, raw_response(s->status, s->content_type, s->headers, s->body, s->body.size()), true};
  }
  Response r = dispatch(request);
  return {Script::Kind::reply, raw_response(r.status, r.content_type, r.headers, r.body, r.body.size()), true};
}

void FakeService::add_org(const std::string& id, const std::string& name, const std::string& module,
                          const std::string& owner) {
  std::lock_guard lock(mutex_);
  // The profile is left empty, so cases created in such an organisation through /m/:module/cases
  // come out private. An existing organisation with this id is replaced.
  orgs_[id] = Organisation{name, module, "", {{owner, "owner"}}};
}

// Organisations and members: "my_role" left out for owners and "member_count" null for a
// single member, so the client's defaults are exercised; only owners change members.
void FakeService::add_org_routes() {
  // An empty result means the user is not a member, and the handlers test for that. They capture
  // this lambda by copy because they run after add_org_routes has returned.
  auto role_of = [](const Organisation& o, const std::string& user) {
    for (const auto& [id, role] : o.members)
      if (id == user) return role;
    return std::string();
  };
  route("GET", "/v1/orgs", [this, role_of](const Request& r) {
    return locked([&] {
      Json list = Json::array();
      for (const auto& [id, o] : orgs_) {
        const std::string role = role_of(o, r.user);
        if (role.empty()) continue;
        Json item = {{"id", id}, {"name", o.name}, {"module", o.module}, {"profile", o.profile}};
        if (role != "owner") item["my_role"] = role;
        item["member_count"] = o.members.size() == 1 ? Json(nullptr) : Json(o.members.size());
        list.push_back(item);
      }
      return Response::json(200, list.dump());
    });
  });
  route("POST", "/v1/orgs", [this](const Request& r) {
    Json body = parse_body(r.body);
    const std::string client = r.headers.contains("x-vendrix-client") ? r.headers.at("x-vendrix-client") : "";
    // The module is the part of the client header before the slash: "dumvel/2" gives "dumvel".
    // Without a slash the whole value is taken, and without the header the module is empty.
    const std::string module = client.substr(0, client.find('/'));
    // The id is taken in a lock of its own that ends here, because add_org below locks again.
    std::string id = locked([&] { return "org-" + std::to_string(++counter_); });
    add_org(id, text_of(body, "name"), module, r.user);
    return Response::json(201, Json{{"id", id}, {"name", text_of(body, "name")}, {"module", module},
                                    {"profile", text_of(body, "profile")}}.dump());
  });
  route("GET", "/v1/orgs/:org/members", [this, role_of](const Request& r) {
    return locked([&] {
      auto it = orgs_.find(r.params[0]);
      // Outsiders get the same 404 as for an unknown organisation, so the reply does not tell them
      // that it exists.
      if (it == orgs_.end() || role_of(it->second, r.user).empty()) return Response::error(404, "нет такой организации");
      Json list = Json::array();
      for (const auto& [id, role] : it->second.members) {
        // A member may have no stored user, for instance after deleting the account, so the e-mail
        // and name fall back to empty strings.
        auto u = users_.find(id);
        list.push_back({{"user", id}, {"email", u == users_.end() ? "" : u->second.email},
                        {"display_name", u == users_.end() ? "" : u->second.display_name}, {"role", role},
                        {"joined_at", "2024-01-01T00:00:00Z"}});
      }
      return Response::json(200, list.dump());
    });
  });
  route("POST", "/v1/orgs/:org/members", [this, role_of](const Request& r) {
    Json body = parse_body(r.body);
    return locked([&] {
      auto it = orgs_.find(r.params[0]);
      if (it == orgs_.end()) return Response::error(404, "нет такой организации");
      // Anyone but an owner gets 403 before the e-mail is looked at, so the later 404 about a
      // missing user reaches owners only.
      if (role_of(it->second, r.user) != "owner") return Response::error(403, "только владелец", "forbidden");
      for (const auto& [id, u] : users_) {
        if (u.email != text_of(body, "email")) continue;
        it->second.members.emplace_back(id, text_of(body, "role"));
        return Response::json(200, Json{{"user", id}, {"email", u.email}, {"display_name", u.display_name},
                                        {"role", text_of(body, "role")}, {"joined_at", "2024-01-02T00:00:00Z"}}.dump());
      }
      return Response::error(404, "нет такого пользователя");
    });
  });
  route("DELETE", "/v1/orgs/:org/members/:user", [this, role_of](const Request& r) {
    return locked([&] {
      auto it = orgs_.find(r.params[0]);
      if (it == orgs_.end()) return Response::error(404, "нет такой организации");
      // A member may remove himself, while removing anybody else takes an owner. Removing someone
      // who is not a member changes nothing and still answers 204.
      if (r.params[1] != r.user && role_of(it->second, r.user) != "owner")
        return Response::error(403, "только владелец", "forbidden");
      std::erase_if(it->second.members, [&](const auto& m) { return m.first == r.params[1]; });
      return Response::json(204, "");
    });
  });
  add_admin_routes();
  add_invite_routes();
}

// Renaming, deleting, roles and the hand-over: owners only.
void FakeService::add_admin_routes() {
  // The organisation `r` names when its caller owns it, else the refusal.
  auto owned = [this](const Request& r) -> std::pair<Organisation*, std::optional<Response>> {
    // Call this with the lock held and use the pointer only under that same lock, since it points
    // into orgs_. Exactly one half of the pair is set: the organisation or the refusal. Members
    // who are not owners and outsiders both get 403.
    auto it = orgs_.find(r.params[0]);
    if (it == orgs_.end()) return {nullptr, Response::error(404, "нет такой организации")};
    for (const auto& [id, role] : it->second.members)
      if (id == r.user && role == "owner") return {&it->second, std::nullopt};
    return {nullptr, Response::error(403, "только владелец", "forbidden")};
  };
  route("PATCH", "/v1/orgs/:org", [this, owned](const Request& r) {
    Json body = parse_body(r.body);
    return locked([&] {
      auto [org, refused] = owned(r);
      if (refused) return *refused;
      org->name = text_of(body, "name");
      return Response::json(204, "");
    });
  });
  route("DELETE", "/v1/orgs/:org", [this, owned](const Request& r) {
    return locked([&] {
      auto [org, refused] = owned(r);
      if (refused) return *refused;
      // This destroys what `org` points to, so the pointer must not be used below. The key comes
      // from the request for that reason too.
      orgs_.erase(r.params[0]);
      return Response::json(204, "");
    });
  });
  route("PUT", "/v1/orgs/:org/members/:user", [this, owned](const Request& r) {
    Json body = parse_body(r.body);
    return locked([&] {
      auto [org, refused] = owned(r);
      if (refused) return *refused;
      // A user who is not a member matches nothing, and the reply is still 204.
      for (auto& [id, role] : org->members)
        if (id == r.params[1]) role = text_of(body, "role");
      return Response::json(204, "");
    });
  });
  route("POST", "/v1/orgs/:org/transfer", [this, owned](const Request& r) {
    Json body = parse_body(r.body);
    return locked([&] {
      auto [org, refused] = owned(r);
      if (refused) return *refused;
      const std::string to = text_of(body, "user_id");
      bool member = false;
      for (auto& [id, role] : org->members) {
        // The new owner is tested first, so an owner who names himself stays owner. Otherwise he
        // becomes an admin in the same pass.
        if (id == to) member = true, role = "owner";
        else if (id == r.user) role = "admin";
      }
      if (!member) return Response::error(404, "нет такого участника");
      return Response::json(204, "");
    });
  });
}

// Invitations both ways, and who of an organisation has a live connection open.
void FakeService::add_invite_routes() {
  // The organisation's view of an invitation. The invitee's view in /v1/me/invites is built
  // separately and adds the organisation's name and the inviter.
  auto sent = [](const std::string& id, const Invitation& i) {
    return Json{{"id", id}, {"email", i.email}, {"role", i.role}, {"created_at", "2024-02-01T00:00:00Z"},
                {"expires_at", "2024-02-08T00:00:00Z"}};
  };
  auto member_of = [this](const std::string& org, const std::string& user) {
    auto it = orgs_.find(org);
    // An unknown organisation counts as having no members, so the callers need one test and one
    // 404 for both cases.
    if (it == orgs_.end()) return false;
    for (const auto& [id, role] : it->second.members)
      if (id == user) return true;
    return false;
  };
  route("GET", "/v1/orgs/:org/invites", [this, sent, member_of](const Request& r) {
    return locked([&] {
      if (!member_of(r.params[0], r.user)) return Response::error(404, "нет такой организации");
      Json list = Json::array();
      for (const auto& [id, i] : invitations_)
        if (i.org == r.params[0]) list.push_back(sent(id, i));
      return Response::json(200, list.dump());
    });
  });
  route("POST", "/v1/orgs/:org/invites", [this, sent, member_of](const Request& r) {
    Json body = parse_body(r.body);
    return locked([&] {
      if (!member_of(r.params[0], r.user)) return Response::error(404, "нет такой организации");
      const std::string id = "inv-" + std::to_string(++counter_);
      // The e-mail is not checked against the stored users, so somebody can be invited before
      // registering. The invitation shows up once an account with that e-mail exists.
      invitations_[id] = Invitation{r.params[0], text_of(body, "email"), text_of(body, "role"), r.user};
      return Response::json(201, sent(id, invitations_[id]).dump());
    });
  });
  route("DELETE", "/v1/orgs/:org/invites/:invite", [this](const Request& r) {
    return locked([&] {
      auto it = invitations_.find(r.params[1]);
      // The invitation must belong to the organisation in the path; one from another organisation
      // is reported as missing.
      if (it == invitations_.end() || it->second.org != r.params[0]) return Response::error(404, "нет такого приглашения");
      invitations_.erase(it);
      return Response::json(204, "");
    });
  });
  // The invitation addressed to the caller, or nothing.
  auto mine = [this](const Request& r) -> std::map<std::string, Invitation>::iterator {
    auto it = invitations_.find(r.params[0]);
    auto u = users_.find(r.user);
    // Unknown invitation, unknown caller and somebody else's e-mail all give end(), which the
    // routes answer with one 404. The iterator is valid only under the lock it was found in.
    if (it == invitations_.end() || u == users_.end() || it->second.email != u->second.email) return invitations_.end();
    return it;
  };
  route("GET", "/v1/me/invites", [this](const Request& r) {
    return locked([&] {
      Json list = Json::array();
      auto u = users_.find(r.user);
      for (const auto& [id, i] : invitations_) {
        // Invitations hold an e-mail and not a user id, so the match is an exact comparison with
        // the caller's current address.
        if (u == users_.end() || i.email != u->second.email) continue;
        const Organisation& o = orgs_.at(i.org);
        list.push_back({{"id", id}, {"org", i.org}, {"org_name", o.name}, {"module", o.module}, {"profile", o.profile},
                        {"role", i.role}, {"invited_by", i.invited_by}, {"expires_at", "2024-02-08T00:00:00Z"}});
      }
      return Response::json(200, list.dump());
    });
  });
  route("POST", "/v1/me/invites/:invite/accept", [this, mine](const Request& r) {
    return locked([&] {
      auto it = mine(r);
      if (it == invitations_.end()) return Response::error(404, "нет такого приглашения");
      // The role is read through `it`, so the member must be added before the invitation is
      // erased. Erasing it also makes a second accept answer 404.
      orgs_.at(it->second.org).members.emplace_back(r.user, it->second.role);
      invitations_.erase(it);
      return Response::json(204, "");
    });
  });
  route("DELETE", "/v1/me/invites/:invite", [this, mine](const Request& r) {
    return locked([&] {
      auto it = mine(r);
      if (it == invitations_.end()) return Response::error(404, "нет такого приглашения");
      // Declining only drops the invitation; the membership is not touched.
      invitations_.erase(it);
      return Response::json(204, "");
    });
  });
  route("GET", "/v1/orgs/:org/presence", [this, member_of](const Request& r) {
    // The connections are read before the lock is taken, so the list may be slightly older than
    // the membership it is filtered by.
    const auto open = live_->open_connections();
    return locked([&] {
      if (!member_of(r.params[0], r.user)) return Response::error(404, "нет такой организации");
      Json list = Json::array();
      for (const auto& c : open) {
        // A user with two open connections gets two entries, one per device, and connections of
        // non-members are skipped.
        if (!member_of(r.params[0], c.user)) continue;
        auto query = [&](const std::string& key) {
          const std::string mark = key + "=";
          // The search starts at the "?", and a target without one gives "". For
          // "/live?program=dumvel&device=pc" the key "program" yields "dumvel", up to the "&".
          // With no "&" left the length is huge and substr stops at the end.
          auto at = c.target.find(mark, c.target.find('?'));
          if (at == std::string::npos) return std::string();
          at += mark.size();
          return percent_decode(c.target.substr(at, c.target.find('&', at) - at));
        };
        list.push_back({{"user", c.user}, {"program", query("program")}, {"device", query("device")},
                        {"name", query("name")}, {"since", "2024-03-01T00:00:00Z"}});
      }
      return Response::json(200, list.dump());
    });
  });
}

void FakeService::add_builtin_routes() {
  // dispatch prefers routes added later, so a suite's replacements must be registered after this
  // has run.
  add_org_routes();
  route("POST", "/v1/auth/login", [this](const Request& r) {
    Json body = parse_body(r.body);
    const std::string email = text_of(body, "email"), password = text_of(body, "password");
    // Only the lookup runs under the lock, since auth_reply takes it again. An empty id stands for
    // no match, and a wrong password and an unknown e-mail get the same 401.
    std::string id = locked([&] {
      for (const auto& [uid, u] : users_)
        if (u.email == email && u.password == password) return uid;
      return std::string();
    });
    if (id.empty()) return Response::error(401, "неверный e-mail или пароль", "invalid_credentials");
    return Response::json(200, auth_reply(id));
  }, Auth::none);

  route("POST", "/v1/auth/register", [this](const Request& r) {
    Json body = parse_body(r.body);
    User u{"", text_of(body, "email"), text_of(body, "password"), text_of(body, "display_name"), false, {}};
    bool taken = locked([&] {
      for (const auto& [uid, existing] : users_)
        if (existing.email == u.email) return true;
      // The lambda fills in the id of the outer `u`, which add_user needs as its key. A refused
      // registration returns earlier and uses up no number.
      u.id = "user-" + std::to_string(++counter_);
      return false;
    });
    if (taken) return Response::error(409, "этот e-mail уже занят", "email_taken");
    add_user(u);
    return Response::json(200, auth_reply(u.id));
  }, Auth::none);

  route("POST", "/v1/auth/refresh", [this](const Request& r) {
    const std::string old = text_of(parse_body(r.body), "refresh_token");
    // Lookup, removal and the new pair share one lock, so of two requests with the same old token
    // only one succeeds. The tokens are made here because issue takes the lock itself.
    std::optional<Json> pair = locked([&]() -> std::optional<Json> {
      auto it = refresh_.find(old);
      if (it == refresh_.end()) return std::nullopt;
      // The user id must be copied before the erase below destroys the entry it comes from.
      const std::string uid = it->second;
      refresh_.erase(it);  // rotation: the old one is used up
      Json p = Json::object();
      std::string access = new_token("access"), refresh = new_token("refresh");
      access_[access] = uid;
      refresh_[refresh] = uid;
      p["access_token"] = access;
      p["refresh_token"] = refresh;
      p["expires_in"] = expires_in_;
      return p;
    });
    if (!pair) return Response::error(401, "сеанс отозван", "unauthenticated");
    return Response::json(200, pair->dump());
  }, Auth::none);

  route("POST", "/v1/auth/logout", [this](const Request& r) {
    const std::string token = text_of(parse_body(r.body), "refresh_token");
    // Only the refresh token goes; the access token issued with it works until revoke_sessions. An
    // unknown token is no error.
    locked([&] { return refresh_.erase(token); });
    return Response::json(200, "{}");
  }, Auth::none);

  route("POST", "/v1/auth/logout-everywhere", [this](const Request& r) {
    revoke_sessions(r.user);
    return Response::json(200, "{}");
  });

  // One-time hand-off codes: a used or unknown one answers 401.
  route("POST", "/v1/me/device-handoff", [this](const Request& r) {
    std::string code = locked([&] {
      std::string c = "handoff-" + std::to_string(++counter_);
      // The code stands for the account that asked for it, and whoever redeems it gets a separate
      // session of that account.
      handoffs_[c] = r.user;
      return c;
    });
    return Response::json(200, Json{{"code", code}}.dump());
  });

  route("POST", "/v1/auth/device-handoff", [this](const Request& r) {
    const std::string code = text_of(parse_body(r.body), "code");
    std::string id = locked([&] {
      auto it = handoffs_.find(code);
      if (it == handoffs_.end()) return std::string();
      std::string uid = it->second;
      handoffs_.erase(it);
      return uid;
    });
    if (id.empty()) return Response::error(401, "код уже использован", "unauthenticated");
    return Response::json(200, auth_reply(id));
  }, Auth::none);

  // A password change revokes every session of the account.
  route("PUT", "/v1/me/password", [this](const Request& r) {
    Json body = parse_body(r.body);
    std::optional<User> u = user(r.user);
    // The missing user is tested first, as the comparison reads through `u`. Both cases give the
    // same 403.
    if (!u || text_of(body, "current_password") != u->password) return Response::error(403, "неверный пароль", "wrong_password");
    u->password = text_of(body, "new_password");
    update_user(*u);
    // This includes the session that made the request, so the client has to sign in again with the
    // new password.
    revoke_sessions(u->id);
    return Response::json(204, "");
  });

  // Deleting the account needs its password in the body.
  route("DELETE", "/v1/me", [this](const Request& r) {
    std::optional<User> u = user(r.user);
    if (!u || text_of(parse_body(r.body), "password") != u->password) return Response::error(403, "неверный пароль", "wrong_password");
    revoke_sessions(u->id);
    // Memberships are left in orgs_, which is why the member lists have to cope with ids that have
    // no user.
    locked([&] { return users_.erase(u->id); });
    return Response::json(204, "");
  });

  route("GET", "/v1/me", [this](const Request& r) {
    std::optional<User> u = user(r.user);
    if (!u) return Response::error(404, "нет такого пользователя");
    // user_json is already JSON text, so it is put in as it is; quoting it would turn the object
    // into a string.
    return Response::json(200, "{\"user\":" + user_json(*u) + "}");
  });
}

}  // namespace test_support
