// The plugin's command convention. A command is one row:
//   command("sign_in", Grant::panel, &Client::sign_in, client(), arg<std::string>("server"), ...)
// Its inputs are read in parameter order with the application commands' readers and
// texts (a bad argument answers that plain text and the operation is never called); the
// operation's value answers as its front-end JSON (nothing as null), its service error
// rejects as the record {"code","message","status"}. Every call runs as one task of its
// own on the runtime's blocking pool, never on the loop thread.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include "framework/app.hpp"
#include "lib/dispatch.hpp"
#include "vendrix_client/client.hpp"
#include "vendrix_client/model.hpp"

namespace dumvel::lib {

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

}  // namespace dumvel::lib

namespace account_plugin {

using framework::App;
using framework::Invocation;
using framework::Json;
using vendrix_client::Client;
using vendrix_client::Error;

// Who holds the command's allow permission in a desktop run: the account panel's window,
// or no window (declared, granted only to a headless run's main window).
enum class Grant { panel, none };

struct Command {
  std::string name;
  Grant grant = Grant::none;
  std::function<void(App&, Invocation&)> run;
};

class Table {
 public:
  void add(Command command);
  const Command* find(const std::string& name) const;
  std::vector<std::string> names() const;
  std::vector<std::string> names(Grant grant) const;

 private:
  std::map<std::string, Command> commands_;
};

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
inline dumvel::lib::StateParam<Client> client() { return {"account"}; }
using dumvel::lib::app;
using dumvel::lib::arg;
using dumvel::lib::state;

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

template <class F, class... V>
void answer_call(const Invocation& inv, F& f, V&... values) {
  using dumvel::lib::detail::unwrap;
  if constexpr (std::is_void_v<std::invoke_result_t<F&, decltype(unwrap(values))...>>) {
    std::invoke(f, unwrap(values)...);
    inv.reply.resolve(Json(nullptr));
  } else {
    answer(inv, std::invoke(f, unwrap(values)...));
  }
}

template <std::size_t I, class Params, class F, class... V>
void next_input(dumvel::lib::detail::CallContext& c, const Params& params, F& f, V&... got) {
  if constexpr (I == std::tuple_size_v<Params>) {
    answer_call(c.inv, f, got...);
  } else {
    auto value = dumvel::lib::detail::extract(std::get<I>(params), c);
    if (!value) return c.inv.reply.reject(Json(value.error()));
    next_input<I + 1>(c, params, f, got..., *value);
  }
}

}  // namespace detail

template <class F, class... P>
Command command(std::string name, Grant grant, F f, P... params) {
  return Command{std::move(name), grant,
                 [f = std::move(f), params = std::make_tuple(std::move(params)...)](App& a, Invocation& inv) mutable {
                   dumvel::lib::detail::CallContext c{a, inv};
                   detail::next_input<0>(c, params, f);
                 }};
}

}  // namespace account_plugin
