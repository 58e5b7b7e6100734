#include "page_scripts.hpp"

#include "framework/json.hpp"

namespace framework::gtk {

namespace {

// Arguments travel as one JSON text; bytes (an ArrayBuffer or a typed array) as Base64.
// Answers come back as {"ok": bool, "value": ...}: a rejection keeps its JSON value.
constexpr const char* kBridge = R"JS((function () {
  "use strict";
  if (window.__DUMVEL__) return;
  var handlers = window.webkit && window.webkit.messageHandlers;
  var channel = handlers && handlers.dumvel;
  if (!channel) return;
  var listeners = Object.create(null);

  function base64(bytes) {
    var text = "";
    for (var i = 0; i < bytes.length; i += 0x8000)
      text += String.fromCharCode.apply(null, bytes.subarray(i, i + 0x8000));
    return btoa(text);
  }

  function invoke(cmd, args) {
    var message = { cmd: String(cmd) };
    if (args instanceof ArrayBuffer) message.bytes = base64(new Uint8Array(args));
    else if (ArrayBuffer.isView(args)) message.bytes = base64(new Uint8Array(args.buffer, args.byteOffset, args.byteLength));
    else message.args = args === undefined ? {} : args;
    var text;
    try {
      text = JSON.stringify(message);
    } catch (e) {
      return Promise.reject(String(e));
    }
    return channel.postMessage(text).then(function (answer) {
      var reply = JSON.parse(answer);
      if (reply.ok) return reply.value;
      throw reply.value;
    });
  }

  function listen(event, handler) {
    var name = String(event);
    (listeners[name] = listeners[name] || []).push(handler);
    return function unlisten() {
      var list = listeners[name] || [];
      var at = list.indexOf(handler);
      if (at >= 0) list.splice(at, 1);
    };
  }

  function emit(event, payload) {
    (listeners[event] || []).slice().forEach(function (handler) {
      try {
        handler(payload);
      } catch (e) {
        console.error(e);
      }
    });
  }

  Object.defineProperty(window, "__DUMVEL__", {
    value: Object.freeze({ invoke: invoke, listen: listen, __emit: emit }),
    writable: false,
    configurable: false
  });
})();
)JS";

}  // namespace

const std::string& bridge_script() {
  static const std::string script = kBridge;
  return script;
}

std::string event_script(const std::string& event, const std::string& payload_json) {
  // ASCII-only JSON is valid script text whatever the payload holds.
  std::string name = Json(event).dump(-1, ' ', true, Json::error_handler_t::replace);
  return "window.__DUMVEL__ && window.__DUMVEL__.__emit(" + name + ", " + payload_json + ");";
}

}  // namespace framework::gtk
