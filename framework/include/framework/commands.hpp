// The command table: named rows, each a handler plus the parameters it takes in order
// (managed states, the app handle, data arguments read from the payload), how it runs, who
// holds its permission and how its result answers. The program and its plugins fill the
// same table; one dispatch serves them. A row is one line:
//   sync_command("get_case", handlers::cases::get_case, state<db::Database>("db"), arg<std::int64_t>("id"))
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "framework/app.hpp"
#include "framework/arg_read.hpp"

namespace framework {

// Where a row runs: on the thread that delivers the call, as a task on the runtime's
// workers, or as a task on its blocking pool (calls that wait on the network).
enum class RunOn { loop, pool, blocking };

// Which windows of a desktop run hold the row's allow permission: those the table's owner
// grants its commands to, the account panel's window alone, or none (declared, granted
// only to a headless run's main window).
enum class Grant { owner, panel, none };

struct Command {
  std::string name;
  RunOn run_on = RunOn::loop;
  // Extracts the parameters, runs the handler and answers `inv.reply` exactly once.
  std::function<void(App&, Invocation&)> run;
  Grant grant = Grant::owner;
};

class CommandTable {
 public:
  // A later row of the same name replaces the earlier one.
  void add(Command command);
  const Command* find(const std::string& name) const;
  // In name order.
  std::vector<std::string> names() const;
  std::vector<std::string> names(Grant grant) const;
  // Serves an invocation by `inv.command`: false for a name outside the table. A task that
  // throws answers "internal error: <what>".
  bool dispatch(App& app, Invocation& inv) const;

 private:
  std::map<std::string, Command> commands_;
};

// --- parameter descriptors -------------------------------------------------------------

template <class T>
struct StateParam {
  const char* key;
};
struct AppParam {};
template <class T>
struct ArgParam {
  const char* key;
};

template <class T>
StateParam<T> state(const char* key) {
  return {key};
}
inline AppParam app() { return {}; }
template <class T>
ArgParam<T> arg(const char* key) {
  return {key};
}

namespace detail {

struct CallContext {
  App& app;
  Invocation& inv;
};

std::string missing_state_text(const char* key, const std::string& command);

template <class T>
std::expected<std::shared_ptr<T>, std::string> extract(const StateParam<T>& p, CallContext& c) {
  auto value = c.app.try_state<T>();
  if (!value) return std::unexpected(missing_state_text(p.key, c.inv.command));
  return value;
}

inline std::expected<std::reference_wrapper<App>, std::string> extract(const AppParam&, CallContext& c) {
  return std::ref(c.app);
}

template <class T>
std::expected<T, std::string> extract(const ArgParam<T>& p, CallContext& c) {
  if (auto in_place = read_in_place<T>(c.inv.payload, p.key)) return std::move(*in_place);
  auto raw = payload_value(c.inv.command, p.key, c.inv.payload, is_optional_arg<T>);
  if (!raw) return std::unexpected(raw.error());
  auto value = ArgReader<T>::read(**raw);
  if (!value) return std::unexpected(invalid_args_text(p.key, c.inv.command, value.error()));
  return value;
}

template <class V>
struct is_shared_ptr : std::false_type {};
template <class T>
struct is_shared_ptr<std::shared_ptr<T>> : std::true_type {};

template <class V>
decltype(auto) unwrap(V& v) {
  if constexpr (is_shared_ptr<V>::value)
    return *v;  // a managed state: the handler takes it by reference
  else if constexpr (std::is_same_v<V, std::reference_wrapper<App>>)
    return v.get();
  else
    return (v);
}

template <class V>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// A value as its JSON answer; an optional without a value answers null.
template <class R>
Json to_reply(R&& value) {
  if constexpr (is_optional<std::remove_cvref_t<R>>::value)
    return value ? to_reply(std::move(*value)) : Json(nullptr);
  else
    return Json(std::forward<R>(value));
}

// A ready text goes out as it is; any other value as its JSON tree.
template <class R>
void answer(const Invocation& inv, R&& value) {
  if constexpr (std::is_same_v<std::remove_cvref_t<R>, JsonText>)
    inv.reply.resolve_text(std::forward<R>(value));
  else
    inv.reply.resolve(to_reply(std::forward<R>(value)));
}

// The program's answers: a value as its JSON, an error as its text.
struct TextAnswer {
  template <class F, class... V>
  static void call(const Invocation& inv, F& f, V&... values) {
    using R = std::invoke_result_t<F&, decltype(unwrap(values))...>;
    if constexpr (std::is_void_v<R>) {
      std::invoke(f, unwrap(values)...);
      inv.reply.resolve(Json(nullptr));
    } else {
      R result = std::invoke(f, unwrap(values)...);
      if constexpr (requires { result.has_value(); result.error(); typename R::error_type; }) {
        if (!result) {
          inv.reply.reject(Json(std::string(result.error())));
        } else if constexpr (std::is_void_v<typename R::value_type>) {
          inv.reply.resolve(Json(nullptr));
        } else {
          answer(inv, std::move(*result));
        }
      } else {
        answer(inv, std::move(result));
      }
    }
  }
};

// Extracts parameter I, then the next; the first failure answers its text and stops.
template <class Answer, std::size_t I, class Params, class F, class... V>
void step(CallContext& c, const Params& params, F& f, V&... got) {
  if constexpr (I == std::tuple_size_v<Params>) {
    Answer::call(c.inv, f, got...);
  } else {
    auto value = extract(std::get<I>(params), c);
    if (!value) {
      c.inv.reply.reject(Json(value.error()));
      return;
    }
    step<Answer, I + 1>(c, params, f, got..., *value);
  }
}

}  // namespace detail

// A row's run: the parameters read in order, the handler called, its result answered by
// `Answer::call(inv, f, values...)`.
template <class Answer, class F, class... P>
std::function<void(App&, Invocation&)> runner(F f, P... params) {
  return [f = std::move(f), params = std::make_tuple(std::move(params)...)](App& app, Invocation& inv) mutable {
    detail::CallContext c{app, inv};
    detail::step<Answer, 0>(c, params, f);
  };
}

// A command answered on the thread that delivers the call.
template <class F, class... P>
Command sync_command(std::string name, F f, P... params) {
  return Command{std::move(name), RunOn::loop, runner<detail::TextAnswer>(std::move(f), std::move(params)...)};
}

// A command whose whole invocation moves into a task on the runtime.
template <class F, class... P>
Command async_command(std::string name, F f, P... params) {
  return Command{std::move(name), RunOn::pool, runner<detail::TextAnswer>(std::move(f), std::move(params)...)};
}

}  // namespace framework
