/*
 * Turns sealed files waiting on the service into recordings in the local database. collect asks
 * the Remote for the ids and hands them one by one to Collection::file, which downloads, opens,
 * checks the case, moves the sound into the filed folder and writes the database record. How far a
 * file got is read back from the database and the two folders, so an interrupted run needs no
 * journal. The local sealed copy and the one on the service go last, after the record is written,
 * because until then they are the source for another try.
 */
#include "phone_records/inbox.hpp"

#include <sys/stat.h>

#include <array>
#include <cstdio>

#include <fmt/format.h>

#include "framework/paths.hpp"
#include "phone_records/move.hpp"
#include "phone_records/service_files.hpp"
#include "phone_records/stream.hpp"
#include "repository/cases.hpp"
#include "repository/recordings.hpp"
#include "util/atomic_file.hpp"
#include "util/ids.hpp"
#include "util/unicode.hpp"

namespace dumvel::phone_records::inbox {
namespace fs = std::filesystem;

// ---- the service ------------------------------------------------------------------------

std::vector<std::string> waiting_ids(const json::Value& records) {
  std::vector<std::string> ids;
  for (const ServiceFile& file : service_files(records)) {
    if (file.filename == kRecordingName && !file.deleted) ids.push_back(file.id);
  }
  return ids;
}

std::expected<std::vector<std::string>, std::string> ClientRemote::waiting() {
  auto records = client_.request("GET", std::string(kFileRecords));
  if (!records) return std::unexpected(std::move(records.error().message));
  return waiting_ids(*records);
}

std::expected<void, std::string> ClientRemote::download(const std::string& id, const fs::path& to) {
  auto done = client_.download_file(id, std::nullopt, to, [](std::uint64_t, std::uint64_t) {});
  if (!done) return std::unexpected(std::move(done.error().message));
  return {};
}

std::expected<void, std::string> ClientRemote::remove(const std::string& id) {
  auto done = client_.delete_file(id);
  if (!done && done.error().status != 404) return std::unexpected(std::move(done.error().message));
  return {};
}

// ---- places and names -------------------------------------------------------------------

std::expected<Places, std::string> places(const framework::Paths& paths) {
  // Never the current folder: the recordings would land wherever the program was started.
  const auto local = paths.app_local_data_dir();
  if (!local) return std::unexpected(std::string(kNoDataFolder));
  const auto documents = paths.document_dir();
  return Places{*local / "phone-inbox",
                documents ? *documents / "Dumvel" / "Записи с телефона" : *local / "phone-recordings"};
}

namespace {

constexpr std::size_t kLongestName = 255;

// Makes the proposed name fit for a single path component: bidi controls disappear, while control
// characters and the reserved punctuation become underscores, so `a/b:c` turns into `a_b_c`. The
// result can be empty, which free_name replaces with a default.
std::string clean(std::string_view proposed) {
  std::string out;
  for (char32_t c : util::unicode::code_points(proposed)) {
    if (util::unicode::is_bidi_control(c)) continue;
    const bool forbidden = c < 0x20 || (c >= 0x7F && c <= 0x9F) || std::u32string_view(U"\"*/:<>?\\|").find(c) !=
                                                                       std::u32string_view::npos;
    util::unicode::append(out, forbidden ? U'_' : c);
  }
  // Blanks and dots at the start alternate until neither is left: " . .x" is "x".
  std::string_view rest = out;
  for (;;) {
    std::string_view next = util::unicode::trim(rest);
    while (next.starts_with('.')) next.remove_prefix(1);
    if (next == rest) break;
    rest = next;
  }
  return std::string(rest);
}

// The longest start of `text` of at most `bytes` bytes that ends on a character boundary.
std::string_view cut(std::string_view text, std::size_t bytes) {
  if (text.size() <= bytes) return text;
  // text[end] is the first byte left out; if it continues a character, the cut would split that
  // character, so it moves back. `aЯ` is three bytes: at a limit of 2 the third byte is a
  // continuation byte, end drops to 1 and `a` is returned.
  std::size_t end = bytes;
  while (end > 0 && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) --end;
  return text.substr(0, end);
}

}  // namespace

std::expected<fs::path, std::error_code> free_name(const fs::path& folder, std::string_view proposed,
                                                   const Reusable& reusable) {
  std::string name = clean(proposed);
  if (name.empty()) name = "Запись.m4a";
  std::string stem = name, ext;
  if (auto dot = name.rfind('.'); dot != std::string::npos && dot > 0) {
    stem = name.substr(0, dot);
    ext = name.substr(dot);
  }
  // An extension over 127 bytes is treated as part of the stem. With at most 127 bytes of
  // extension and a short counter, the unsigned subtraction in the loop stays above zero and some
  // of the stem survives.
  if (ext.size() > kLongestName / 2) {
    stem = name;
    ext.clear();
  }
  // The counter starts showing at 2: `call.m4a`, then `call (2).m4a`. Only the stem is shortened
  // to fit 255 bytes, so with ` (2)` and `.m4a` it may take 247, and the number and extension stay
  // whole.
  for (unsigned n = 1;; ++n) {
    const std::string suffix = n == 1 ? "" : fmt::format(" ({})", n);
    const fs::path candidate =
        folder / fmt::format("{}{}{}", cut(stem, kLongestName - suffix.size() - ext.size()), suffix, ext);
    auto there = util::taken(candidate);
    if (!there) return std::unexpected(there.error());
    if (!*there || (reusable && reusable(candidate))) return candidate;
  }
}

void forget_opened(const Places& places) {
  std::error_code ec;
  for (fs::directory_iterator it(places.inbox, ec), end; !ec && it != end; it.increment(ec)) {
    // A separate code, since a failed removal stored in ec would end the loop and leave the
    // remaining sounds behind.
    std::error_code ignored;
    if (it->path().extension() == ".sound") fs::remove(it->path(), ignored);
  }
}

// ---- records ----------------------------------------------------------------------------

json::Value Waiting::to_json() const {
  json::Value out = json::Value::object();
  out["fileId"] = file_id;
  out["caseNumber"] = case_number;
  out["name"] = name;
  out["reason"] = reason;
  return out;
}

json::Value Collected::to_json() const {
  json::Value out = json::Value::object();
  out["added"] = json::Value::array();
  for (const auto& r : added) out["added"].push_back(r);
  out["waiting"] = json::Value::array();
  for (const auto& w : waiting) out["waiting"].push_back(w.to_json());
  return out;
}

// ---- collecting -------------------------------------------------------------------------

namespace {

using Step = std::expected<void, Waiting>;

// Whether two files hold the same bytes; false when either cannot be read.
bool same_bytes(const fs::path& a, const fs::path& b) {
  auto fa = stream::open_read(a);
  auto fb = stream::open_read(b);
  if (!fa || !fb) return false;
  stream::Reader ra(*fa), rb(*fb);
  std::array<std::uint8_t, stream::kBuffer> ba, bb;
  for (;;) {
    auto na = ra.read(ba);
    if (!na) return false;
    std::size_t got = 0;
    while (got < *na) {  // b may come in smaller pieces
      // Asks only for what is missing from this block, so both buffers cover the same offsets when
      // they are compared; an early end of b means the files differ.
      auto nb = rb.read(std::span(bb).subspan(got, *na - got));
      if (!nb || *nb == 0) return false;
      got += *nb;
    }
    if (!std::equal(ba.begin(), ba.begin() + *na, bb.begin())) return false;
    if (*na == 0) {
      auto rest = rb.read(bb);
      return rest && *rest == 0;
    }
  }
}

// The inputs shared by the files of one collect call. It holds references and views, so it must
// not outlive the arguments of that call.
struct Collection {
  db::Database& db;
  Remote& remote;
  std::span<const seal::Secret> keys;
  const Places& places;
  std::string_view today;

