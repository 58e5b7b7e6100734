#pragma once
// Helpers of the court-page parser tests: fixture pages and readable card output.

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>
#include <string>
#include <string_view>

#include "sync/card.hpp"

namespace dumvel::sync::test {

inline std::filesystem::path fixture_dir() {
  if (const char* root = std::getenv("DUMVEL_SOURCE_DIR"))
    return std::filesystem::path(root) / "tests" / "fixtures" / "sync";
  return std::filesystem::path(__FILE__).parent_path().parent_path() / "fixtures" / "sync";
}

inline std::string read_fixture(std::string_view name) {
  std::ifstream in(fixture_dir() / name, std::ios::binary);
  if (!in) throw std::runtime_error("missing fixture " + std::string(name));
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// The windows-1251 federal card whose markup says it is UTF-8, as some court sites serve it.
inline std::string cp1251_card_labelled_utf8() {
  std::string page = read_fixture("federal_classic_cp1251.html");
  const std::string_view meta = "<meta charset=\"windows-1251\">";
  const auto at = page.find(meta);
  if (at == std::string::npos) throw std::runtime_error("the fixture's charset declaration moved");
  return page.replace(at, meta.size(), "<meta charset=\"utf-8\">");
}

// A standards-mode page around a body fragment.
inline std::string page(std::string_view body, std::string_view head = "") {
  std::string out = "<!DOCTYPE html><html><head>";
  out.append(head).append("</head><body>").append(body).append("</body></html>");
  return out;
}

}  // namespace dumvel::sync::test

namespace dumvel::sync::card {

// Failures print cards as their snapshot JSON.
inline void PrintTo(const ParsedCard& c, std::ostream* os) { *os << snapshot_json(c); }
inline void PrintTo(const CardEvent& v, std::ostream* os) { *os << nlohmann::ordered_json(v).dump(); }
inline void PrintTo(const CardHearing& v, std::ostream* os) { *os << nlohmann::ordered_json(v).dump(); }
inline void PrintTo(const CardParty& v, std::ostream* os) { *os << nlohmann::ordered_json(v).dump(); }
inline void PrintTo(const CardAct& v, std::ostream* os) { *os << nlohmann::ordered_json(v).dump(); }
inline void PrintTo(const CardInstance& v, std::ostream* os) { *os << nlohmann::ordered_json(v).dump(); }

}  // namespace dumvel::sync::card
