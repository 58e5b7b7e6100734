// The fake service's file store under /v1/m/blobs/: uploads in parts with their checks,
// stored versions with manifests, and the faults a download must survive.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/fake_service/fake_service.hpp"

namespace test_support {

class FakeBlobs {
 public:
  // Adds the routes to `service`; lives as long as the service answers.
  explicit FakeBlobs(FakeService& service);

  // Bytes per part of the uploads started from now on.
  void set_part_size(std::uint64_t bytes);

  struct Upload {
    std::uint64_t size = 0;
    std::string sha256;
    std::uint64_t part_size = 0;
    std::uint32_t parts = 0;
    std::vector<std::uint32_t> received;  // as the status call reports it
    std::map<std::uint32_t, std::string> bytes;
    bool ended = false;
    std::string filename;  // from the start request
  };
  std::optional<Upload> upload(const std::string& id) const;
  // Replaces what the status call reports as received (numbers beyond the end, repeats).
  void set_received(const std::string& id, std::vector<std::uint32_t> received);
  // Holds `part` of an upload as if it had been sent (checked bytes).
  void hold_part(const std::string& id, std::uint32_t part, std::string bytes);

  struct Stored {
    std::string bytes;
    std::uint64_t part_size = 0;
    bool part_hashes = true;  // the manifest names each part's SHA-256
    bool checksum = true;     // the manifest names the whole file's SHA-256
    std::set<std::size_t> corrupt_parts;  // served with one byte flipped
    std::optional<std::string> wrong_checksum;  // named in place of the real one
    std::string filename;                       // the record's data.filename
  };
  // Stores `bytes` as `version` of `id`; the newest version is the current one.
  void put(const std::string& id, std::int64_t version, Stored file);
  std::optional<Stored> stored(const std::string& id, std::int64_t version) const;
  void set_corrupt_part(const std::string& id, std::int64_t version, std::size_t part, bool corrupt);

  static std::string sha256_hex(const std::string& bytes);

  // GET /v1/records?kind=blobs.file lists every file stored here, in the order stored, as
  // {"id", "kind", "data": {"filename", "size"}, "deleted_at"}; a deleted file stays listed
  // with its deletion time (and answers 404 to its parts). Extra raw JSON elements follow.
  void add_record_element(std::string raw_json);
  // The ids of the files stored and not deleted, in the order stored.
  std::vector<std::string> file_ids() const;
  // The file and its record are gone without a trace, as if the service purged them.
  void forget_record(const std::string& id);
  // The upload is forgotten: its status, parts and completion answer 404.
  void forget_upload(const std::string& id);
  // Completions from now on answer {"version": 1} without the file's id.
  void set_complete_without_id(bool on);

 private:
  Response start(const Request& r);
  Response status(const Request& r);
  Response put_part(const Request& r);
  Response complete(const Request& r);
  Response cancel(const Request& r);
  Response manifest(const Request& r);
  Response content(const Request& r);
  Response remove(const Request& r);
  Response records(const Request& r);

  struct Listed {
    std::string id;
    std::string filename;
    std::uint64_t size = 0;
    std::optional<std::string> deleted_at;
  };
  void list_file(const std::string& id, const Stored& file);

  FakeService& service_;
  std::uint64_t part_size_ = 4;
  std::uint64_t counter_ = 0;
  std::map<std::string, Upload> uploads_;
  std::map<std::string, std::map<std::int64_t, Stored>> files_;
  std::vector<Listed> listed_;
  std::vector<std::string> extra_records_;
  bool complete_without_id_ = false;
};

}  // namespace test_support
