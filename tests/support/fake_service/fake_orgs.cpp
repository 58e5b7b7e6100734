/*
 * Serves organisations and versioned case records from memory by registering handlers on a
 * FakeService. A handler checks the shape of the JSON it needs, then works inside the service's
 * lock, because organisations, users and the id counter live in the service while records_ and
 * keys_ live here. Record handlers look the record or organisation up, apply the access rule,
 * change the record in place, push an event through announce and return the record or an empty
 * 204. Tests seed the data with add_org and add_member and read copies back with records and
 * record.
 */
#include "support/fake_service/fake_orgs.hpp"

#include <algorithm>

namespace test_support {
namespace {

using Json = nlohmann::ordered_json;

// Malformed JSON becomes null instead of throwing, so the callers' is_object test turns it down
// like any other wrong body.
Json body_of(const Request& r) {
  Json v = Json::parse(r.body, nullptr, false);
  return v.is_discarded() ? Json() : v;
}

// The query's fields, form-decoded ("+" is a blank).
std::map<std::string, std::string> query_of(const std::string& target) {
  std::map<std::string, std::string> out;
  const auto q = target.find('?');
  if (q == std::string::npos) return out;
  std::string rest = target.substr(q + 1);
  // Blanks must be restored before percent-decoding, or an encoded plus would be lost too:
  // "1+2%2B3" becomes "1 2%2B3" here and "1 2+3" after decoding.
  std::replace(rest.begin(), rest.end(), '+', ' ');
  std::size_t pos = 0;
  while (pos <= rest.size()) {
    const auto amp = std::min(rest.find('&', pos), rest.size());
    const std::string pair = rest.substr(pos, amp - pos);
    const auto eq = pair.find('=');
    // Only the first "=" splits, so a value may contain more of them. A piece without "=" is
    // dropped, and a repeated name keeps its last value.
    if (eq != std::string::npos)
      out[FakeService::percent_decode(pair.substr(0, eq))] = FakeService::percent_decode(pair.substr(eq + 1));
    pos = amp + 1;
  }
  return out;
}

// The record's kind and its list of shared users are left out of the reply.
Json record_json(const FakeOrgs::Record& r) {
  return {{"id", r.id},         {"org", r.org},         {"owner", r.owner},
          {"visibility", r.visibility}, {"data", r.data}, {"version", r.version},
          {"updated_at", r.updated_at}, {"updated_by", r.updated_by}};
}

// The event the service pushes on the /live sockets of those who see the record.
std::string record_event(const FakeOrgs::Record& r, const std::string& kind) {
  // The event carries the new version but not the data, so a listener has to fetch the record to
  // see its content. The outer "kind" is the event, the one inside "subject" is the record's.
  return Json{{"kind", kind},
              {"module", "dumvel"},
              {"org", r.org},
              {"subject", {{"type", "record"}, {"kind", r.kind}, {"id", r.id}}},
              {"hint", {{"version", r.version}}}}
      .dump();
}

// Puts n into the minutes of a fixed hour: 1 gives 07:01:00, 12 gives 07:12:00, and 61 gives
// 07:01:00 again.
std::string stamp(std::int64_t n) {
  return "2026-12-16T07:" + std::string(n % 60 < 10 ? "0" : "") + std::to_string(n % 60) + ":00Z";
}

}  // namespace

// The handlers keep `this`, so the object must stay alive and in place while the service can still
// dispatch to them.
FakeOrgs::FakeOrgs(FakeService& service) : service_(service) {
  service.route("GET", "/orgs", [this](const Request& r) {
    return service_.locked([&] {
      Json list = Json::array();
      for (const auto& [id, o] : service_.orgs_)
        for (const auto& [user, role] : o.members)
          if (user == r.user)
            list.push_back({{"id", id}, {"name", o.name}, {"profile", o.profile},
                            {"created_at", "2026-12-16T06:00:00Z"}, {"my_role", role}});
      return Response::json(200, list.dump());
    });
  });
  service.route("POST", "/orgs", [this](const Request& r) {
    Json body = body_of(r);
    // is_object has to come first, since indexing an array by name throws. On an object, indexing
    // a missing name adds a null, which then fails is_string.
    if (!body.is_object() || !body["name"].is_string() || !body["profile"].is_string())
      return Response::error(400, "bad body");
    return service_.locked([&] {
      // The counter is shared with tokens, cases and invitations, so ids are unique but their
      // numbers have gaps.
      const std::string id = "org-" + std::to_string(++service_.counter_);
      service_.orgs_[id] = {body["name"].get<std::string>(), "dumvel", body["profile"].get<std::string>(), {{r.user, "owner"}}};
      return Response::json(201, Json{{"id", id}, {"name", body["name"]}, {"profile", body["profile"]},
                                      {"created_at", "2026-12-16T06:00:00Z"}, {"my_role", "owner"}}.dump());
    });
  });
  service.route("GET", "/orgs/:org/members", [this](const Request& r) {
    return service_.locked([&] {
      auto it = service_.orgs_.find(r.params[0]);
      if (it == service_.orgs_.end()) return Response::error(404, "нет такой организации");
      Json list = Json::array();
      bool member = false;
      for (const auto& [id, role] : it->second.members) {
        member = member || id == r.user;
        auto u = service_.users_.find(id);
        list.push_back({{"user", id}, {"email", u == service_.users_.end() ? "" : u->second.email}, {"role", role},
                        {"joined_at", "2026-12-16T06:00:00Z"}});
      }
      // The list is built before membership is known and thrown away here. An outsider gets the
      // same 404 as for an unknown id.
      if (!member) return Response::error(404, "нет такой организации");
      return Response::json(200, list.dump());
    });
  });
  service.route("GET", "/records", [this](const Request& r) { return list_records(r); });
  service.route("POST", "/m/:module/cases", [this](const Request& r) { return create_case(r); });
  service.route("PUT", "/records/:id", [this](const Request& r) { return update_record(r); });
  service.route("POST", "/records/:id/share", [this](const Request& r) { return share(r, true); });
  service.route("DELETE", "/records/:id/share/:user", [this](const Request& r) { return share(r, false); });
}

void FakeOrgs::add_org(const std::string& id, const std::string& name, const std::string& kind,
                       const std::string& owner) {
  service_.locked([&] {
    // The kind "buro" gives the profile "dumvel.buro", which makes new cases visible to the whole
    // organisation. An existing organisation with this id is replaced, members included.
    service_.orgs_[id] = {name, "dumvel", "dumvel." + kind, {{owner, "owner"}}};
    return 0;
  });
}

void FakeOrgs::add_member(const std::string& org, const std::string& user, const std::string& role) {
  service_.locked([&] {
    // The organisation must exist, as at() throws otherwise. Nothing looks for an earlier entry of
    // the same user, so a second call adds a second one.
    service_.orgs_.at(org).members.emplace_back(user, role);
    return 0;
  });
}

std::vector<FakeOrgs::Record> FakeOrgs::records() const {
  return service_.locked([&] { return records_; });
}

std::optional<FakeOrgs::Record> FakeOrgs::record(const std::string& id) const {
  return service_.locked([&]() -> std::optional<Record> {
    for (const Record& r : records_)
      if (r.id == id) return r;
    return std::nullopt;
  });
}

namespace {

// Under the service's lock: whether `user` belongs to the organisation.
template <class Organisation>
bool member_of(const Organisation& o, const std::string& user) {
  return std::ranges::any_of(o.members, [&](const auto& m) { return m.first == user; });
}

}  // namespace

Response FakeOrgs::list_records(const Request& r) {
  const auto query = query_of(r.target);
  const std::string org = query.contains("org_id") ? query.at("org_id") : "";
  // Without a kind the list comes out empty, because create_case stores kinds that end in ".case",
  // such as "dumvel.case" for /m/dumvel/cases.
  const std::string kind = query.contains("kind") ? query.at("kind") : "";
  return service_.locked([&] {
    auto it = service_.orgs_.find(org);
    // Membership comes before sharing: a user who has left the organisation gets 404 even for
    // records still shared with him.
    if (it == service_.orgs_.end() || !member_of(it->second, r.user)) return Response::error(404, "нет такой организации");
    Json list = Json::array();
    for (const Record& rec : records_)
      if (rec.org == org && rec.kind == kind &&
          (rec.visibility != "private" || rec.owner == r.user || rec.shared.contains(r.user)))
        list.push_back(record_json(rec));
    return Response::json(200, list.dump());
  });
}

Response FakeOrgs::create_case(const Request& r) {
  Json body = body_of(r);
  if (!body.is_object() || !body["org_id"].is_string() || !body.contains("data") || !body["key"].is_string())
    return Response::error(400, "bad body");
  return service_.locked([&] {
    auto it = service_.orgs_.find(body["org_id"].get<std::string>());
    if (it == service_.orgs_.end() || !member_of(it->second, r.user)) return Response::error(404, "нет такой организации");
    const std::string key = body["key"];
    // A repeated key returns the record as it stands now, with 200 instead of 201. The new body's
    // data is ignored and no event is pushed.
    if (auto seen = keys_.find(key); seen != keys_.end())
      for (const Record& rec : records_)
        if (rec.id == seen->second) return Response::json(200, record_json(rec).dump());
    // Visibility is fixed here from the organisation's profile at this moment; updates and sharing
    // leave it alone. The values follow the field order of Record, so reordering the struct breaks
    // this line.
    Record rec{"case-" + std::to_string(++service_.counter_), it->first, r.params[0] + ".case", r.user,
               it->second.profile == "dumvel.buro" ? "org" : "private", body["data"], 1, stamp(1), r.user, {}};
    records_.push_back(rec);
    keys_.emplace(key, rec.id);
    announce(rec, "record.created", {});
    return Response::json(201, record_json(rec).dump());
  });
}

Response FakeOrgs::update_record(const Request& r) {
  Json body = body_of(r);
  if (!body.is_object() || !body.contains("data") || !body["base_version"].is_number_integer())
    return Response::error(400, "bad body");
  return service_.locked([&] {
    for (Record& rec : records_) {
      if (rec.id != r.params[0]) continue;
      // Leaving the loop leads to the 404 below, so a private record looks nonexistent to those
      // who may not see it. This precedes the version check, so they get no 409 either.
      if (rec.visibility == "private" && rec.owner != r.user && !rec.shared.contains(r.user)) break;
      // With the record at version 3, the first writer sending 3 moves it to 4, and a second one
      // still sending 3 gets 409 and must reload.
      if (body["base_version"].get<std::int64_t>() != rec.version) return Response::error(409, "версия устарела");
      rec.data = body["data"];
      rec.version += 1;
      rec.updated_at = stamp(rec.version);
      rec.updated_by = r.user;
      announce(rec, "record.updated", {});
      return Response::json(200, record_json(rec).dump());
    }
    return Response::error(404, "нет такого дела");
  });
}

Response FakeOrgs::share(const Request& r, bool on) {
  Json body = body_of(r);
  return service_.locked([&] {
    for (Record& rec : records_) {
      if (rec.id != r.params[0]) continue;
      if (rec.owner != r.user) return Response::error(403, "делится только владелец", "forbidden");
      if (!on) {
        rec.shared.erase(r.params[1]);
        // The user is already out of rec.shared, so he is passed separately to hear that he lost
        // access. Unsharing someone who had no share also answers 204 and pushes the event.
        announce(rec, "record.unshared", r.params[1]);
        return Response::json(204, "");
      }
      const std::string email = body.is_object() && body["email"].is_string() ? body["email"].get<std::string>() : "";
      // The e-mail is looked up only among the organisation's members, so a registered user
      // outside it gives 404. Members without a stored user are skipped.
      for (const auto& [user, role] : service_.orgs_.at(rec.org).members) {
        auto u = service_.users_.find(user);
        if (u == service_.users_.end() || u->second.email != email) continue;
        rec.shared.insert(user);
        announce(rec, "record.shared", {});
        return Response::json(204, "");
      }
      return Response::error(404, "нет такого участника");
    }
    return Response::error(404, "нет такого дела");
  });
}

// Under the service's lock.
void FakeOrgs::announce(const Record& rec, const std::string& kind, const std::string& also) {
  // A set, so an owner who is also listed as a member gets the event once. For "org" records the
  // organisation must still exist, as at() throws otherwise.
  std::set<std::string> users{rec.owner};
  users.insert(rec.shared.begin(), rec.shared.end());
  if (!also.empty()) users.insert(also);
  if (rec.visibility == "org")
    for (const auto& [user, role] : service_.orgs_.at(rec.org).members) users.insert(user);
  const std::string text = record_event(rec, kind);
  for (const auto& user : users) service_.app_live().send_to_user(user, text);
}

}  // namespace test_support
