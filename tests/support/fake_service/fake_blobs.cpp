/*
 * Answers the HTTP routes for uploads in parts and for stored files from maps in memory. An upload
 * goes from start through put_part to complete, which joins the parts, checks the hash and stores
 * the result as version 1 of a new file for manifest and content to serve. Route handlers and the
 * test's own calls share this state, so they reach it inside service_.locked. listed_ is kept
 * apart from files_ so that records can still show a file whose bytes remove has dropped.
 */
#include "support/fake_service/fake_blobs.hpp"

#include <openssl/evp.h>

#include <algorithm>

#include <nlohmann/json.hpp>

namespace test_support {
namespace {

using Json = nlohmann::ordered_json;

// The value of `key` in the target's query, or nothing.
std::optional<std::string> query(const Request& r, const std::string& key) {
  const auto q = r.target.find('?');
  if (q == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(r.target).substr(q + 1);
  while (!rest.empty()) {
    const auto amp = rest.find('&');
    std::string_view pair = rest.substr(0, amp);
    // Comparing whole pairs with "key=" keeps "part" from matching "part_size=4". The first match
    // wins, and its value is returned without percent-decoding.
    if (pair.starts_with(key + "=")) return std::string(pair.substr(key.size() + 1));
    if (amp == std::string_view::npos) break;
    rest.remove_prefix(amp + 1);
  }
  return std::nullopt;
}

std::optional<long long> number(const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  try {
    std::size_t used = 0;
    long long n = std::stoll(*text, &used);
    // stoll stops at the first character it cannot use: "12abc" gives 12 with used = 2, which is
    // refused here. Text without digits and values out of range throw and end as nullopt too.
    // Negative numbers pass, so callers check the range.
    if (used != text->size()) return std::nullopt;
    return n;
  } catch (...) {
    return std::nullopt;
  }
}

std::uint64_t part_length(std::uint64_t size, std::uint64_t part_size, std::uint64_t n) {
  const std::uint64_t offset = n * part_size;
  // For size 10 and part_size 4, parts 0 to 2 have 4, 4 and 2 bytes, and part 3 has 0.
  return offset >= size ? 0 : std::min(part_size, size - offset);
}

Json session_json(const std::string& id, const FakeBlobs::Upload& u) {
  Json j = Json::object();
  j["id"] = id;
  j["part_size"] = u.part_size;
  j["parts"] = u.parts;
  // Taken from the reported list, not from the bytes held, so set_received can make the two
  // disagree.
  j["received"] = u.received;
  return j;
}

Response bad(const std::string& why) { return Response::error(400, why, "bad_request"); }
Response missing() { return Response::error(404, "не найдено", "not_found"); }

}  // namespace

std::string FakeBlobs::sha256_hex(const std::string& bytes) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(bytes.data(), bytes.size(), digest, &n, EVP_sha256(), nullptr);
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned int i = 0; i < n; ++i) {
    // The high half of the byte comes first: 0xaf becomes "af".
    out += kHex[digest[i] >> 4];
    out += kHex[digest[i] & 15];
  }
  return out;
}

// The handlers capture `this`, so the object must stay at its address while the service can call
// them. Path placeholders arrive in r.params in path order: for a part, the upload id is 0 and the
// part number is 1.
FakeBlobs::FakeBlobs(FakeService& service) : service_(service) {
  const std::string up = "/v1/m/blobs/uploads", files = "/v1/m/blobs/files";
  service.route("POST", up, [this](const Request& r) { return start(r); });
  service.route("GET", up + "/:id", [this](const Request& r) { return status(r); });
  service.route("PUT", up + "/:id/parts/:n", [this](const Request& r) { return put_part(r); });
  service.route("POST", up + "/:id/complete", [this](const Request& r) { return complete(r); });
  service.route("DELETE", up + "/:id", [this](const Request& r) { return cancel(r); });
  service.route("GET", files + "/:id/parts", [this](const Request& r) { return manifest(r); });
  service.route("GET", files + "/:id/content", [this](const Request& r) { return content(r); });
  service.route("DELETE", files + "/:id", [this](const Request& r) { return remove(r); });
  service.route("GET", "/v1/records", [this](const Request& r) { return records(r); });
}

