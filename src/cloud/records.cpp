// The cases shared with an organisation: service records of kind "dumvel.case" whose data
// is sealed under the organisation's key scope.
#include <openssl/rand.h>

#include <cstdlib>
#include <deque>
#include <mutex>

#include <fmt/format.h>

#include "cloud/orgs.hpp"
#include "cloud/vault.hpp"
#include "vendrix_client/files.hpp"

namespace dumvel::cloud::orgs {

namespace {

using vendrix_client::json::Fields;
using vendrix_client::json::Shape;

// A query value as a form field: letters, digits and "*-._" stay, a blank is "+".
std::string form_encoded(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (alnum || c == '*' || c == '-' || c == '.' || c == '_')
      out += static_cast<char>(c);
    else if (c == ' ')
      out += '+';
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

TeamCase team_case(CoreRecord record, Json data, bool locked) {
  TeamCase c;
  c.id = std::move(record.id);
  c.org_id = record.org.value_or("");
  c.owner_user_id = std::move(record.owner);
  c.visibility = std::move(record.visibility);
  c.data = std::move(data);
  c.version = record.version;
  c.updated_at = std::move(record.updated_at);
  c.updated_by = std::move(record.updated_by);
  c.locked = locked;
  return c;
}

// The keys of creations the service may have made without this computer hearing of it (the
// reply lost, unreadable or a server error), by account, organisation and the case as sealed.
// The same case created again goes with its earlier key, and the service answers with the
// case it made, if it made one. Kept for the run; the oldest go first past kKept.
class PendingKeys {
 public:
  std::string key_for(const std::string& creation) {
    std::lock_guard lock(mutex_);
    for (const auto& [made, key] : pending_)
      if (made == creation) return key;
    if (pending_.size() == kKept) pending_.pop_front();
    pending_.emplace_back(creation, idempotency_key());
    return pending_.back().second;
  }
  void forget(const std::string& creation) {
    std::lock_guard lock(mutex_);
    std::erase_if(pending_, [&](const auto& entry) { return entry.first == creation; });
  }

 private:
  static constexpr std::size_t kKept = 64;
  std::mutex mutex_;
  std::deque<std::pair<std::string, std::string>> pending_;
};

PendingKeys& pending_keys() {
  static PendingKeys keys;
  return keys;
}

std::string creation_of(const vendrix_client::Client& client, std::string_view org, const Json& plain) {
  const Account account = Account::of(client);
  return fmt::format("{}\n{}\n{}\n{}", account.server, account.email, org, plain_text(plain));
}

}  // namespace

vendrix_client::json::Read<CoreRecord> CoreRecord::from_json(const Json& v) {
  Fields f(v, Shape::object, {"id", "org", "owner", "visibility", "data", "version", "updated_at", "updated_by"});
  CoreRecord r{f.get<std::string>("id"),         f.nullable<std::string>("org"), f.get<std::string>("owner"),
               f.get<std::string>("visibility"), f.get<Json>("data"),            f.get<std::int64_t>("version"),
               f.get<std::string>("updated_at"), f.get<std::string>("updated_by")};
  return f.done(std::move(r));
}

std::string idempotency_key() {
  std::vector<std::uint8_t> raw(16);
  if (RAND_bytes(raw.data(), static_cast<int>(raw.size())) != 1) std::abort();  // no randomness: nothing is safe
  return vendrix_client::files::hex(raw);
}

Said<void> expect_ok(const Reply& reply) {
  if (reply.status >= 200 && reply.status <= 299) return {};
  return std::unexpected(error_message(reply.status, reply.body));
}

Said<std::vector<TeamCase>> list_org_cases(const vendrix_client::Client& client, std::string_view org) {
  auto reply = session::send(client, Method::Get,
                             fmt::format("/records?org_id={}&kind={}", form_encoded(org), form_encoded(kCaseKind)));
  if (!reply) return std::unexpected(reply.error());
  auto records = parse<std::vector<CoreRecord>>(*reply);
  if (!records) return std::unexpected(records.error());
  std::vector<TeamCase> out;
  out.reserve(records->size());
  for (CoreRecord& record : *records) {
    // Opened under the organisation asked for, whatever the record names.
    auto opened = open_case(client, org, record.data);
    if (!opened) return std::unexpected(opened.error());
    const bool locked = !opened->has_value();
    out.push_back(team_case(std::move(record), locked ? Json::object() : std::move(**opened), locked));
  }
  return out;
}

Said<TeamCase> create_org_case(const vendrix_client::Client& client, std::string_view org, const Json& case_value) {
  auto sealed = seal_case(client, org, case_value);
  if (!sealed) return std::unexpected(sealed.error());
  const std::string creation = creation_of(client, org, sealed->plain);
  Json body = Json::object();
  body["org_id"] = std::string(org);
  body["data"] = std::move(sealed->data);
  // The resend after a 401 and a later try of the same case carry the same key, so the
  // service sees one case.
  body["key"] = pending_keys().key_for(creation);
  auto reply = session::send(client, Method::Post, fmt::format("/m/{}/cases", kModule), std::move(body));
  if (!reply) {
    if (!reply.error().starts_with(session::kCannotConnect)) return std::unexpected(reply.error());
    return std::unexpected(reply.error() +
                           " — возможно, сервер уже получил дело: создайте его ещё раз с теми же данными, второго "
                           "дела не появится");
  }
  // Refused: nothing was made, and the next try is a creation of its own.
  if (reply->status >= 400 && reply->status <= 499) pending_keys().forget(creation);
  auto record = parse<CoreRecord>(*reply);
  if (!record) return std::unexpected(record.error());
  pending_keys().forget(creation);
  return team_case(std::move(*record), std::move(sealed->plain), false);
}

Said<std::int64_t> update_org_case(const vendrix_client::Client& client, std::string_view org, std::string_view case_id,
                                   const Json& case_value, std::int64_t base_version) {
  if (auto checked = check_id(case_id); !checked) return std::unexpected(checked.error());
  auto sealed = seal_case(client, org, case_value);
  if (!sealed) return std::unexpected(sealed.error());
  Json body = Json::object();
  body["data"] = std::move(sealed->data);
  body["base_version"] = base_version;
  auto reply = session::send(client, Method::Put, fmt::format("/records/{}", case_id), std::move(body));
  if (!reply) return std::unexpected(reply.error());
  if (reply->status == 409) return std::unexpected(std::string("дело уже изменили — обновите список и попробуйте снова"));
  auto record = parse<CoreRecord>(*reply);
  if (!record) return std::unexpected(record.error());
  return record->version;
}

Said<void> share_case(const vendrix_client::Client& client, std::string_view case_id, std::string_view email) {
  if (auto checked = check_id(case_id); !checked) return std::unexpected(checked.error());
  Json body = Json::object();
  body["email"] = std::string(email);
  body["level"] = "write";
  auto reply = session::send(client, Method::Post, fmt::format("/records/{}/share", case_id), std::move(body));
  if (!reply) return std::unexpected(reply.error());
  return expect_ok(*reply);
}

Said<void> unshare_case(const vendrix_client::Client& client, std::string_view case_id, std::string_view user_id) {
  if (auto checked = check_id(case_id); !checked) return std::unexpected(checked.error());
  if (auto checked = check_id(user_id); !checked) return std::unexpected(checked.error());
  auto reply = session::send(client, Method::Delete, fmt::format("/records/{}/share/{}", case_id, user_id));
  if (!reply) return std::unexpected(reply.error());
  return expect_ok(*reply);
}

}  // namespace dumvel::cloud::orgs
