// Small .docx archives built and read back in memory with libzip.
#pragma once

#include <zip.h>

#include <cstdint>
#include <fstream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/child.hpp"

namespace templates_test {

using Bytes = std::vector<std::uint8_t>;
using Entries = std::vector<std::pair<std::string, std::string>>;

// Builds ZIP and .docx archives in memory and reads them back, so tests can compare packages part
// by part. A body is wrapped into a minimal document, packed with its content types, and later
// unpacked into entries that keep their archive order and metadata. Archives that cannot be opened
// or written end in std::runtime_error. Only the well-formedness check touches the disk, because
// it hands the part to an external program.
inline const char* kContentTypes =
    "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
    "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
    "<Default Extension=\"xml\" ContentType=\"application/xml\"/>"
    "<Override PartName=\"/word/document.xml\" "
    "ContentType=\"application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml\"/>"
    "</Types>";

// The body goes in unescaped, so callers pass finished markup. Only the w prefix is declared;
// markup with other prefixes needs a package of its own.
inline std::string document_xml(const std::string& body) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>"
         "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>" +
         body + "</w:body></w:document>";
}

struct ZipOptions {
  zip_int32_t method = ZIP_CM_DEFLATE;
  const char* password = nullptr;  // encrypts every entry
};

// Entries are written in the given order. All share one compression method and, when set, one
// password.
inline Bytes make_zip(const Entries& entries, ZipOptions options = {}) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* target = zip_source_buffer_create(nullptr, 0, 0, &error);
  // The archive takes over one reference to the source and drops it on close; this extra one keeps
  // the written bytes readable afterwards.
  zip_source_keep(target);
  zip_t* archive = zip_open_from_source(target, ZIP_TRUNCATE, &error);
  if (!archive) throw std::runtime_error("zip open");
  for (const auto& [name, bytes] : entries) {
    // The last argument 0 means libzip neither copies nor frees the bytes, so entries must stay
    // alive until zip_close has read them.
    zip_source_t* data = zip_source_buffer(archive, bytes.data(), bytes.size(), 0);
    auto index = zip_file_add(archive, name.c_str(), data, ZIP_FL_ENC_UTF_8);
    if (index < 0) throw std::runtime_error("zip add");
    zip_set_file_compression(archive, index, options.method, 0);
    if (options.password) zip_file_set_encryption(archive, index, ZIP_EM_AES_256, options.password);
  }
  // libzip compresses and writes the entries only here, so trouble with their data shows up at
  // this call.
  if (zip_close(archive) < 0) throw std::runtime_error("zip close");
  zip_source_open(target);
  Bytes out;
  std::uint8_t buffer[65536];
  for (zip_int64_t got; (got = zip_source_read(target, buffer, sizeof buffer)) > 0;) out.insert(out.end(), buffer, buffer + got);
  zip_source_close(target);
  zip_source_free(target);
  return out;
}

// An extra entry named like one of the two standard parts makes make_zip throw, since zip_file_add
// gets no overwrite flag.
inline Bytes make_docx(const std::string& body, Entries extra = {}) {
  Entries entries{{"[Content_Types].xml", kContentTypes}, {"word/document.xml", document_xml(body)}};
  for (auto& e : extra) entries.push_back(std::move(e));
  return make_zip(entries);
}

struct ReadEntry {
  std::string name;
  std::string bytes;
  zip_uint16_t method = 0;
  time_t mtime = 0;
  // How these bits are read depends on opsys, the system recorded as the entry's creator.
  zip_uint32_t attributes = 0;
  zip_uint8_t opsys = 0;
};

inline std::vector<ReadEntry> read_zip(const Bytes& bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* source = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  // ZIP_CHECKCONS adds stricter consistency checks on the archive's headers, so an inconsistent
  // archive throws here.
  zip_t* archive = zip_open_from_source(source, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (!archive) throw std::runtime_error("zip read");
  std::vector<ReadEntry> out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(archive, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(archive, i, 0, &st);
    ReadEntry e{st.name, {}, st.comp_method, st.mtime};
    zip_file_get_external_attributes(archive, i, 0, &e.opsys, &e.attributes);
    zip_file_t* f = zip_fopen_index(archive, i, 0);
    char buffer[65536];
    for (zip_int64_t got; (got = zip_fread(f, buffer, sizeof buffer)) > 0;) e.bytes.append(buffer, got);
    zip_fclose(f);
    out.push_back(std::move(e));
  }
  // Closes without writing anything back.
  zip_discard(archive);
  return out;
}

inline std::string entry(const Bytes& zip, const std::string& name) {
  for (auto& e : read_zip(zip))
    if (e.name == name) return e.bytes;
  throw std::runtime_error("no entry " + name);
}

// Whether libxml2's reader, strict and independent of ours, takes `xml` as well-formed XML.
inline bool xmllint_takes(const std::string& xml) {
  test_support::TempDir dir;
  const auto path = dir.path() + "/part.xml";
  // The unnamed stream is destroyed at the end of this statement, so the file is flushed and
  // closed before xmllint opens it.
  std::ofstream(path, std::ios::binary) << xml;
  test_support::Child lint("/usr/bin/xmllint", {"--noout", "--nonet", path});
  lint.close_stdin();
  return lint.wait(std::chrono::seconds(60)) == 0;
}

}  // namespace templates_test
