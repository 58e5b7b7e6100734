/*
 * Holds the JavaScript that the backend puts into pages and builds the texts that carry C++ values
 * into it. The bridge script gives a page an invoke function, which sends a call through the
 * WebKit message channel and settles a promise from the answer, and a listener table private to
 * its closure. An event script reaches that table through __emit, so it has an effect only where
 * the bridge has already run in the same script world. The media script is independent of the
 * bridge: it rewrites asset addresses on audio, video and source elements to a base given by the
 * caller.
 */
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

// WebKitGTK's player cannot load a custom scheme; the same file plays over loopback HTTP.
// Elements that the parser or innerHTML made are caught by the observer.
constexpr const char* kMedia = R"JS((function (base) {
  "use strict";
  var prefix = "asset://localhost/";
  function mapped(value) {
    var text = String(value);
    if (text.slice(0, prefix.length).toLowerCase() !== prefix) return value;
    return base + text.slice(prefix.length - 1);
  }
  function isMedia(node) {
    return node instanceof HTMLMediaElement || node instanceof HTMLSourceElement;
  }
  [HTMLMediaElement.prototype, HTMLSourceElement.prototype].forEach(function (proto) {
    var d = Object.getOwnPropertyDescriptor(proto, "src");
    Object.defineProperty(proto, "src", {
      configurable: true,
      enumerable: d.enumerable,
      get: d.get,
      set: function (value) { d.set.call(this, mapped(value)); }
    });
  });
  var setAttribute = Element.prototype.setAttribute;
  Element.prototype.setAttribute = function (name, value) {
    if (isMedia(this) && String(name).toLowerCase() === "src") value = mapped(value);
    return setAttribute.call(this, name, value);
  };
  var NativeAudio = window.Audio;
  function Audio(src) {
    return arguments.length ? new NativeAudio(mapped(src)) : new NativeAudio();
  }
  Audio.prototype = NativeAudio.prototype;
  Object.defineProperty(window, "Audio", { value: Audio, writable: true, configurable: true });

  function fix(node) {
    if (!isMedia(node)) return;
    var value = node.getAttribute("src");
    if (value === null || mapped(value) === value) return;
    setAttribute.call(node, "src", mapped(value));
    // A <source> already tried is not tried again by itself.
    var parent = node.parentNode;
    if (node instanceof HTMLSourceElement && parent instanceof HTMLMediaElement &&
        parent.networkState === HTMLMediaElement.NETWORK_NO_SOURCE) parent.load();
  }
  function fixTree(node) {
    if (!(node instanceof Element)) return;
    fix(node);
    node.querySelectorAll("audio, video, source").forEach(fix);
  }
  new MutationObserver(function (records) {
    records.forEach(function (r) {
      if (r.type === "attributes") fix(r.target);
      else r.addedNodes.forEach(fixTree);
    });
  }).observe(document, { subtree: true, childList: true, attributes: true, attributeFilter: ["src"] });
}))JS";

}  // namespace

std::string media_script(const std::string& base) {
  return std::string(kMedia) + "(" + Json(base).dump() + ");\n";
}

// Built on the first call and shared by later ones, so the reference stays valid while the program
// runs. A second run of the script in the same page returns at once and keeps the listeners
// already registered.
const std::string& bridge_script() {
  static const std::string script = kBridge;
  return script;
}

// The payload goes into the script as it stands, so the caller must pass one complete JSON text;
// only the event name is encoded here. Bytes of the name that are not valid UTF-8 become the
// replacement character, where the default handler would throw.
std::string event_script(const std::string& event, const std::string& payload_json) {
  // ASCII-only JSON is valid script text whatever the payload holds.
  std::string name = Json(event).dump(-1, ' ', true, Json::error_handler_t::replace);
  // The test in front makes the script do nothing in a page without the bridge. Event tick with
  // payload 5 ends in __emit("tick", 5);
  return "window.__DUMVEL__ && window.__DUMVEL__.__emit(" + name + ", " + payload_json + ");";
}

}  // namespace framework::gtk
