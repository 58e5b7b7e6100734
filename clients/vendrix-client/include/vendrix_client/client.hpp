// The service client: one blocking object shared by every part of the program that talks
// to the maker's cloud service. Clones share the session, the access token, the locks,
// the stores and the connection pool.
//
// Locks, always in this order: the keyring lock (a key sync's whole run, network
// included, and a key import), the refresh lock (one token refresh at a time, held across
// its exchange), then the state lock (short reads and updates only, never across an
// exchange or a shared-store access).
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vendrix_client/address.hpp"
#include "vendrix_client/e2e/local.hpp"
#include "vendrix_client/e2e/scope.hpp"
#include "vendrix_client/error.hpp"
#include "vendrix_client/files.hpp"
#include "vendrix_client/json.hpp"
#include "vendrix_client/live.hpp"
#include "vendrix_client/model.hpp"
#include "vendrix_client/store.hpp"

namespace vendrix_client::client {

template <class T>
using Result = std::expected<T, Error>;

enum class Method { Get, Post, Put, Patch, Delete };
std::string_view method_name(Method m);

// What an exchange brought back: the HTTP status and the body (UTF-8 text for JSON).
struct Reply {
  std::uint16_t status = 0;
  std::string body;
};

// A file part's bytes with the lower-case hexadecimal SHA-256 of those bytes.
struct Bytes {
  std::string data;
  std::string sha256;
  static Bytes of(std::string data);
};

// What the token gate hands out: the session's server and a bearer token.
struct Access {
  std::string server;
  std::string token;
};

using Clock = std::function<std::chrono::steady_clock::time_point()>;

// Seams for tests; the defaults are the program's.
struct Settings {
  std::chrono::milliseconds exchange_limit{30'000};   // one whole exchange
  std::size_t json_cap = 10 * 1024 * 1024;            // a JSON reply body
  std::size_t bytes_allowance = 64 * 1024;            // a byte reply beyond its expected size
  std::uint64_t smallest_part = files::kSmallestPart; // of an upload in more than one part
  std::string extra_ca_file;                          // one more trusted root (PEM), never fewer checks
};

// The session and its token, under the state lock.
struct State {
  Saved saved;
  std::optional<std::string> access;
  std::chrono::steady_clock::time_point expiry{};
  bool loaded = false;
  bool offered = false;
};

using e2e::Keys;

// The default server of this build ("" when the build names none).
std::string_view build_default_server();

class Client {
 public:
  // The program, the session store and the shared single-sign-on store (may be null).
  Client(Program program, std::shared_ptr<SecretStore> session, std::shared_ptr<SecretStore> sso = nullptr);

  // Builder steps, before the client is shared.
  Client with_default_server(std::string_view server) &&;
  Client with_clock(Clock clock) &&;
  Client with_settings(Settings settings) &&;
  // The key store in place of the in-memory one, with a new keyring lock.
  Client with_keys(std::shared_ptr<SecretStore> store) &&;

  const Program& program() const { return program_; }
  const std::string& default_server() const { return default_server_; }
  const Keys& keys() const;
  const Settings& settings() const;

  // ---- the state --------------------------------------------------------------------
  class Guard {
   public:
    State* operator->() { return state_; }
    State& operator*() { return *state_; }

   private:
    friend class Client;
    Guard(std::unique_lock<std::mutex> lock, State* state) : lock_(std::move(lock)), state_(state) {}
    std::unique_lock<std::mutex> lock_;
    State* state_;
  };
  // Takes the state lock; the first time, the session is read from its store.
  Guard lock() const;
  std::chrono::steady_clock::time_point now() const;

  // ---- exchanges --------------------------------------------------------------------
  // One JSON exchange; a body is sent for Post/Put/Patch ("{}" when none) and for a
  // Delete that has one, compact with keys in ascending order.
  Result<Reply> send(Method method, std::string_view server, std::string_view path,
                     const std::optional<std::string>& token, const std::optional<json::Value>& body) const;
  // One raw exchange for file parts: Get without a body or Put with one.
  Result<Reply> send_bytes(Method method, std::string_view server, std::string_view path, std::string_view token,
                           const std::optional<Bytes>& body, std::size_t expected_size) const;