void FakeBlobs::add_record_element(std::string raw_json) {
  service_.locked([&] { extra_records_.push_back(std::move(raw_json)); });
}

std::vector<std::string> FakeBlobs::file_ids() const {
  return service_.locked([&] {
    std::vector<std::string> ids;
    for (const auto& l : listed_) {
      if (!l.deleted_at) ids.push_back(l.id);
    }
    return ids;
  });
}

void FakeBlobs::forget_record(const std::string& id) {
  service_.locked([&] {
    files_.erase(id);
    std::erase_if(listed_, [&](const Listed& l) { return l.id == id; });
  });
}

void FakeBlobs::forget_upload(const std::string& id) {
  service_.locked([&] { uploads_.erase(id); });
}

void FakeBlobs::set_complete_without_id(bool on) {
  service_.locked([&] { complete_without_id_ = on; });
}

// Takes no lock itself: put and complete call it inside service_.locked. An id keeps one entry, so
// storing it again updates name and size at its old place in the order and clears an earlier
// deletion.
void FakeBlobs::list_file(const std::string& id, const Stored& file) {
  auto it = std::find_if(listed_.begin(), listed_.end(), [&](const Listed& l) { return l.id == id; });
  if (it == listed_.end()) it = listed_.insert(listed_.end(), Listed{id});
  it->filename = file.filename;
  it->size = file.bytes.size();
  it->deleted_at.reset();
}

void FakeBlobs::set_part_size(std::uint64_t bytes) {
  service_.locked([&] { part_size_ = bytes; });
}

// Returns a copy, so the test can examine it after the lock is released while uploads go on.
std::optional<FakeBlobs::Upload> FakeBlobs::upload(const std::string& id) const {
  return service_.locked([&]() -> std::optional<Upload> {
    auto it = uploads_.find(id);
    if (it == uploads_.end()) return std::nullopt;
    return it->second;
  });
}

void FakeBlobs::set_received(const std::string& id, std::vector<std::uint32_t> received) {
  // Changes the report alone; complete goes by the bytes held. An unknown id makes at() throw.
  service_.locked([&] { uploads_.at(id).received = std::move(received); });
}

void FakeBlobs::hold_part(const std::string& id, std::uint32_t part, std::string bytes) {
  service_.locked([&] {
    Upload& u = uploads_.at(id);
    u.bytes[part] = std::move(bytes);
    if (std::find(u.received.begin(), u.received.end(), part) == u.received.end()) u.received.push_back(part);
  });
}

void FakeBlobs::put(const std::string& id, std::int64_t version, Stored file) {
  service_.locked([&] {
    // list_file reads the name and size from `file`, so it must run before the move.
    list_file(id, file);
    files_[id][version] = std::move(file);
  });
}

std::optional<FakeBlobs::Stored> FakeBlobs::stored(const std::string& id, std::int64_t version) const {
  return service_.locked([&]() -> std::optional<Stored> {
    auto it = files_.find(id);
    if (it == files_.end() || !it->second.contains(version)) return std::nullopt;
    return it->second.at(version);
  });
}

void FakeBlobs::set_corrupt_part(const std::string& id, std::int64_t version, std::size_t part, bool corrupt) {
  service_.locked([&] {
    // Both the file and the version must exist, or at() throws.
    auto& parts = files_.at(id).at(version).corrupt_parts;
    if (corrupt) {
      parts.insert(part);
    } else {
      parts.erase(part);
    }
  });
}

// ---- uploads --------------------------------------------------------------------------

