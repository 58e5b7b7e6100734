/*
 * Turns JPEG page images into a PDF and runs the scan command around a temporary folder. For a
 * PDF, each file is read whole, its header gives the size and colour model, and a writer then
 * appends numbered objects to one buffer, noting the offset of each for the table at the end. The
 * scan command makes a randomly named folder, runs the scanner on the blocking pool, waits for it,
 * and removes the folder before it looks at the result.
 */
#include "handlers/scan.hpp"

#include <turbojpeg.h>

#include <fmt/format.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <exception>
#include <memory>
#include <random>
#include <system_error>

#include "framework/paths.hpp"
#include "util/unicode.hpp"

namespace dumvel::scan {

namespace {

using Bytes = std::vector<std::uint8_t>;

// Width of A4 in PDF points, 72 to the inch: 210 mm / 25.4 * 72 = 595.28.
constexpr float kA4Width = 595.28f;

// No null check is needed: unique_ptr does not call its deleter for a null pointer, so a failed
// fopen never reaches fclose.
struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
struct TjCloser {
  void operator()(void* h) const { tjDestroy(h); }
};

// The whole file, or the system's error text.
std::expected<Bytes, std::string> read_file(const std::filesystem::path& path) {
  std::unique_ptr<std::FILE, FileCloser> f(std::fopen(path.c_str(), "rb"));
  if (!f) return std::unexpected(std::string(std::strerror(errno)));
  Bytes data;
  std::uint8_t chunk[1 << 16];
  for (;;) {
    std::size_t n = std::fread(chunk, 1, sizeof chunk, f.get());
    data.insert(data.end(), chunk, chunk + n);
    // A short read means either end of file or an error, and ferror below tells them apart. A file
    // of exactly 65536 bytes takes a second read, which returns 0.
    if (n < sizeof chunk) break;
  }
  if (std::ferror(f.get())) return std::unexpected(std::string(std::strerror(errno)));
  return data;
}

// The defaults describe a colour JPEG, so jpeg_info changes them just for grey and four-component
// images. color_space points at string literals, so copies of this struct stay valid after the
// image data has moved.
struct JpegInfo {
  int width = 0;
  int height = 0;
  const char* color_space = "/DeviceRGB";
  bool inverted_cmyk = false;
};

// The JPEG's geometry and colour model from its headers, or the decoder's text.
std::expected<JpegInfo, std::string> jpeg_info(const Bytes& data) {
  std::unique_ptr<void, TjCloser> tj(tjInitDecompress());
  // With no handle to ask, the null argument fetches the library's general error text.
  if (!tj) return std::unexpected(std::string(tjGetErrorStr2(nullptr)));
  int w = 0, h = 0, subsamp = 0, colorspace = 0;
  if (tjDecompressHeader3(tj.get(), data.data(), static_cast<unsigned long>(data.size()), &w, &h, &subsamp,
                          &colorspace) != 0) {
    // The text is copied into a string before the handle that owns it is destroyed on return.
    return std::unexpected(std::string(tjGetErrorStr2(tj.get())));
  }
  JpegInfo info{w, h};
  if (colorspace == TJCS_GRAY) {
    info.color_space = "/DeviceGray";
  } else if (colorspace == TJCS_CMYK || colorspace == TJCS_YCCK) {
    // Four-component JPEGs as cameras and Adobe tools write them store inverted CMYK.
    info.color_space = "/DeviceCMYK";
    // Makes add_page write a Decode array that flips each of the four channels, so a stored 0 is
    // read as full ink. Without it the page would come out as a negative.
    info.inverted_cmyk = true;
  }
  return info;
}

// A PDF text string: UTF-16BE with its byte-order mark, in hexadecimal.
std::string pdf_text(std::string_view utf8) {
  // Hexadecimal form needs no escaping of brackets or backslashes in a title.
  std::string out = "<FEFF";
  auto unit = [&](std::uint32_t u) { out += fmt::format("{:04X}", u); };
  for (char32_t c : util::unicode::code_points(utf8)) {
    // Code points above U+FFFF need a surrogate pair. For U+1F600, v is 0xF600: the high half is
    // D800 + 3D = D83D and the low half is DC00 + 200 = DE00.
    if (c >= 0x10000) {
      std::uint32_t v = static_cast<std::uint32_t>(c) - 0x10000;
      unit(0xD800 + (v >> 10));
      unit(0xDC00 + (v & 0x3FF));
    } else {
      unit(static_cast<std::uint32_t>(c));
    }
  }
  return out + ">";
}

struct Page {
  Bytes jpeg;
  JpegInfo info;
  float height_pt = 0;
};

// Objects are numbered 1 catalog, 2 page tree, 3 info, then three per page: page,
// contents, image.
class PdfWriter {
 public:
  // Use a writer for one document only: the buffer and offsets are not cleared between calls. The
  // page tree names its pages by number before they are written, which works because page_obj
  // fixes the numbers in advance.
  Bytes finish(const std::vector<Page>& pages, std::string_view title) {
    // The four bytes above 127 in the second line mark the file as binary for programs that would
    // otherwise treat it as text.
    out_ += "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
    const int count = static_cast<int>(pages.size());
    object(1, "<< /Type /Catalog /Pages 2 0 R /Lang (ru) >>");
    std::string kids;
    for (int i = 0; i < count; ++i) kids += fmt::format("{} 0 R ", page_obj(i));
    object(2, fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, count));
    object(3, fmt::format("<< /Title {} /Creator {} /Producer {} >>", pdf_text(title), pdf_text("Dumvel"),
                          pdf_text("Dumvel")));
    for (int i = 0; i < count; ++i) add_page(i, pages[static_cast<std::size_t>(i)]);
    // The highest object number: with two pages it is 3 + 6 = 9.
    return end(3 + 3 * count);
  }

