// The persisted session: reading is strict and silent, writing is compact and in order.
#include <gtest/gtest.h>

#include "vendrix_client/store.hpp"

namespace vendrix_client {
namespace {

// A store that holds a text but fails every save.
class StuckStore final : public SecretStore {
 public:
  explicit StuckStore(std::optional<std::string> text) : text_(std::move(text)) {}
  std::expected<std::optional<std::string>, std::string> load() override {
    // The flag is read on each load, so a test can build the store with good text and make it fail
    // afterwards.
    if (fail_load) return std::unexpected(std::string("locked"));
    return text_;
  }
  std::expected<void, std::string> save(std::optional<std::string_view>) override {
    // The attempt is counted before the failure is returned, since a caller that swallows the
    // error leaves no other trace of it.
    ++saves;
    return std::unexpected(std::string("read-only"));
  }
  bool fail_load = false;
  int saves = 0;
  std::optional<std::string> text_;
};

TEST(SavedSession, ReadTable) {
  struct Case {
    std::optional<std::string> text;
    Saved want;
  } cases[] = {
      {R"({"server":"https://s","email":"a@b"})", {"https://s", "a@b", "", "", ""}},
      {R"({"server":"s","email":"e","name":"N","user":"u","refresh":"r","extra":1})", {"s", "e", "N", "u", "r"}},
      {"{\"server\":\"s\",\"email\":\"e\"}  \n", {"s", "e", "", "", ""}},
      {R"({"server":"s"})", {}},
      {R"({"server":"s","email":"e"}x)", {}},
      {R"({"server":"s","email":"e","refresh":null})", {}},
      {R"({"server":"s","email":"e","email":"f"})", {}},
      {"not json", {}},
      {std::nullopt, {}},
  };
  // A rejected text gives a wholly default Saved, never a half-filled one: a missing email, a
  // trailing x, a null refresh and a repeated email all end there. An unknown key or trailing
  // whitespace is accepted.
  for (const auto& c : cases) {
    MemoryStore store(c.text);
    EXPECT_EQ(Saved::read(store), c.want) << c.text.value_or("<none>");
    EXPECT_EQ(store.load().value(), c.text) << "reading never touches the store";
  }
  // This text would parse, so an empty result can come only from the failed load.
  StuckStore failing(R"({"server":"s","email":"e"})");
  failing.fail_load = true;
  EXPECT_EQ(Saved::read(failing), Saved{});
}

TEST(SavedSession, WriteIsCompactInFieldOrderAndIgnoresFailures) {
  MemoryStore store;
  Saved::write({"https://s", "a@b", "Имя", "u1", "r\"1"}, store);
  EXPECT_EQ(store.load().value(),
            R"({"server":"https://s","email":"a@b","name":"Имя","user":"u1","refresh":"r\"1"})");
  StuckStore stuck(std::nullopt);
  Saved::write({"s", "e", "", "", ""}, stuck);
  // Exactly one save: the failure is neither thrown nor retried.
  EXPECT_EQ(stuck.saves, 1);
}

}  // namespace
}  // namespace vendrix_client
