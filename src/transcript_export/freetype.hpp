// The process's one FreeType library. Faces are created and destroyed under its lock,
// which FreeType asks for when several threads share a library.
#pragma once

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H

#include <cstdint>
#include <mutex>
#include <span>

namespace dumvel::transcript_export {

std::mutex& freetype_lock();
// Never freed: cairo may release a face it was given after any export has returned.
FT_Library freetype_library();
// A face over bytes that outlive it, or null.
FT_Face freetype_memory_face(std::span<const std::uint8_t> file);
void freetype_done_face(FT_Face face);

}  // namespace dumvel::transcript_export
