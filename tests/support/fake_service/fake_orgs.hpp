// The application's own organisation and shared-case routes of the fake service, at the
// root of its address: /orgs, /orgs/{id}/members, /records (listed by organisation and
// kind), /m/{module}/cases (idempotent by key), /records/{id} (with the version check) and
// sharing. Organisations and users are the fake's own store, which the /v1 routes share.
//
// A case is visible to its owner, to members it was shared with, and to every member of an
// organisation whose profile is "dumvel.buro" (visibility "org"; else "private"). Only the
// owner shares and unshares. Every change is pushed as "record.*" on the /live sockets of
// those who see the record.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_service/fake_service.hpp"

namespace test_support {

class FakeOrgs {
 public:
  struct Record {
    std::string id;
    std::string org;
    std::string kind;
    std::string owner;
    std::string visibility;
    nlohmann::ordered_json data;
    std::int64_t version = 1;
    std::string updated_at;
    std::string updated_by;
    std::set<std::string> shared;  // user ids
  };

  // Adds the routes to `service`, which must outlive this.
  explicit FakeOrgs(FakeService& service);

  // An organisation of this application ("dumvel." + kind) with its owner.
  void add_org(const std::string& id, const std::string& name, const std::string& kind, const std::string& owner);
  void add_member(const std::string& org, const std::string& user, const std::string& role = "member");

  std::vector<Record> records() const;  // in creation order
  std::optional<Record> record(const std::string& id) const;

 private:
  Response list_records(const Request& r);
  Response create_case(const Request& r);
  Response update_record(const Request& r);
  Response share(const Request& r, bool on);
  // Pushes `kind` to the /live sockets of everyone who sees the record, and of `also`.
  void announce(const Record& rec, const std::string& kind, const std::string& also);

  FakeService& service_;
  // Under the service's lock.
  std::vector<Record> records_;
  std::map<std::string, std::string> keys_;  // idempotency key → record id
};

}  // namespace test_support