 private:
  // Page index 0 takes objects 4, 5 and 6, and index 1 takes 7, 8 and 9. A change here must be
  // matched in the count given to end().
  static int page_obj(int i) { return 4 + 3 * i; }

  void add_page(int i, const Page& page) {
    const int obj = page_obj(i);
    const std::string w = fmt::format("{}", kA4Width);
    const std::string h = fmt::format("{}", page.height_pt);
    object(obj, fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 {} {}] /Contents {} 0 R "
                            "/Resources << /XObject << /Im0 {} 0 R >> /ProcSet [/PDF /ImageB /ImageC] >> >>",
                            w, h, obj + 1, obj + 2));
    // An image is drawn in a square of 1 by 1, so this matrix stretches it over the whole page.
    // The height follows the image's aspect ratio, so nothing is distorted.
    stream(obj + 1, "", fmt::format("q {} 0 0 {} 0 0 cm /Im0 Do Q\n", w, h));
    const auto& info = page.info;
    std::string dict = fmt::format(
        "/Type /XObject /Subtype /Image /Width {} /Height {} /ColorSpace {} /BitsPerComponent 8 "
        "/Filter /DCTDecode /Interpolate true",
        info.width, info.height, info.color_space);
    if (info.inverted_cmyk) dict += " /Decode [1 0 1 0 1 0 1 0]";
    stream(obj + 2, dict, std::string_view(reinterpret_cast<const char*>(page.jpeg.data()), page.jpeg.size()));
  }

  void object(int number, std::string_view body) {
    mark(number);
    out_ += fmt::format("{} 0 obj\n", number);
    out_ += body;
    out_ += "\nendobj\n";
  }

  // Length counts the data alone, not the line break before endstream. The data is added by its
  // size, so zero bytes inside a JPEG are kept.
  void stream(int number, std::string_view dict, std::string_view data) {
    mark(number);
    out_ += fmt::format("{} 0 obj\n<< {} /Length {} >>\nstream\n", number, dict, data.size());
    out_ += data;
    out_ += "\nendstream\nendobj\n";
  }

  // Must run before the object's first byte is added, because the current buffer size is taken as
  // its offset. Slot 0 stays unused, as numbering starts at 1.
  void mark(int number) {
    if (offsets_.size() < static_cast<std::size_t>(number) + 1) offsets_.resize(static_cast<std::size_t>(number) + 1);
    offsets_[static_cast<std::size_t>(number)] = out_.size();
  }

  Bytes end(int last) {
    // Taken before the table is added, since startxref must point at the word xref itself.
    const std::size_t xref = out_.size();
    out_ += fmt::format("xref\n0 {}\n0000000000 65535 f \n", last + 1);
    // Each entry must be exactly 20 bytes, including the space before the line break, because
    // readers find entries by position. Every number from 1 to last must have been marked.
    for (int n = 1; n <= last; ++n) out_ += fmt::format("{:010} 00000 n \n", offsets_[static_cast<std::size_t>(n)]);
    out_ += fmt::format("trailer\n<< /Size {} /Root 1 0 R /Info 3 0 R >>\nstartxref\n{}\n%%EOF\n", last + 1, xref);
    return Bytes(out_.begin(), out_.end());
  }

  std::string out_;
  std::vector<std::size_t> offsets_;
};

