/*
 * Turns the keyring and its exported form into JSON text and back, leaving as few copies of key
 * texts in memory as it can. Reading parses into a tree, hands it to the Reader specialisations,
 * which fail as a whole on one bad entry, and zeroes the tree's strings on the way out. Writing
 * reserves an upper bound first and then appends by hand. The returned text still holds the keys,
 * so wiping it is up to the caller.
 */
#include "vendrix_client/e2e/keyring.hpp"

#include <sodium.h>

#include <algorithm>
#include <limits>
#include <vector>

#include "util/json_text.hpp"
#include "vendrix_client/json.hpp"

namespace vendrix_client::e2e {
namespace {

using json::Value;
using Object = Value::object_t;

// Decimal digits of a version in 1..kMaxVersion (leading zeros read as the number).
std::optional<std::uint32_t> version_key(std::string_view text) {
  if (text.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    // Tested after each digit, so v is at most 4294967295 before the next step and times ten plus
    // nine still fits 64 bits, however long the text is.
    if (v > std::numeric_limits<std::uint32_t>::max()) return std::nullopt;
  }
  if (!valid_version(v)) return std::nullopt;
  return static_cast<std::uint32_t>(v);
}

// Key texts that stood in the parsed tree are zeroed before the tree is freed. A loop, not
// recursion: the tree's depth is whoever wrote the text.
void wipe_strings(Value& tree) {
  // The pointers stay valid because strings are overwritten in place and no container changes.
  // Object names are not wiped, only values.
  std::vector<Value*> pending{&tree};
  while (!pending.empty()) {
    Value* v = pending.back();
    pending.pop_back();
    if (v->is_string()) {
      wipe(v->get_ref<std::string&>());
    } else if (v->is_array()) {
      for (auto& item : v->get_ref<Value::array_t&>()) pending.push_back(&item);
    } else if (v->is_object()) {
      for (auto& [key, item] : v->get_ref<Object&>()) pending.push_back(&item);
    }
  }
}

// Holds a reference, so it is declared after the tree: destruction runs in reverse and the strings
// are zeroed while the tree still exists. This also covers the early returns.
struct WipedTree {
  Value& tree;
  ~WipedTree() { wipe_strings(tree); }
};

// Appends the compact text of the scopes object; `by_text` orders versions as texts.
void append_scopes(std::string& out, const Scopes& scopes, bool by_text) {
  out += '{';
  bool first_scope = true;
  for (const auto& [scope, versions] : scopes) {
    if (!std::exchange(first_scope, false)) out += ',';
    dumvel::util::json_text::append_string(out, scope);
    out += ":{";
    // Pointers to the keys, not copies, since a copied text would be one more to wipe.
    std::vector<std::pair<std::string, const KeyText*>> entries;
    for (const auto& [version, key] : versions) entries.emplace_back(std::to_string(version), &key);
    // Without this the order is numeric: 2 before 10. Sorted as texts, "10" comes before "2".
    if (by_text) std::ranges::sort(entries, {}, &std::pair<std::string, const KeyText*>::first);
    bool first = true;
    for (const auto& [version, key] : entries) {
      if (!std::exchange(first, false)) out += ',';
      out += '"';
      out += version;
      out += "\":";
      dumvel::util::json_text::append_string(out, key->str());
    }
    out += '}';
  }
  out += '}';
}

// An upper bound of the written length, so the text is built without reallocating:
// every reallocation would leave a copy of the key texts in freed memory.
std::size_t text_bound(const Scopes& scopes) {
  std::size_t n = 16;
  for (const auto& [scope, versions] : scopes) {
    n += 6 * scope.size() + 8;
    // Comma, colon, four quotes and up to ten digits of a 32-bit version make 16. A change to the
    // written form has to be matched here.
    for (const auto& [version, key] : versions) n += 16 + 6 * key.str().size();
  }
  return n;
}

}  // namespace
}  // namespace vendrix_client::e2e