  // The reply rule: outside 2xx the service's error; an empty text reads as null.
  template <class T>
  static Result<T> parse(const Reply& reply) {
    if (reply.status < 200 || reply.status > 299) return std::unexpected(Error::from_reply(reply.status, reply.body));
    auto value = json::read_text<T>(reply_text(reply.body));
    if (!value) return std::unexpected(Error::unexpected_reply(reply.status));
    return std::move(*value);
  }

  // ---- the token gate and calls ---------------------------------------------------
  Result<Access> access(const std::optional<std::string>& stale = std::nullopt) const;
  Result<Access> access_token(const std::optional<std::string>& stale = std::nullopt) const { return access(stale); }

  template <class T>
  Result<T> call(Method method, std::string_view path, const std::optional<json::Value>& body = std::nullopt) const {
    const bool first = take_offer_mark();
    auto reply = authorised(method, path, body);
    if (!reply) return std::unexpected(std::move(reply.error()));
    auto result = parse<T>(*reply);
    if (result && first && path != "/me/device-handoff") offer_to_neighbours();
    return result;
  }
  Result<std::string> call_bytes(Method method, std::string_view path, const std::optional<Bytes>& body,
                                 std::size_t expected_size) const;

  template <class T>
  Result<T> anonymous(std::string_view server, std::string_view path, const json::Value& body) const {
    auto reply = send(Method::Post, server, path, std::nullopt, body);
    if (!reply) return std::unexpected(std::move(reply.error()));
    return parse<T>(*reply);
  }

  // The generic authorised call: the caller's whole path, a method by name.
  Result<json::Value> request(std::string_view method, std::string_view path,
                              const std::optional<json::Value>& body = std::nullopt) const;

  // Ends the session here: this program's offers leave the shared store, the refresh and
  // access tokens are cleared, the last account's names stay.
  void forget_session() const;

  // ---- sign-in and session ---------------------------------------------------------
  Result<Profile> sign_in(std::string_view server, std::string_view email, std::string_view password) const;
  Result<Profile> sign_up(const model::SignUp& form) const;
  Profile signed_in(std::string server, model::AuthReply reply) const;
  Result<void> adopt(std::string_view server, std::string_view email, std::string_view refresh) const;
  Profile remember(model::UserReply user) const;
  Result<Profile> profile() const;
  Status status() const;
  void sign_out() const;
  Result<void> sign_out_everywhere() const;

  // ---- single sign-on (the shared store) -------------------------------------------
  // Publishes this program's offer for the current session; silent.
  void offer_to_neighbours() const;
  // Removes this program's offers from the shared store.
  void drop_own_offer() const;
  // The offers of the maker's other programs.
  std::vector<model::Offer> offers() const;
  // Signs in with another program's offer for that server and e-mail, without a password.
  Result<Profile> continue_as(std::string_view server, std::string_view email) const;

  // ---- account settings and devices -----------------------------------------------
  Result<Profile> rename(std::string_view name) const;
  Result<Profile> change_password(std::string_view current, std::string_view new_password) const;
  Result<void> change_email(std::string_view new_email, std::string_view password) const;
  Result<void> forgot_password(std::string_view server, std::string_view email) const;
  Result<void> resend_verification() const;
  Result<std::vector<model::Device>> devices() const;
  Result<void> end_device(std::string_view id) const;
  Result<void> delete_account(std::string_view password) const;

  // ---- organisations and members ---------------------------------------------------
  Result<std::vector<model::Org>> orgs(const std::optional<std::string>& module = std::nullopt) const;
  Result<model::Org> create_org(std::string_view name, std::string_view profile) const;
  Result<void> rename_org(std::string_view org, std::string_view name) const;
  Result<void> delete_org(std::string_view org) const;
  Result<std::vector<model::Member>> members(std::string_view org) const;
  Result<model::Member> add_member(std::string_view org, std::string_view email, model::Role role) const;
  Result<void> set_role(std::string_view org, std::string_view user, model::Role role) const;
  Result<void> remove_member(std::string_view org, std::string_view user) const;
  Result<void> leave_org(std::string_view org) const;
  Result<void> transfer_org(std::string_view org, std::string_view user) const;