  Waiting waits(const std::string& id, std::string reason) const { return {id, "", "", std::move(reason)}; }

  // Answers true when a recording already has this id as its source, after deleting the service's
  // copy that an earlier run left behind. If that deletion fails the file is reported as waiting,
  // though its recording exists.
  std::expected<bool, Waiting> filed_before(const std::string& id) const {
    auto found = db.read([&](db::Connection& c) { return repository::recordings::find_by_source(c, id); });
    if (!found) return std::unexpected(waits(id, found.error().display()));
    if (!*found) return false;
    if (auto removed = remote.remove(id); !removed) return std::unexpected(waits(id, removed.error()));
    return true;
  }

  Step make_folders(const std::string& id) const {
    std::error_code ec;
    for (const fs::path& dir : {places.inbox, places.filed}) {
      // Looked up before the creation, so the permissions of a folder that already existed are
      // left as they are.
      const bool fresh = !fs::exists(dir, ec);
      fs::create_directories(dir, ec);
      if (ec) return std::unexpected(waits(id, ec.message()));
      // Both hold private audio; the folders above them are the user's own.
      if (fresh) ::chmod(dir.c_str(), 0700);
    }
    return {};
  }

  // Whether `p` is this very sound, filed by an earlier collection whose recording was not
  // written and whose copy could not be removed then: a regular file of the same bytes that
  // no recording names.
  bool left_unrecorded(const fs::path& p, const fs::path& sound) const {
    std::error_code ec, sound_ec;
    if (!fs::is_regular_file(fs::symlink_status(p, ec))) return false;
    const auto size = fs::file_size(p, ec);
    if (ec || size != fs::file_size(sound, sound_ec) || sound_ec) return false;
    auto named = db.read([&](db::Connection& c) {
      // The path gets the same replacement as in add, otherwise a stored path with invalid bytes
      // would not be found and a registered file could pass as left over.
      return repository::recordings::is_registered_path(c, util::unicode::replace_invalid(p.string()));
    });
    // A failed lookup counts as a no: free_name then tries the next number instead of reusing a
    // file that may belong to a recording.
    return named && !*named && same_bytes(p, sound);
  }

