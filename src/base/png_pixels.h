// PNG bytes to pixels without the system's image codecs: the toolbar's own pictures are
// small 8-bit RGBA or RGB images, and under Wine the first decode through the system's codec
// library loads it and its imports (about 8 ms of the toolbar's start-up). Anything else
// (palettes, 16 bits, interlacing, grey) is left to the caller's general decoder.
#pragma once
#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace zorulua {

struct RgbaPixels {
  int width = 0;
  int height = 0;
  std::vector<std::uint8_t> rgba;  // top row first, 4 bytes a pixel, alpha not premultiplied
};

// Pictures larger than this many pixels are refused: a forged header cannot make us reserve
// more than 64 MB.
constexpr std::uint64_t kMaxPngPixels = std::uint64_t{16} << 20;

// nullopt for bytes that are no PNG, a kind of PNG named above, a damaged or short one, or
// one above kMaxPngPixels.
std::optional<RgbaPixels> DecodeSimplePng(std::string_view bytes);

}  // namespace zorulua