std::expected<Page, std::string> load_page(const std::filesystem::path& path, int number) {
  auto data = read_file(path);
  if (!data) return std::unexpected(fmt::format("страница {} не прочиталась: {}", number, data.error()));
  auto info = jpeg_info(*data);
  if (!info) return std::unexpected(fmt::format("страница {} повреждена: {}", number, info.error()));
  // Keeps a zero width from reaching the division below.
  if (info->width <= 0 || info->height <= 0) return std::unexpected(fmt::format("страница {} пустая", number));
  // Scales the height by the same factor as the width: 2480 by 3508 pixels gives 3508 * 595.28 /
  // 2480, about 842 points.
  const float height = static_cast<float>(info->height) * kA4Width / static_cast<float>(info->width);
  if (!std::isfinite(height) || height <= 0.0f) return std::unexpected(std::string("неверный размер страницы"));
  return Page{std::move(*data), *info, height};
}

// Each thread has its own engine, seeded on first use, so no lock is needed.
std::uint64_t random_u64() {
  thread_local std::mt19937_64 engine{std::random_device{}()};
  return engine();
}

}  // namespace

void to_json(framework::Json& j, const ScannedDocument& d) {
  j = framework::Json::object();
  j["path"] = d.path;
  j["name"] = d.name;
  j["pages"] = d.pages;
  j["size"] = d.size;
}

std::expected<std::optional<ScannedDocument>, std::string> scan_with_camera(framework::App&,
                                                                            const std::filesystem::path&,
                                                                            const std::string&) {
  return std::unexpected(std::string(kDesktopOnly));
}

// Pads the number to a fixed width: 255 becomes 00000000000000ff.
std::filesystem::path scratch_dir(const std::filesystem::path& data_dir, std::uint64_t n) {
  return data_dir / kScansDirName / fmt::format("{:016x}", n);
}

std::expected<framework::Json, std::string> scan_document(framework::App& app, const std::string& title) {
  std::string name(util::unicode::trim(title));
  if (name.empty()) name = kDefaultTitle;
  auto data_dir = app.paths().app_data_dir();
  if (!data_dir) return std::unexpected(data_dir.error());
  const auto scratch = scratch_dir(*data_dir, random_u64());
  if (auto ec = framework::make_private_dirs(scratch)) return std::unexpected(ec.message());

  framework::App* a = &app;
  auto task = app.runtime().run_blocking([a, scratch, name] { return scan_with_camera(*a, scratch, name); });
  std::expected<std::optional<ScannedDocument>, std::string> result = std::unexpected(std::string());
  // Waiting can rethrow what the scanner threw. It is turned into an error here so that the folder
  // is still removed below.
  try {
    result = task.get();
  } catch (const std::exception& e) {
    result = std::unexpected(std::string(e.what()));
  }
  std::error_code ec;
  std::filesystem::remove_all(scratch, ec);  // what is left of the scan is of no use
  if (!result) return std::unexpected(result.error());
  // Success without a document becomes JSON null, which the caller can tell from an error.
  if (!*result) return framework::Json(nullptr);
  framework::Json j;
  to_json(j, **result);
  return j;
}

std::expected<std::vector<std::uint8_t>, std::string> pages_to_pdf(const std::vector<std::filesystem::path>& pages,
                                                                   std::string_view title) {
  if (pages.empty()) return std::unexpected(std::string("нет страниц"));
  std::vector<Page> loaded;
  loaded.reserve(pages.size());
  // The first page that fails ends the whole job, so no PDF is made with pages missing. Messages
  // count pages from 1.
  for (std::size_t i = 0; i < pages.size(); ++i) {
    auto page = load_page(pages[i], static_cast<int>(i + 1));
    if (!page) return std::unexpected(page.error());
    loaded.push_back(std::move(*page));
  }
  return PdfWriter().finish(loaded, title);
}

}  // namespace dumvel::scan