Response FakeBlobs::start(const Request& r) {
  // With exceptions turned off, malformed JSON gives a discarded value, which is not an object and
  // so gets the 400 below.
  Json body = Json::parse(r.body, nullptr, false);
  if (!body.is_object() || !body.contains("size") || !body["size"].is_number_unsigned() || !body.contains("sha256"))
    return bad("size and sha256 required");
  return service_.locked([&] {
    Upload u;
    u.size = body["size"].get<std::uint64_t>();
    u.sha256 = body["sha256"].get<std::string>();
    if (body.contains("filename") && body["filename"].is_string()) u.filename = body["filename"].get<std::string>();
    // The upload keeps its own part size, so a later set_part_size leaves open uploads as they
    // are.
    u.part_size = part_size_;
    // Rounds up: 10 bytes in parts of 4 give (10 + 3) / 4 = 3. An empty file has no parts, so
    // complete can follow at once.
    u.parts = static_cast<std::uint32_t>(u.size == 0 ? 0 : (u.size + part_size_ - 1) / part_size_);
    // Uploads and files share the counter: if the first upload is up-1 and completes next, its
    // file is file-2.
    const std::string id = "up-" + std::to_string(++counter_);
    uploads_[id] = u;
    return Response::json(200, session_json(id, u).dump());
  });
}

Response FakeBlobs::status(const Request& r) {
  return service_.locked([&] {
    auto it = uploads_.find(r.params[0]);
    // An ended upload stays in the map for the test's upload() call, but to clients it is as
    // unknown as one that never existed.
    if (it == uploads_.end() || it->second.ended) return missing();
    return Response::json(200, session_json(it->first, it->second).dump());
  });
}

Response FakeBlobs::put_part(const Request& r) {
  const auto n = number(r.params[1]);
  auto hash = r.headers.find("x-vendrix-sha256");
  // The hash covers this part's body alone. It is checked before the lookup, so a bad hash answers
  // 400 even for an unknown upload.
  if (hash == r.headers.end() || hash->second != sha256_hex(r.body)) return bad("hash header does not match");
  return service_.locked([&] {
    auto it = uploads_.find(r.params[0]);
    if (it == uploads_.end() || it->second.ended) return missing();
    Upload& u = it->second;
    // The range is checked before the cast to 32 bits, where 4294967296 would turn into part 0.
    if (!n || *n < 0 || *n >= u.parts) return bad("no such part");
    const auto part = static_cast<std::uint32_t>(*n);
    if (r.body.size() != part_length(u.size, u.part_size, part)) return bad("wrong part length");
    u.bytes[part] = r.body;
    // Sending a part again replaces its bytes but lists its number only once.
    if (std::find(u.received.begin(), u.received.end(), part) == u.received.end()) u.received.push_back(part);
    return Response::json(200, "{}");
  });
}

Response FakeBlobs::complete(const Request& r) {
  return service_.locked([&] {
    auto it = uploads_.find(r.params[0]);
    if (it == uploads_.end() || it->second.ended) return missing();
    Upload& u = it->second;
    std::string whole;
    for (std::uint32_t n = 0; n < u.parts; ++n) {
      auto part = u.bytes.find(n);
      // The upload stays open after this answer and after the checksum error below, so a client
      // can send parts again and retry.
      if (part == u.bytes.end()) return Response::error(409, "не все части получены", "missing_parts");
      whole += part->second;
    }
    if (sha256_hex(whole) != u.sha256) return Response::error(422, "файл не сходится", "checksum_mismatch");
    // From here on status, put_part, complete and cancel answer 404 for this upload. The part
    // bytes are dropped, as `whole` already holds the file.
    u.ended = true;
    u.bytes.clear();
    const std::string id = "file-" + std::to_string(++counter_);
    Stored stored{std::move(whole), u.part_size};
    stored.filename = u.filename;
    // Has to come before the move on the next line, which empties `stored`.
    list_file(id, stored);
    files_[id][1] = std::move(stored);
    Json reply = Json::object();
    if (!complete_without_id_) reply["id"] = id;
    reply["version"] = 1;
    return Response::json(200, reply.dump());
  });
}

Response FakeBlobs::cancel(const Request& r) {
  return service_.locked([&] {
    auto it = uploads_.find(r.params[0]);
    if (it == uploads_.end() || it->second.ended) return missing();
    it->second.ended = true;
    it->second.bytes.clear();
    return Response::json(200, R"({"cancelled":true})");
  });
}

// ---- stored files ---------------------------------------------------------------------

