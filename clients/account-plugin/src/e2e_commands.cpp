// The end-to-end commands. Texts go in and out as UTF-8; the batch commands take their
// items one after another with rules of their own for an item that fails.
#include "account_plugin/commands.hpp"

#include <span>

#include "util/unicode.hpp"

namespace account_plugin {
namespace {

using Text = std::string;
using vendrix_client::client::Result;

std::span<const std::uint8_t> bytes_of(std::string_view text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Opened bytes that are not text are dropped, never handed on.
Result<std::optional<Text>> open_text(const Client& c, const Text& scope, const Text& context, const Text& sealed) {
  auto opened = c.e2e_open(scope, context, sealed);
  if (!opened) return std::unexpected(std::move(opened.error()));
  Text text(opened->begin(), opened->end());
  if (!dumvel::util::unicode::is_valid(text)) return std::optional<Text>{};
  return std::optional<Text>(std::move(text));
}

Result<Text> seal(const Client& c, const Text& scope, const Text& context, const Text& plain) {
  return c.e2e_seal(scope, context, bytes_of(plain));
}

Result<Text> open(const Client& c, const Text& scope, const Text& context, const Text& sealed) {
  auto text = open_text(c, scope, context, sealed);
  if (!text) return std::unexpected(std::move(text.error()));
  if (!*text) return std::unexpected(Error("Расшифрованное — не текст", "e2e", 0));
  return std::move(**text);
}

// The first failure ends the batch; nothing sealed before it is answered.
Result<std::vector<Text>> seal_many(const Client& c, const Text& scope, const Text& context,
                                    const std::vector<Text>& items) {
  std::vector<Text> sealed;
  sealed.reserve(items.size());
  for (const auto& item : items) {
    auto one = c.e2e_seal(scope, context, bytes_of(item));
    if (!one) return std::unexpected(std::move(one.error()));
    sealed.push_back(std::move(*one));
  }
  return sealed;
}

// An item that does not open, or opens to something that is not text, is null; any other
// failure ends the batch. Each item looks its key up (and syncs) by itself.
Result<Json> open_many(const Client& c, const Text& scope, const Text& context, const std::vector<Text>& items) {
  Json out = Json::array();
  for (const auto& item : items) {
    auto text = open_text(c, scope, context, item);
    if (!text) {
      if (text.error().code != "e2e" && text.error().code != "e2e_waiting") return std::unexpected(std::move(text.error()));
      out.push_back(nullptr);
    } else {
      out.push_back(*text ? Json(std::move(**text)) : Json(nullptr));
    }
  }
  return out;
}

Result<Text> hash(const Client& c, const Text& scope, const Text& value) { return c.e2e_hash(scope, bytes_of(value)); }

}  // namespace

void add_e2e_commands(Table& t) {
  // None of these is for page script: the export alone hands over every key.
  t.add(command("e2e_seal", Grant::none, seal, client(), arg<Text>("scope"), arg<Text>("context"), arg<Text>("plain")));
  t.add(command("e2e_open", Grant::none, open, client(), arg<Text>("scope"), arg<Text>("context"), arg<Text>("sealed")));
  t.add(command("e2e_seal_many", Grant::none, seal_many, client(), arg<Text>("scope"), arg<Text>("context"),
                arg<std::vector<Text>>("items")));
  t.add(command("e2e_open_many", Grant::none, open_many, client(), arg<Text>("scope"), arg<Text>("context"),
                arg<std::vector<Text>>("items")));
  t.add(command("e2e_hash", Grant::none, hash, client(), arg<Text>("scope"), arg<Text>("value")));
  t.add(command("e2e_sync", Grant::none, &Client::e2e_sync, client(), arg<Text>("scope")));
  t.add(command("e2e_export", Grant::none, &Client::e2e_export, client()));
  t.add(command("e2e_import", Grant::none, &Client::e2e_import, client(), arg<Text>("blob")));
}

}  // namespace account_plugin
