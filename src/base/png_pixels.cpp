/*
 * Decodes a narrow set of PNG files, 8-bit RGB or RGBA without interlacing, into RGBA rows, and
 * gives nullopt for the rest. The chunk walk takes the size and channel count from the header
 * chunk and joins the image data chunks into one zlib stream. That stream is inflated in one call
 * into a buffer sized from the header, the row filters are undone in place, and the pixels are
 * copied out without their filter bytes.
 */
#include "base/png_pixels.h"

#include <zlib.h>

#include <cstdlib>
#include <cstring>
#include <string>

namespace zorulua {
namespace {

// Each byte is widened before its shift: a plain byte promotes to int, where 0x80 << 24 would not
// fit. Bytes 0, 0, 1, 2 give 258.
std::uint32_t BigEndian32(const unsigned char* p) {
  return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | p[3];
}

// Picks the neighbour nearest to a + b - c, ties going to a, then b. With 50, 60, 52 the estimate
// is 58, the distances are 8, 2 and 6, so b (60) is returned.
int Paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  if (pa <= pb && pa <= pc) return a;
  return pb <= pc ? b : c;
}

// Undoes each row's filter in place; rows are 1 filter byte and `stride` bytes.
bool Unfilter(std::vector<std::uint8_t>& data, std::size_t rows, std::size_t stride, int bpp) {
  std::uint8_t* previous = nullptr;
  for (std::size_t y = 0; y < rows; ++y) {
    std::uint8_t* row = data.data() + y * (stride + 1);
    const std::uint8_t filter = row[0];
    std::uint8_t* px = row + 1;
    // Left to right, top to bottom: a, b and c must already be unfiltered bytes, and count as 0
    // outside the image.
    for (std::size_t x = 0; x < stride; ++x) {
      const int a = x >= static_cast<std::size_t>(bpp) ? px[x - bpp] : 0;
      const int b = previous ? previous[x] : 0;
      const int c = previous && x >= static_cast<std::size_t>(bpp) ? previous[x - bpp] : 0;
      switch (filter) {
        case 0:
          break;
        case 1:
          px[x] = static_cast<std::uint8_t>(px[x] + a);
          break;
        case 2:
          px[x] = static_cast<std::uint8_t>(px[x] + b);
          break;
        case 3:
          // The sum is taken in int, so 200 and 100 average to 150 instead of wrapping at 256
          // first.
          px[x] = static_cast<std::uint8_t>(px[x] + (a + b) / 2);
          break;
        case 4:
          px[x] = static_cast<std::uint8_t>(px[x] + Paeth(a, b, c));
          break;
        default:
          return false;
      }
    }
    previous = px;
  }
  return true;
}

}  // namespace

std::optional<RgbaPixels> DecodeSimplePng(std::string_view bytes) {
  static constexpr unsigned char kSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (bytes.size() < 8 || std::memcmp(bytes.data(), kSignature, 8) != 0) return std::nullopt;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
  std::size_t at = 8;
  std::uint32_t width = 0, height = 0;
  int channels = 0;
  bool header = false, ended = false;
  std::string compressed;
  while (!ended) {
    // The subtraction cannot wrap: the length check below keeps `at` within the size.
    if (bytes.size() - at < 12) return std::nullopt;  // a chunk is length, type, data, CRC
    const std::uint32_t length = BigEndian32(p + at);
    const unsigned char* type = p + at + 4;
    if (length > bytes.size() - at - 12) return std::nullopt;
    const unsigned char* data = p + at + 8;
    if (std::memcmp(type, "IHDR", 4) == 0) {
      // Bit depth 8; colour type 6 (RGBA) or 2 (RGB); deflate, adaptive filters, no interlace.
      if (header || length != 13 || data[8] != 8 || (data[9] != 6 && data[9] != 2) ||
          data[10] != 0 || data[11] != 0 || data[12] != 0)
        return std::nullopt;
      width = BigEndian32(data);
      height = BigEndian32(data + 4);
      channels = data[9] == 6 ? 4 : 3;
      // Multiplied in 64 bits, since 65536 by 65536 would be 0 in 32 and pass the limit.
      if (width == 0 || height == 0 || std::uint64_t{width} * height > kMaxPngPixels)
        return std::nullopt;
      header = true;
    } else if (!header) {
      return std::nullopt;  // IHDR comes first
    } else if (std::memcmp(type, "IDAT", 4) == 0) {
      compressed.append(reinterpret_cast<const char*>(data), length);
    } else if (std::memcmp(type, "IEND", 4) == 0) {
      ended = true;
    } else if (std::memcmp(type, "PLTE", 4) == 0 || !(type[0] & 0x20)) {
      return std::nullopt;  // a critical chunk this reader does not know
    }
    // Skips length, type and CRC with the data: after the 13-byte IHDR, `at` goes from 8 to 33.
    at += std::size_t{length} + 12;
  }
  if (!ended || compressed.empty() || compressed.size() > 0xFFFFFFFFu) return std::nullopt;
  const std::size_t stride = std::size_t{width} * channels;
  const std::size_t expected = (stride + 1) * height;
  // One byte more than the image needs: data that goes on past it is refused, not read.
  std::vector<std::uint8_t> raw(expected + 1);
  z_stream z{};
  if (inflateInit(&z) != Z_OK) return std::nullopt;
  z.next_in = reinterpret_cast<Bytef*>(compressed.data());
  z.avail_in = static_cast<uInt>(compressed.size());
  z.next_out = raw.data();
  z.avail_out = static_cast<uInt>(raw.size());
  // All input and room for all output are present, so one call must reach the stream's end.
  const int status = inflate(&z, Z_FINISH);
  const std::size_t produced = raw.size() - z.avail_out;
  inflateEnd(&z);
  if (status != Z_STREAM_END || produced != expected) return std::nullopt;
  raw.pop_back();
  if (!Unfilter(raw, height, stride, channels)) return std::nullopt;

  RgbaPixels out;
  out.width = static_cast<int>(width);
  out.height = static_cast<int>(height);
  out.rgba.resize(std::size_t{width} * height * 4);
  std::uint8_t* dst = out.rgba.data();
  for (std::size_t y = 0; y < height; ++y) {
    // The last + 1 steps over the row's filter byte.
    const std::uint8_t* src = raw.data() + y * (stride + 1) + 1;
    for (std::size_t x = 0; x < width; ++x, src += channels, dst += 4) {
      dst[0] = src[0];
      dst[1] = src[1];
      dst[2] = src[2];
      dst[3] = channels == 4 ? src[3] : 255;
    }
  }
  return out;
}

}  // namespace zorulua