Response FakeBlobs::manifest(const Request& r) {
  const auto asked = number(query(r, "version"));
  return service_.locked([&] {
    auto it = files_.find(r.params[0]);
    if (it == files_.end() || it->second.empty()) return missing();
    // The map is sorted by version, so its last entry is the highest number; that serves a request
    // whose version is absent or unreadable. std::prev needs a non-empty map, which the check
    // above ensures.
    auto version = asked ? it->second.find(*asked) : std::prev(it->second.end());
    if (version == it->second.end()) return missing();
    const Stored& f = version->second;
    Json parts = Json::array();
    for (std::uint64_t offset = 0; offset < f.bytes.size(); offset += f.part_size) {
      Json part = Json::object();
      const std::string bytes = f.bytes.substr(offset, f.part_size);
      part["size"] = bytes.size();
      // Hashes the stored bytes even for a part in corrupt_parts, so the damaged copy that content
      // sends does not match the manifest.
      if (f.part_hashes) part["sha256"] = sha256_hex(bytes);
      parts.push_back(part);
    }
    Json m = Json::object();
    m["version"] = version->first;
    m["size"] = f.bytes.size();
    m["parts"] = parts;
    if (f.checksum) m["checksum_sha256"] = f.wrong_checksum.value_or(sha256_hex(f.bytes));
    return Response::json(200, m.dump());
  });
}

Response FakeBlobs::content(const Request& r) {
  const auto version = number(query(r, "version"));
  const auto part = number(query(r, "part"));
  if (!version || !part || *part < 0) return bad("version and part required");
  return service_.locked([&] {
    auto it = files_.find(r.params[0]);
    if (it == files_.end() || !it->second.contains(*version)) return missing();
    const Stored& f = it->second.at(*version);
    const auto offset = static_cast<std::uint64_t>(*part) * f.part_size;
    // A part that starts at or past the end is missing, so an empty file has not even part 0. It
    // also ensures that bytes[0] below exists.
    if (offset >= f.bytes.size()) return missing();
    std::string bytes = f.bytes.substr(offset, f.part_size);
    // XOR with a non-zero value always changes the byte, for example 0x41 to 0x1b, while the
    // length stays right, so a size check does not notice. Only the reply's copy changes: once the
    // mark is cleared, the part is served intact.
    if (f.corrupt_parts.contains(static_cast<std::size_t>(*part))) bytes[0] = static_cast<char>(bytes[0] ^ 0x5a);
    return Response{200, std::move(bytes), "application/octet-stream", {}};
  });
}

Response FakeBlobs::remove(const Request& r) {
  return service_.locked([&] {
    // Drops all versions at once, so a second delete of the same id answers 404. The entry in
    // listed_ stays and gets a fixed deletion time, which keeps replies repeatable.
    if (files_.erase(r.params[0]) == 0) return missing();
    for (auto& l : listed_) {
      if (l.id == r.params[0]) l.deleted_at = "2026-12-16T05:00:00Z";
    }
    return Response::json(200, R"({"deleted":true})");
  });
}

Response FakeBlobs::records(const Request& r) {
  if (r.target.find("kind=blobs.file") == std::string::npos) return bad("kind required");
  return service_.locked([&] {
    // The array is put together as text because the extra elements are inserted unparsed and need
    // not be valid JSON. A size above 1 means that something already follows the bracket, so a
    // comma is due.
    std::string body = "[";
    for (const auto& l : listed_) {
      Json rec = Json::object();
      rec["id"] = l.id;
      rec["kind"] = "blobs.file";
      rec["data"] = Json{{"filename", l.filename}, {"size", l.size}};
      // A live file carries an explicit null, so the key is present in each record built here.
      rec["deleted_at"] = l.deleted_at ? Json(*l.deleted_at) : Json(nullptr);
      if (body.size() > 1) body += ',';
      body += rec.dump();
    }
    for (const auto& raw : extra_records_) {
      if (body.size() > 1) body += ',';
      body += raw;
    }
    return Response::json(200, body + "]");
  });
}

}  // namespace test_support
