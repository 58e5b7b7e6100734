// The two PT Serif faces the PDF export is set in, carried whole inside the program.
#pragma once

#include <cstdint>
#include <span>

namespace dumvel::transcript_export::fonts {

std::span<const std::uint8_t> pt_serif_regular();
std::span<const std::uint8_t> pt_serif_bold();

}  // namespace dumvel::transcript_export::fonts
