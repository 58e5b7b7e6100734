#include "transcript_export/fonts.hpp"

// The build passes the font files' paths; the assembler copies their bytes into the
// read-only data of this object, so the program needs no font on disk.
#define DUMVEL_EMBED(name, path)                                   \
  __asm__(".section .rodata\n"                                     \
          ".balign 16\n"                                           \
          ".global " #name "\n.hidden " #name "\n"                    \
          #name ":\n"                                              \
          ".incbin \"" path "\"\n"                                 \
          ".global " #name "_end\n.hidden " #name "_end\n"            \
          #name "_end:\n"                                          \
          ".previous\n")

DUMVEL_EMBED(dumvel_pt_serif_regular, DUMVEL_PT_SERIF_REGULAR);
DUMVEL_EMBED(dumvel_pt_serif_bold, DUMVEL_PT_SERIF_BOLD);

extern "C" {
extern const std::uint8_t dumvel_pt_serif_regular[];
extern const std::uint8_t dumvel_pt_serif_regular_end[];
extern const std::uint8_t dumvel_pt_serif_bold[];
extern const std::uint8_t dumvel_pt_serif_bold_end[];
}

namespace dumvel::transcript_export::fonts {

std::span<const std::uint8_t> pt_serif_regular() { return {dumvel_pt_serif_regular, dumvel_pt_serif_regular_end}; }
std::span<const std::uint8_t> pt_serif_bold() { return {dumvel_pt_serif_bold, dumvel_pt_serif_bold_end}; }

}  // namespace dumvel::transcript_export::fonts
