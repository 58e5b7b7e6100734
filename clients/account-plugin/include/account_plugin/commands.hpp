// The plugin's command convention. A command is one row of the framework's table:
//   command("sign_in", Grant::panel, &Client::sign_in, client(), arg<std::string>("server"), ...)
// Its inputs are read in parameter order with the table's readers and texts (a bad
// argument answers that plain text and the operation is never called); the operation's
// value answers as its front-end JSON (nothing as null), its service error rejects as the
// record {"code","message","status"}. Every call runs as one task of its own on the
// runtime's blocking pool, never on the loop thread.
#pragma once

#include <functional>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "framework/app.hpp"
#include "framework/commands.hpp"
#include "vendrix_client/client.hpp"
#include "vendrix_client/model.hpp"

namespace framework {

// Records of the service client read from their arguments by the client's own readers.
template <>
struct ArgReader<vendrix_client::model::SignUp> {
  static std::expected<vendrix_client::model::SignUp, std::string> read(const Json& v) {
    return vendrix_client::json::read<vendrix_client::model::SignUp>(v);
  }
};
template <>
struct ArgReader<vendrix_client::model::Role> {
  static std::expected<vendrix_client::model::Role, std::string> read(const Json& v) {
    return vendrix_client::json::read<vendrix_client::model::Role>(v);
  }
};

}  // namespace framework

namespace account_plugin {

using framework::App;
using framework::Invocation;
using framework::Json;
using vendrix_client::Client;
using vendrix_client::Error;

// A row's grant: the account panel's window, or no window (declared, granted only to a
// headless run's main window).
using framework::Grant;
using Table = framework::CommandTable;

// Every command of the plugin.
const Table& commands();
// The rows by subject; commands() joins them.
void add_account_commands(Table& table);
void add_org_commands(Table& table);
void add_e2e_commands(Table& table);
void add_live_commands(Table& table);

// {"code","message","status"}: the keys in sorted order.
Json error_record(const Error& error);

// The inputs of a row.
inline framework::StateParam<Client> client() { return {"account"}; }
using framework::app;
using framework::arg;
using framework::state;

namespace detail {

template <class T>
Json front(const T& value);

template <class T>
Json front_list(const std::vector<T>& values) {
  Json out = Json::array();
  for (const auto& v : values) out.push_back(front(v));
  return out;
}

template <class T>
Json front(const T& value) {
  if constexpr (std::is_same_v<T, Json>)
    return value;
  else if constexpr (requires { value.to_json(); })
    return Json(value.to_json());
  else if constexpr (requires { value.begin(); typename T::value_type; } && !std::is_same_v<T, std::string>)
    return front_list(value);
  else
    return Json(value);
}

template <class R>
void answer(const Invocation& inv, R&& result) {
  using T = std::remove_cvref_t<R>;
  if constexpr (requires { result.has_value(); typename T::error_type; }) {
    if (!result) return inv.reply.reject(error_record(result.error()));
    if constexpr (std::is_void_v<typename T::value_type>)
      inv.reply.resolve(Json(nullptr));
    else
      inv.reply.resolve(front(*result));
  } else {
    inv.reply.resolve(front(result));
  }
}

// The service's answers: a value as its front-end JSON, an error as its record.
struct ServiceAnswer {
  template <class F, class... V>
  static void call(const Invocation& inv, F& f, V&... values) {
    using framework::detail::unwrap;
    if constexpr (std::is_void_v<std::invoke_result_t<F&, decltype(unwrap(values))...>>) {
      std::invoke(f, unwrap(values)...);
      inv.reply.resolve(Json(nullptr));
    } else {
      answer(inv, std::invoke(f, unwrap(values)...));
    }
  }
};

}  // namespace detail

// The client blocks for its whole exchange: the blocking pool keeps that off the runtime's
// workers and off the loop thread.
template <class F, class... P>
framework::Command command(std::string name, Grant grant, F f, P... params) {
  return framework::Command{std::move(name), framework::RunOn::blocking,
                            framework::runner<detail::ServiceAnswer>(std::move(f), std::move(params)...), grant};
}

}  // namespace account_plugin
