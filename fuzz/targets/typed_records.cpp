// Every typed record read from the service's strict JSON (and the ones the program keeps
// in its own stores), each through its own reader; the first byte picks the record.
// Oracle: a record that also has a stored form reads back from it unchanged.
#include <cstdlib>

#include "cloud/orgs.hpp"
#include "cloud/vault.hpp"
#include "fuzz.hpp"
#include "phone_records/seal.hpp"
#include "vendrix_client/e2e/scope.hpp"
#include "vendrix_client/files.hpp"
#include "vendrix_client/model.hpp"
#include "vendrix_client/store.hpp"

namespace json = vendrix_client::json;
namespace model = vendrix_client::model;
namespace files = vendrix_client::files;
namespace store = vendrix_client::store;
namespace e2e = vendrix_client::e2e;
namespace orgs = dumvel::cloud::orgs;

namespace {

// Checks only that T's reader copes with the text: the record is dropped at once and just its
// presence is reported. Each instantiation is an ordinary function with one signature, which is
// what lets the table below hold it.
template <class T>
bool read_only(std::string_view text) {
  return json::read_text<T>(text).has_value();
}

// Sends accepted text through T's reader, its `to_json` and the reader again. It compares records,
// not text, because spacing or key order may differ between two texts of the same record. T
// therefore needs `to_json` and `==`, which `read_only` does not ask for.
template <class T>
bool round_trip(std::string_view text) {
  auto record = json::read_text<T>(text);
  // Refused text is an ordinary outcome for fuzzed input, so it ends here without a failure.
  if (!record) return false;
  // The second read takes the value `to_json` made directly, with no dump to text and parse in
  // between.
  auto again = json::read<T>(record->to_json());
  // The presence test must come first: a stored form its own reader refuses fails the check
  // instead of dereferencing an empty result.
  fuzz::check(again.has_value() && *again == *record, "a record read back from its stored form changed");
  return true;
}

// One row of the dispatch table. The record's type is hidden behind the function pointer, so
// readers of unrelated types can share one array.
struct Kind {
  const char* name;
  bool (*read)(std::string_view);
  // JSON alone, without the selector byte, which `seeds` puts in front.
  const char* seed;
};

constexpr const char* kUser =
    R"({"id":"u1","email":"ivanov@example.ru","display_name":"Иванов И.","email_verified":true,"modules":["cases"]})";

// A row's position is its selector, so inserting or reordering rows changes which record an
// already saved input reaches. A new row also changes the divisor of the modulo: with these 29
// rows byte 30 selects row 1, UserReply.
const Kind kKinds[] = {
    {"TokenPair", read_only<model::TokenPair>, R"({"access_token":"a.b.c","refresh_token":"r1","expires_in":900})"},
    {"UserReply", read_only<model::UserReply>, kUser},
    {"AuthReply", read_only<model::AuthReply>,
     R"({"access_token":"a","refresh_token":"r","expires_in":900,"user":{"id":"u1","email":"a@b.ru","display_name":"А"}})"},
    {"MeReply", read_only<model::MeReply>, R"({"user":{"id":"u1","email":"a@b.ru","display_name":"А","modules":[]}})"},
    {"HandoffReply", read_only<model::HandoffReply>, R"({"code":"h-123"})"},
    {"SignUp", read_only<model::SignUp>,
     R"({"server":"https://cloud.example.ru","email":"a@b.ru","password":"пароль","name":"Иванов","invite":"i1"})"},
    {"Device", read_only<model::Device>,
     R"({"id":"d1","device_label":"Ноутбук","ip":"10.0.0.1","user_agent":"Dumvel/1.0","issued_at":"2024-01-01T00:00:00Z","last_seen_at":"2024-06-01T00:00:00Z","current":true})"},
    {"Devices", read_only<std::vector<model::Device>>,
     R"([{"id":"d1","device_label":"A","ip":"","user_agent":"","issued_at":"","last_seen_at":""}])"},
    {"Org", read_only<model::Org>,
     R"({"id":"o1","name":"Коллегия","module":"cases","profile":"advocates","my_role":"owner","member_count":3})"},
    {"Member", read_only<model::Member>,
     R"({"user":"u2","email":"p@b.ru","display_name":"Петров","role":"member","joined_at":"2024-02-02T00:00:00Z"})"},
    {"SentInvite", read_only<model::SentInvite>,
     R"({"id":"i1","email":"s@b.ru","role":"admin","created_at":"2024-01-01T00:00:00Z","expires_at":"2024-01-08T00:00:00Z"})"},
    {"IncomingInvite", read_only<model::IncomingInvite>,
     R"({"id":"i1","org":"o1","org_name":"Коллегия","module":"cases","profile":"advocates","role":"guest","invited_by":"Иванов","expires_at":"2024-01-08T00:00:00Z"})"},
    {"Online", read_only<model::Online>,
     R"({"user":"u1","program":"dumvel","device":"d1","name":"Ноутбук","since":"2024-06-01T10:00:00Z"})"},
    {"Role", read_only<model::Role>, R"("owner")"},
    {"UploadSession", read_only<files::UploadSession>, R"({"id":"up1","part_size":8388608,"parts":3,"received":[0,2]})"},
    {"PartInfo", read_only<files::PartInfo>, R"({"size":1024,"sha256":"00ff"})"},
    {"Manifest", read_only<files::Manifest>,
     R"({"version":2,"size":2048,"parts":[{"size":1024,"sha256":"aa"},{"size":1024,"sha256":"bb"}],"checksum_sha256":"cc"})"},
    {"WrappedKey", read_only<e2e::WrappedKey>, R"({"version":1,"wrapped":"AAEC"})"},
    {"Pending", read_only<e2e::Pending>, R"({"device":"d2","public_key":"AAEC"})"},
    {"View", read_only<e2e::View>,
     R"({"scope":"org:o1","version":3,"rotate":false,"keys":[{"version":3,"wrapped":"AAEC"}],"pending":[{"device":"d2","public_key":"AAEC"}]})"},
    {"CoreOrg", read_only<orgs::CoreOrg>,
     R"({"id":"o1","name":"Коллегия","profile":"advocates","created_at":"2024-01-01T00:00:00Z","my_role":"owner"})"},
    {"CoreMember", read_only<orgs::CoreMember>,
     R"({"user":"u2","email":"p@b.ru","role":"member","joined_at":"2024-02-02T00:00:00Z"})"},
    {"CoreRecord", read_only<orgs::CoreRecord>,
     R"({"id":"r1","org":"o1","owner":"u1","visibility":"org","data":{"blob":"AAEC","n":[1,2]},"version":5,"updated_at":"2024-06-01T00:00:00Z","updated_by":"u1"})"},
    {"CoreRecords", read_only<std::vector<orgs::CoreRecord>>,
     R"([{"id":"r1","org":null,"owner":"u1","visibility":"private","data":null,"version":1,"updated_at":"","updated_by":"u1"}])"},
    {"VaultSnapshot", read_only<dumvel::cloud::VaultSnapshot>,
     R"({"blob":"AAEC","version":7,"updated_at":"2024-06-01T00:00:00Z"})"},
    {"VaultPushResponse", read_only<dumvel::cloud::VaultPushResponse>, R"({"version":8})"},
    {"Saved", round_trip<store::Saved>,
     R"({"server":"https://cloud.example.ru","email":"a@b.ru","name":"Иванов","user":"u1","refresh":"r1"})"},
    {"SharedOffer", round_trip<store::SharedOffer>,
     R"({"server":"https://cloud.example.ru","email":"a@b.ru","name":"Иванов","module":"cases","label":"Коллегия","code":"c1"})"},
    {"RecordingHeader", round_trip<dumvel::phone_records::seal::Header>,
     R"({"caseId":42,"caseNumber":"2-15/2024","caseTitle":"Иванов","name":"Звонок","recordedAt":"2024-06-01T10:00:00+03:00","durationMs":61500,"fileName":"a.m4a"})"},
};
// Taken from the array, so a new row is reached without another edit. One byte selects the row, so
// at most 256 rows can be reached.
constexpr std::size_t kCount = std::size(kKinds);

}  // namespace

// Makes one starting input per row, in the same layout the entry point takes apart: a selector
// byte, then the JSON.
std::vector<std::string> fuzz::seeds() {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < kCount; ++i) {
    // The index goes in as a raw byte, not as a digit: row 1 gives the byte 0x01 followed by
    // `kUser`. Being below `kCount`, it passes through the modulo unchanged and selects its own
    // row.
    out.push_back(std::string(1, char(i)) + kKinds[i].seed);
    // A seed that does not read explores little: say so when making them.
    if (std::getenv("FUZZ_CHECK_SEEDS") != nullptr && !kKinds[i].read(kKinds[i].seed))
      std::fprintf(stderr, "seed of %s does not read\n", kKinds[i].name);
  }
  return out;
}

// The modulo maps every first byte to a row, so no input is wasted on an unknown selector. The
// reader's answer is ignored: a finding shows itself through `fuzz::check` or a crash.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Without a first byte there is no selector, and `size - 1` below would wrap around to a huge
  // length. An input of one byte is fine and gives the reader empty text.
  if (size == 0) return 0;
  (void)kKinds[data[0] % kCount].read(fuzz::text(data + 1, size - 1));
  return 0;
}
