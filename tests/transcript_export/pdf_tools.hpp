// PDFs checked with poppler's command-line tools, the way a reader program sees them.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "support/child.hpp"

namespace transcript_export_test {

// Returns the tool's stdout with a line break after each line, the last one included. A non-zero
// exit marks the test as failed, but the text is still returned.
inline std::string run_tool(const std::string& program, const std::vector<std::string>& args) {
  test_support::Child child(program, args);
  child.close_stdin();
  std::string out;
  while (auto line = child.read_line()) out += *line + "\n";
  EXPECT_EQ(child.wait(), 0) << program << ": " << child.read_stderr();
  return out;
}

// A PDF in a file of its own, for the tools.
class PdfFile {
 public:
  PdfFile(const std::vector<std::uint8_t>& bytes) : path_(dir_.path() + "/t.pdf") {
    // The stream is a temporary, so the file is flushed and closed by the end of the statement,
    // before a tool opens it.
    std::ofstream(path_, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), bytes.size());
  }
  const std::string& path() const { return path_; }
  std::string info() const { return run_tool("/usr/bin/pdfinfo", {path_}); }
  std::string fonts() const { return run_tool("/usr/bin/pdffonts", {path_}); }
  // Pages count from 1; 0 stands for the whole document.
  std::string text(int page = 0) const {
    if (page == 0) return run_tool("/usr/bin/pdftotext", {"-enc", "UTF-8", path_, "-"});
    auto p = std::to_string(page);
    return run_tool("/usr/bin/pdftotext", {"-enc", "UTF-8", "-f", p, "-l", p, path_, "-"});
  }
  int pages() const {
    std::smatch m;
    auto i = info();
    // Without a "Pages:" line the result is -1, which no expected count equals.
    return std::regex_search(i, m, std::regex("Pages:\\s+(\\d+)")) ? std::stoi(m[1]) : -1;
  }
  // Words with their boxes, page by page, from pdftotext -bbox.
  struct Word {
    int page;
    double x_min, x_max, y_min, y_max;
    std::string text;
  };
  std::vector<Word> words() const {
    auto html = run_tool("/usr/bin/pdftotext", {"-enc", "UTF-8", "-bbox", path_, "-"});
    std::vector<Word> out;
    int page = 0;
    std::regex word(R"re(<word xMin="([\d.]+)" yMin="([\d.]+)" xMax="([\d.]+)" yMax="([\d.]+)">([^<]*)</word>)re");
    for (std::size_t pos = 0;;) {
      auto next_page = html.find("<page ", pos);
      auto next_word = html.find("<word ", pos);
      if (next_word == std::string::npos) break;
      // Whichever tag comes first is handled. After the last page next_page is npos, the largest
      // value, so the remaining words are still taken.
      if (next_page < next_word) {
        ++page;
        pos = next_page + 1;
        continue;
      }
      std::smatch m;
      auto end = html.find("</word>", next_word) + 7;
      std::string one = html.substr(next_word, end - next_word);
      // The tool writes yMin before xMax, hence the groups 1, 3, 2, 4. The text keeps its HTML
      // escapes.
      if (std::regex_match(one, m, word))
        out.push_back({page, std::stod(m[1]), std::stod(m[3]), std::stod(m[2]), std::stod(m[4]), m[5]});
      pos = end;
    }
    return out;
  }

 private:
  // Must stay declared before path_, whose initializer uses it.
  test_support::TempDir dir_;
  std::string path_;
};

}  // namespace transcript_export_test
