/*
 * Checks the conversion of scanned JPEG pages into one PDF, and the naming of scratch directories.
 * The pages are real JPEGs compressed in memory and written to a temporary directory; the finished
 * PDF is searched for their bytes and then read by the poppler tools pdfinfo and pdfimages, which
 * must be installed under /usr/bin. Bad input is checked through the error text, which names the
 * page at fault.
 */
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "handlers/scan.hpp"
#include "support/child.hpp"

namespace dumvel {
namespace {

using Bytes = std::vector<std::uint8_t>;

// A real JPEG of a gradient, made with TurboJPEG's compressor.
Bytes make_jpeg(int width, int height, bool gray) {
  // The rows are packed without padding, which is what the pitch of 0 passed to the compressor
  // means. Samples wrap at 256: x = 200, y = 100 in channel 1 gives 360, stored as 104.
  const int channels = gray ? 1 : 3;
  std::vector<unsigned char> pixels(static_cast<std::size_t>(width * height * channels));
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x)
      for (int c = 0; c < channels; ++c)
        pixels[static_cast<std::size_t>((y * width + x) * channels + c)] =
            static_cast<unsigned char>((x + y + 60 * c) & 0xFF);
  std::unique_ptr<void, int (*)(tjhandle)> tj(tjInitCompress(), tjDestroy);
  // A null buffer with size 0 makes TurboJPEG allocate the output itself. That memory must go back
  // through tjFree, so the bytes are copied out first.
  unsigned char* out = nullptr;
  unsigned long size = 0;
  const int rc = tjCompress2(tj.get(), pixels.data(), width, 0, height, gray ? TJPF_GRAY : TJPF_RGB, &out, &size,
                             gray ? TJSAMP_GRAY : TJSAMP_420, 80, 0);
  EXPECT_EQ(rc, 0) << tjGetErrorStr2(tj.get());
  Bytes jpeg(out, out + size);
  tjFree(out);
  return jpeg;
}

// The stream is a temporary, flushed and closed at the end of the statement, so the file is
// complete before anything reads it.
void write_file(const std::filesystem::path& p, const Bytes& bytes) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                           static_cast<std::streamsize>(bytes.size()));
}

// The standard output of a poppler tool.
std::vector<std::string> tool_lines(const std::string& program, const std::vector<std::string>& args) {
  // The output is read to its end before waiting; a child blocked on a full pipe would never exit.
  test_support::Child child(program, args);
  std::vector<std::string> lines;
  while (auto line = child.read_line()) lines.push_back(*line);
  EXPECT_EQ(child.wait(), 0) << program << ": " << child.read_stderr();
  return lines;
}

// The prefix must start the line, but the value may stand anywhere in it, so the tool's column
// padding does not matter.
bool has_line(const std::vector<std::string>& lines, const std::string& prefix, const std::string& value) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
    return l.rfind(prefix, 0) == 0 && l.find(value) != std::string::npos;
  });
}

// Runs of spaces count as one separator, and the last word is added after the loop because no
// space follows it.
std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::string w;
  for (char c : line) {
    if (c == ' ') {
      if (!w.empty()) out.push_back(w);
      w.clear();
    } else {
      w += c;
    }
  }
  if (!w.empty()) out.push_back(w);
  return out;
}

class PagesToPdf : public ::testing::Test {
 protected:
  test_support::TempDir dir;
  std::filesystem::path at(const std::string& name) const { return std::filesystem::path(dir.path()) / name; }
};