  // The id alone is not enough: the number or the title must agree too. A case renamed here still
  // matches by its number, and a renumbered one by its title; with both changed the file waits.
  bool confirmed(const seal::Header& h) const {
    auto c = db.read([&](db::Connection& conn) { return repository::cases::get(conn, h.case_id); });
    return c && (c->number == h.case_number || c->title == h.case_title);
  }

  // Creates the record and stores the service id as its source in the same db.write call. That id
  // is what filed_before searches for, so without it the same file could be filed twice.
  std::expected<Recording, Waiting> add(const std::string& id, const seal::Header& h, const fs::path& target) const {
    auto rec = db.write([&](db::Connection& c) -> std::expected<Recording, db::DbError> {
      auto made = repository::recordings::create(c, h.case_id, h.name, util::unicode::replace_invalid(target.string()),
                                                 h.duration_ms, h.recorded_at, today);
      if (!made) return made;
      return repository::recordings::set_source(c, made->id, id);
    });
    if (!rec) return std::unexpected(waits(id, rec.error().display()));
    return std::move(*rec);
  }

  // One file as far as it goes: the recording filed, nothing (done before), or why it waits.
  std::expected<std::optional<Recording>, Waiting> file(const std::string& id) const {
    if (auto ok = util::check_id(id); !ok) return std::unexpected(waits(id, ok.error()));
    auto before = filed_before(id);
    if (!before) return std::unexpected(std::move(before.error()));
    if (*before) return std::nullopt;
    if (auto made = make_folders(id); !made) return std::unexpected(std::move(made.error()));

    const fs::path sealed = places.inbox / (id + ".sealed");
    const fs::path sound = places.inbox / (id + ".sound");
    auto downloaded = util::taken(sealed);
    if (!downloaded) return std::unexpected(waits(id, downloaded.error().message()));
    if (!*downloaded) {
      if (auto got = remote.download(id, sealed); !got) return std::unexpected(waits(id, got.error()));
    }
    // The key is looked for before opening, so a missing key gets its own reason and no sound is
    // written.
    auto needed = seal::needed_key(sealed);
    if (!needed) return std::unexpected(waits(id, needed.error()));
    const bool known = std::any_of(keys.begin(), keys.end(), [&](const seal::Secret& k) {
      return k.size() == vendrix_e2e::kKeyBytes && seal::key_id(k.key()) == *needed;
    });
    if (!known) return std::unexpected(waits(id, std::string(kWaitKey)));
    auto header = seal::open(sealed, sound, keys);
    if (!header) return std::unexpected(waits(id, header.error()));
    header->name = util::unicode::without_bidi_controls(header->name);
    std::error_code ec;
    if (!confirmed(*header)) {
      fs::remove(sound, ec);
      return std::unexpected(Waiting{id, header->case_number, header->name, std::string(kWaitCase)});
    }
    // The opened sound never outlives a failed filing (or, when it cannot be removed, the
    // next start): the sealed file stays, and the next collection opens it again and files
    // it once.
    bool reused = false;
    auto target = free_name(places.filed, header->file_name, [&](const fs::path& p) {
      // Assigns and returns the answer: free_name stops as soon as this is true, so after it
      // returns, reused tells whether the chosen path already holds the sound.
      return reused = left_unrecorded(p, sound);
    });
    if (!target) {
      fs::remove(sound, ec);
      return std::unexpected(waits(id, std::string(kNotFiled) + target.error().message()));
    }
    if (reused) {
      fs::remove(sound, ec);
    } else if (auto moved = move_file(sound, *target); !moved) {
      fs::remove(sound, ec);
      return std::unexpected(waits(id, std::string(kNotFiled) + moved.error().message()));
    }
    auto rec = add(id, *header, *target);
    if (!rec) {
      // Should it stay, the next collection knows it by its bytes and files it under its name.
      fs::remove(*target, ec);
      return std::unexpected(std::move(rec.error()));
    }
    fs::remove(sealed, ec);
    // The recording is filed by now, so a failed deletion is only logged; the next collection
    // finds the id through filed_before and tries again.
    if (auto removed = remote.remove(id); !removed)
      std::fprintf(stderr, "Phone recording filed but not deleted from the server (next time): %s\n",
                   removed.error().c_str());
    return std::move(*rec);
  }
};

}  // namespace

std::expected<Collected, std::string> collect(db::Database& db, Remote& remote, std::span<const seal::Secret> keys,
                                              const Places& places, std::string_view today, const Filed& filed) {
  auto ids = remote.waiting();
  if (!ids) return std::unexpected(std::move(ids.error()));
  const Collection collection{db, remote, keys, places, today};
  Collected out;
  for (const std::string& id : *ids) {
    auto r = collection.file(id);
    if (!r) {
      out.waiting.push_back(std::move(r.error()));
    } else if (*r) {
      // The callback runs first, because the next line moves the recording out of r.
      if (filed) filed(**r);
      out.added.push_back(std::move(**r));
    }
  }
  return out;
}

}  // namespace dumvel::phone_records::inbox