namespace vendrix_client::json {

using e2e::Account;
using e2e::Scopes;
using e2e::Versions;
using e2e::KeyText;

template <>
struct Reader<Versions> {
  static Read<Versions> read(const Value& v) {
    if (!v.is_object()) return std::unexpected("expected an object of versions, found " + describe(v));
    Versions out;
    for (const auto& [key, item] : v.get_ref<const Value::object_t&>()) {
      auto version = e2e::version_key(key);
      if (!version) return std::unexpected("version `" + key + "` is not 1 to 999999999");
      auto text = json::read<std::string>(item);
      // The message names the version but not the value, which may be a key.
      if (!text) return std::unexpected("version `" + key + "`: " + text.error());
      // Names such as "7" and "07" are different in JSON but the same version here.
      out[*version] = KeyText(std::move(*text));  // a repeated version keeps the last value
    }
    return out;
  }
};

template <>
struct Reader<Scopes> {
  static Read<Scopes> read(const Value& v) {
    if (!v.is_object()) return std::unexpected("expected an object of scopes, found " + describe(v));
    Scopes out;
    for (const auto& [name, item] : v.get_ref<const Value::object_t&>()) {
      auto versions = Reader<Versions>::read(item);
      if (!versions) return std::unexpected("scope `" + name + "`: " + versions.error());
      out[name] = std::move(*versions);
    }
    return out;
  }
};

template <>
struct Reader<Account> {
  static Read<Account> read(const Value& v) {
    Fields f(v, Shape::object, {"device", "secret", "scopes"});
    Account a{f.get<std::string>("device"), KeyText(f.get<std::string>("secret")), f.get_or<Scopes>("scopes")};
    return f.done(std::move(a));
  }
};

template <>
struct Reader<std::map<std::string, Account>> {
  static Read<std::map<std::string, Account>> read(const Value& v) {
    if (!v.is_object()) return std::unexpected("expected an object of accounts, found " + describe(v));
    std::map<std::string, Account> out;
    for (const auto& [key, item] : v.get_ref<const Value::object_t&>()) {
      auto account = Reader<Account>::read(item);
      // The account key contains the e-mail, and unlike a scope name it is left out of the
      // message.
      if (!account) return std::unexpected("account: " + account.error());
      out[key] = std::move(*account);
    }
    return out;
  }
};

}  // namespace vendrix_client::json

namespace vendrix_client::e2e {

KeyText::~KeyText() { wipe(text_); }

void wipe(std::string& text) {
  // sodium_memzero is not optimised away as a plain memset before a free may be. The string keeps
  // its length and is filled with zero bytes.
  if (!text.empty()) sodium_memzero(text.data(), text.size());
}

// Malformed JSON and a wrong shape both give nullopt; Keys::read reports either as damaged keys.
std::optional<Keyring> parse_keyring(std::string_view text) {
  auto tree = json::parse(text);
  if (!tree) return std::nullopt;
  WipedTree wiped{*tree};
  json::Fields f(*tree, json::Shape::object, {"accounts"});
  Keyring keyring{f.get_or<std::map<std::string, Account>>("accounts")};
  // Looked at before the value is used, since a failed field leaves its error in f while keyring
  // is already built.
  if (!f.ok()) return std::nullopt;
  return keyring;
}

std::string keyring_text(const Keyring& keyring) {
  std::size_t bound = 16;
  // The fixed characters of one account come to 39 (names, quotes, colons, commas, braces), within
  // the 40; the braces of its scopes are counted in text_bound.
  for (const auto& [key, account] : keyring.accounts)
    bound += 6 * (key.size() + account.device.size() + account.secret.str().size()) + 40 + text_bound(account.scopes);
  std::string out;
  out.reserve(bound);
  out += "{\"accounts\":{";
  bool first = true;
  for (const auto& [key, account] : keyring.accounts) {
    if (!std::exchange(first, false)) out += ',';
    dumvel::util::json_text::append_string(out, key);
    out += ":{\"device\":";
    dumvel::util::json_text::append_string(out, account.device);
    out += ",\"secret\":";
    dumvel::util::json_text::append_string(out, account.secret.str());
    out += ",\"scopes\":";
    append_scopes(out, account.scopes, false);
    out += '}';
  }
  out += "}}";
  return out;
}

std::string export_text(const Scopes& scopes) {
  std::string out;
  // The wrapper adds 17 characters, one more than the 16 here; the rest fits in the 16 that
  // text_bound starts with, of which the outer braces use two.
  out.reserve(text_bound(scopes) + 16);
  out += "{\"scopes\":";
  append_scopes(out, scopes, true);
  out += ",\"v\":1}";
  return out;
}

std::optional<Scopes> parse_export(std::string_view text) {
  auto tree = json::parse(text);
  if (!tree) return std::nullopt;
  WipedTree wiped{*tree};
  json::Fields f(*tree, json::Shape::object, {"scopes"});
  Scopes scopes = f.get<Scopes>("scopes");
  if (!f.ok()) return std::nullopt;
  return scopes;
}

}  // namespace vendrix_client::e2e
