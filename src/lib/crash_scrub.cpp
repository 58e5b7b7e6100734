/*
 * Replaces identifying text with placeholders by running a fixed list of patterns one after
 * another, each over the result of the one before. Events go through a walk that removes some
 * fields whole and applies the same patterns to the strings in others. Order in the list matters,
 * since an early placeholder hides its text from the later patterns.
 */
#include "lib/crash_scrub.hpp"

#include <stdexcept>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "util/regex.hpp"
#include "util/unicode.hpp"

namespace dumvel::crash {

using framework::Json;

namespace {

struct Rule {
  util::Regex regex;
  std::string placeholder;
};

// Compiled on the first call and then shared; initialising a local static is thread-safe, so
// several threads may scrub at once from the start.
const std::vector<Rule>& rules() {
  static const std::vector<Rule> compiled = [] {
    // Long forms come before the short ones that would match inside them. In 8 912 345-67-89 the
    // case number pattern alone would take 345-67 and leave the other digits, so the phone pattern
    // runs first. The path pattern allows spaces and stops at a quote or line end: "open /home/u/a
    // b.txt failed" becomes "open <путь>".
    const std::pair<const char*, const char*> table[] = {
        {R"((?:[A-Za-z]:[\\/]|\\\\)[^"'\r\n<>|]*|(?:file://)?/(?:home|Users|mnt|media|tmp|var|srv|run|net|root|Volumes)/[^"'\r\n]*)",
         "<путь>"},
        {R"([\w.+-]+@[\w-]+(?:\.[\w-]+)+)", "<e-mail>"},
        {R"(\b\d{2}[A-ZА-Я]{2}\d{4}-\d{2}-\d{4}-\d{6}-\d{2}\b)", "<УИД>"},
        {R"((?:\+7|\b8)[\s(-]*\d{3}[\s)-]*\d{3}[\s-]*\d{2}[\s-]*\d{2}\b)", "<телефон>"},
        {R"((?:№\s*)?[0-9А-Яа-яA-Za-z]{1,4}-\d+(?:/\d{2,4})?(?:\([^)]*\))?)", "<номер дела>"},
        {R"(«[^»]*»|"[^"]*")", "<название>"},
        {R"(\b[А-ЯЁ][а-яё]+(?:-[А-ЯЁ][а-яё]+)?\s+[А-ЯЁ]\.\s?(?:[А-ЯЁ]\.)?)", "<ФИО>"},
        {R"(\b[А-ЯЁ][а-яё]+(?:-[А-ЯЁ][а-яё]+)?(?:\s+[А-ЯЁ][а-яё]+){1,3}\b)", "<ФИО>"},
    };
    std::vector<Rule> out;
    for (const auto& [pattern, placeholder] : table) {
      auto regex = util::Regex::compile(pattern);
      if (!regex) throw std::logic_error(fmt::format("scrub pattern does not compile: {}", regex.error()));
      out.push_back(Rule{std::move(*regex), placeholder});
    }
    return out;
  }();
  return compiled;
}

std::string valid_utf8(std::string_view text) { return util::unicode::encode(util::unicode::decode(text)); }

// Numbers, objects and other non-string values stay as they are.
void scrub_string(Json& value) {
  if (value.is_string()) value = scrub(value.get_ref<const std::string&>());
}

}  // namespace

std::string scrub(std::string_view text) {
  std::string out = valid_utf8(text);
  for (const Rule& rule : rules()) {
    auto replaced = rule.regex.replace_all(out, rule.placeholder);
    // A text the engine gave up on is not sent at all rather than sent unscrubbed.
    if (!replaced) return {};
    out = std::move(*replaced);
  }
  return out;
}

// Each lookup is preceded by a contains check, because operator[] on a mutable object would add a
// missing key with a null value.
Event scrub_event(Event event) {
  if (!event.is_object()) return event;
  for (const char* key : {"user", "server_name", "request", "breadcrumbs"}) event.erase(key);
  if (event.contains("message")) {
    Json& message = event["message"];
    // The message may be a plain string or an object with a formatted text, a template and its
    // parameters; both forms are handled.
    if (message.is_string()) {
      scrub_string(message);
    } else if (message.is_object()) {
      for (const char* key : {"formatted", "message"})
        if (message.contains(key)) scrub_string(message[key]);
      if (message.contains("params") && message["params"].is_array())
        for (Json& p : message["params"]) scrub_string(p);
    }
  }
  if (event.contains("exception") && event["exception"].contains("values")) {
    for (Json& ex : event["exception"]["values"]) {
      if (!ex.is_object()) continue;
      if (ex.contains("value")) scrub_string(ex["value"]);
      if (ex.contains("stacktrace") && ex["stacktrace"].contains("frames"))
        for (Json& frame : ex["stacktrace"]["frames"])
          if (frame.is_object()) frame.erase("abs_path");
    }
  }
  if (event.contains("extra") && event["extra"].is_object())
    for (auto& [key, value] : event["extra"].items()) scrub_string(value);
  return event;
}

}  // namespace dumvel::crash