  // ---- invitations and presence ----------------------------------------------------
  Result<std::vector<model::SentInvite>> org_invites(std::string_view org) const;
  Result<model::SentInvite> invite(std::string_view org, std::string_view email, model::Role role) const;
  Result<void> revoke_invite(std::string_view org, std::string_view invite) const;
  Result<std::vector<model::IncomingInvite>> my_invites() const;
  Result<void> accept_invite(std::string_view invite) const;
  Result<void> decline_invite(std::string_view invite) const;
  Result<std::vector<model::Online>> presence(std::string_view org) const;

  // ---- end-to-end keys (src/e2e) ----------------------------------------------------
  // The keyring lock is taken before the refresh and state locks, never inside them.
  Result<std::string> account_key() const;
  // With the keyring lock held: the account's entry, made and written when missing.
  Result<e2e::Account> e2e_account(e2e::Keyring& keyring) const;
  // With the keyring lock held: files a key under the identity's account (see e2e::remember).
  Result<void> e2e_remember(const e2e::Identity& who, std::string_view scope, std::uint32_t version,
                            vendrix_e2e::KeyView key) const;
  Result<std::optional<e2e::HeldKey>> e2e_key(std::string_view scope, std::optional<std::uint32_t> version) const;
  Result<std::string> e2e_export() const;
  Result<std::size_t> e2e_import(std::string_view text) const;

  Result<e2e::ScopeNames> e2e_scope(std::string_view name) const;
  Result<e2e::E2eStatus> e2e_sync(std::string_view name) const;
  Result<std::vector<e2e::Grant>> e2e_wrap_for(vendrix_e2e::KeyView key, std::string_view scope, std::uint32_t version,
                                               const std::vector<e2e::Target>& targets) const;

  Result<e2e::HeldKey> e2e_key_or_sync(std::string_view name, std::string_view canonical,
                                       std::optional<std::uint32_t> wanted) const;
  Result<std::string> e2e_seal(std::string_view name, std::string_view context,
                               std::span<const std::uint8_t> plain) const;
  Result<std::vector<std::uint8_t>> e2e_open(std::string_view name, std::string_view context,
                                             std::string_view sealed) const;
  Result<std::string> e2e_hash(std::string_view name, std::span<const std::uint8_t> value) const;

  // ---- the file store (files.hpp) ----------------------------------------------------
  // Digests the file and opens an upload of it.
  Result<files::UploadSession> start_upload(const std::filesystem::path& path, const files::FileUpload& upload) const;
  // Sends the parts the service still lacks, then completes; the completion's reply.
  Result<json::Value> continue_upload(std::string_view upload_id, const std::filesystem::path& path,
                                      const files::Progress& progress) const;
  Result<files::UploadSession> upload_status(std::string_view upload_id) const;
  Result<void> cancel_upload(std::string_view upload_id) const;
  // Fetches one stored version into a temporary file beside `destination`, keeping what
  // an earlier attempt verified, and renames it into place once whole.
  Result<void> download_file(std::string_view file_id, std::optional<std::int64_t> version,
                             const std::filesystem::path& destination, const files::Progress& progress) const;
  Result<void> delete_file(std::string_view file_id) const;

  // ---- the live channel (live.hpp) -------------------------------------------------
  // Starts the channel on a thread named "vendrix-live" with a clone of this client;
  // returns at once. The handle stops it.
  Live listen(std::string device, std::string name, live::Callback callback, live::Timing timing = {}) const;

 private:
  struct Shared;

  // An authorised call whose successful reply (any JSON, or empty) is discarded.
  Result<void> call_void(Method method, std::string_view path, const std::optional<json::Value>& body = std::nullopt) const;
  static std::string_view reply_text(std::string_view body);
  bool take_offer_mark() const;
  Result<Reply> authorised(Method method, std::string_view path, const std::optional<json::Value>& body) const;
  Result<Access> refresh_under_lock(const std::optional<std::string>& stale) const;
  bool fresh(const State& state, const std::optional<std::string>& stale) const;
  void expire_at(State& state, std::int64_t expires_in) const;
  // Ends the session only while it still holds `refresh`.
  void forget_if(std::string_view refresh) const;
  void forget(std::optional<std::string_view> only_while) const;

  Program program_;
  std::string default_server_;
  std::shared_ptr<Shared> shared_;
};

}  // namespace vendrix_client::client

namespace vendrix_client {
using client::Client;
using client::Method;
}  // namespace vendrix_client
