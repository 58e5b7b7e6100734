// The application's command table.
#pragma once

#include <expected>
#include <string>
#include <utility>

#include "db/models/models.hpp"
#include "framework/commands.hpp"

namespace dumvel {

// Every application command, one line each, grouped by subsystem.
framework::CommandTable command_table();

namespace lib {

// A handler whose records are written straight into the answer's text, with no JSON tree
// between: for commands that answer long record lists.
template <class F>
auto text_reply(F f) {
  return [f = std::move(f)](auto&&... args) -> std::expected<framework::JsonText, std::string> {
    auto result = f(std::forward<decltype(args)>(args)...);
    if (!result) return std::unexpected(std::move(result.error()));
    return framework::JsonText{db::models::to_text(*result)};
  };
}

}  // namespace lib
}  // namespace dumvel
