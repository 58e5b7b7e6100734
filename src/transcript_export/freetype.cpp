/*
 * Keeps a single FT_Library for the process and puts face creation and destruction behind one
 * mutex shared by both.
 */
#include "transcript_export/freetype.hpp"

#include "transcript_export/invariant.hpp"

namespace dumvel::transcript_export {

std::mutex& freetype_lock() {
  static std::mutex lock;
  return lock;
}

FT_Library freetype_library() {
  static FT_Library library = [] {
    FT_Library made = nullptr;
    // The initialiser runs once, even when several threads arrive together, so this path needs no
    // explicit lock.
    if (FT_Init_FreeType(&made) != 0) invariant_broken("FreeType did not start");
    return made;
  }();
  return library;
}

FT_Face freetype_memory_face(std::span<const std::uint8_t> file) {
  FT_Library library = freetype_library();
  std::lock_guard hold(freetype_lock());
  FT_Face face = nullptr;
  if (FT_New_Memory_Face(library, file.data(), static_cast<FT_Long>(file.size()), 0, &face) != 0) return nullptr;
  return face;
}

void freetype_done_face(FT_Face face) {
  // Taken here too, since destroying a face changes the library's shared face list.
  std::lock_guard hold(freetype_lock());
  FT_Done_Face(face);
}

}  // namespace dumvel::transcript_export