// Each page is 595.28 points wide and its height follows the image's proportions: 595.28 * 2000 /
// 1000 = 1190.56 and 595.28 * 600 / 800 = 446.46.
TEST_F(PagesToPdf, JpegPagesBecomeA4WidePagesWithTheirImagesEmbeddedAsTheyAre) {
  const Bytes tall = make_jpeg(1000, 2000, false);
  const Bytes wide = make_jpeg(800, 600, true);
  write_file(at("1.jpg"), tall);
  write_file(at("2.jpg"), wide);

  auto pdf = scan::pages_to_pdf({at("1.jpg"), at("2.jpg")}, "Скан договора «№1»");
  ASSERT_TRUE(pdf.has_value()) << pdf.error();
  write_file(at("out.pdf"), *pdf);

  // The JPEG streams are in the file byte for byte.
  for (const Bytes* jpeg : {&tall, &wide}) {
    // Finding the whole file as one run of bytes rules out recompression, which would lose
    // quality.
    EXPECT_NE(std::search(pdf->begin(), pdf->end(), jpeg->begin(), jpeg->end()), pdf->end());
  }

  // With a page range pdfinfo prints a size line for each page.
  auto info = tool_lines("/usr/bin/pdfinfo", {"-f", "1", "-l", "2", at("out.pdf").string()});
  EXPECT_TRUE(has_line(info, "Pages:", "2"));
  EXPECT_TRUE(has_line(info, "Page    1 size:", "595.28 x 1190.56 pts"));
  EXPECT_TRUE(has_line(info, "Page    2 size:", "595.28 x 446.46 pts"));
  EXPECT_TRUE(has_line(info, "Title:", "Скан договора «№1»"));
  EXPECT_TRUE(has_line(info, "Creator:", "Dumvel"));

  // page num type width height color comp bpc enc ...
  auto images = tool_lines("/usr/bin/pdfimages", {"-list", at("out.pdf").string()});
  ASSERT_EQ(images.size(), 4u);  // two header lines, then one line per image
  const auto first = words(images[2]);
  const auto second = words(images[3]);
  ASSERT_GE(first.size(), 9u);
  ASSERT_GE(second.size(), 9u);
  EXPECT_EQ(first[0], "1");
  EXPECT_EQ(first[3], "1000");
  EXPECT_EQ(first[4], "2000");
  EXPECT_EQ(first[5], "rgb");
  EXPECT_EQ(first[8], "jpeg");
  EXPECT_EQ(second[0], "2");
  EXPECT_EQ(second[3], "800");
  EXPECT_EQ(second[5], "gray");
  EXPECT_EQ(second[8], "jpeg");
  EXPECT_EQ(second[9], "yes");  // interpolated when scaled
}

TEST_F(PagesToPdf, TheFirstBadPageEndsTheConversion) {
  write_file(at("ok.jpg"), make_jpeg(16, 16, false));
  write_file(at("text.jpg"), Bytes{'n', 'o', 't', ' ', 'a', ' ', 'j', 'p', 'e', 'g'});

  EXPECT_EQ(scan::pages_to_pdf({}, "Скан").error(), "нет страниц");

  // Pages are counted from 1 in the messages, so the second file is page 2. The detail after the
  // prefix must be there, but its wording is left open.
  auto broken = scan::pages_to_pdf({at("ok.jpg"), at("text.jpg")}, "Скан");
  ASSERT_FALSE(broken.has_value());
  const std::string prefix = "страница 2 повреждена: ";
  EXPECT_EQ(broken.error().rfind(prefix, 0), 0u) << broken.error();
  EXPECT_GT(broken.error().size(), prefix.size());

  // Both files are bad, and only the first is reported.
  auto missing = scan::pages_to_pdf({at("absent.jpg"), at("text.jpg")}, "Скан");
  EXPECT_EQ(missing.error(), "страница 1 не прочиталась: No such file or directory");
}

// The number is padded with zeros to 16 digits: 0xABC becomes thirteen zeros and "abc", and the
// largest 64-bit value fills all sixteen.
TEST(ScratchDir, IsSixteenLowerCaseHexDigitsUnderScans) {
  EXPECT_EQ(scan::scratch_dir("/data", 0xABCULL), std::filesystem::path("/data/scans/0000000000000abc"));
  EXPECT_EQ(scan::scratch_dir("/data", ~0ULL), std::filesystem::path("/data/scans/ffffffffffffffff"));
}

}  // namespace
}  // namespace dumvel
