/*
 * Builds small PNG files in memory and checks that DecodeSimplePng either gives back the RGBA
 * pixels they were made from or refuses them. Data passes from Pixels through Filtered, Deflate
 * and Chunk into Png, so a test can spoil one layer and leave the others well formed. The last
 * test reads real pictures from the source tree instead.
 */
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "base/png_pixels.h"

using namespace zorulua;

namespace {

// PNG integers go most significant byte first. Each cast keeps the low eight bits, so 13 becomes
// 00 00 00 0D.
std::string Be32(std::uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8),
          static_cast<char>(v)};
}

std::string Chunk(const std::string& type, const std::string& data) {
  // The CRC covers type and data but not the length, while the length counts the data alone, hence
  // the joined body.
  const std::string body = type + data;
  const auto crc =
      crc32(0, reinterpret_cast<const Bytef*>(body.data()), static_cast<uInt>(body.size()));
  return Be32(static_cast<std::uint32_t>(data.size())) + body +
         Be32(static_cast<std::uint32_t>(crc));
}

std::string Deflate(const std::string& raw) {
  // compressBound gives the worst case. compress reads size as the room available and overwrites
  // it with the length written, so the resize below must follow it or zero bytes would trail the
  // stream.
  uLongf size = compressBound(static_cast<uLong>(raw.size()));
  std::string out(size, '\0');
  compress(reinterpret_cast<Bytef*>(out.data()), &size, reinterpret_cast<const Bytef*>(raw.data()),
           static_cast<uLong>(raw.size()));
  out.resize(size);
  return out;
}

// The defaults describe the picture Pixels makes: 3 x 2, 8 bits, RGBA, not interlaced. A test
// changes just the field it is about.
struct Header {
  std::uint32_t width = 3, height = 2;
  int depth = 8, colour = 6, interlace = 0;
};

// The data is 13 bytes: two 4-byte sizes and five single bytes, of which the two zeros are the
// compression and filter methods.
std::string Ihdr(const Header& h) {
  return Chunk("IHDR", Be32(h.width) + Be32(h.height) +
                           std::string{static_cast<char>(h.depth), static_cast<char>(h.colour), 0,
                                       0, static_cast<char>(h.interlace)});
}

const std::string kSignature = "\x89PNG\r\n\x1a\n";

// extra holds complete chunks, CRC included, and lands between IHDR and IDAT.
std::string Png(const Header& h, const std::string& raw, const std::string& extra = "") {
  return kSignature + Ihdr(h) + extra + Chunk("IDAT", Deflate(raw)) + Chunk("IEND", "");
}

// The pixels of a 3 x 2 RGBA picture: distinct bytes, so a misplaced one shows.
std::vector<std::uint8_t> Pixels() {
  std::vector<std::uint8_t> v;
  // 37 is odd, so the products do not repeat modulo 256 within 24 steps. Values wrap: i = 7 gives
  // 270, stored as 14.
  for (int i = 0; i < 24; ++i) v.push_back(static_cast<std::uint8_t>(i * 37 + 11));
  return v;
}

// Picks the neighbour nearest to a + b - c. Ties must go to a, then b, as in a decoder, or the
// rows would not rebuild. For 10, 20, 12 the estimate is 18 and b wins.
int Paeth(int a, int b, int c) {
  const int p = a + b - c, pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return pa <= pb && pa <= pc ? a : (pb <= pc ? b : c);
}

// Rows filtered with the given filter type, as an encoder writes them.
std::string Filtered(const std::vector<std::uint8_t>& px, int width, int height, int bpp,
                     int filter) {
  const int stride = width * bpp;
  std::string raw;
  for (int y = 0; y < height; ++y) {
    raw.push_back(static_cast<char>(filter));
    for (int x = 0; x < stride; ++x) {
      const int cur = px[y * stride + x];
      // Left, above and upper-left neighbours, 0 outside the picture. They come from the
      // unfiltered pixels, which is what a decoder has rebuilt by then.
      const int a = x >= bpp ? px[y * stride + x - bpp] : 0;
      const int b = y > 0 ? px[(y - 1) * stride + x] : 0;
      const int c = y > 0 && x >= bpp ? px[(y - 1) * stride + x - bpp] : 0;
      // Indexed by the filter type, so filter must be 0 to 4. The average is taken in int: 200 and
      // 100 give 150, with no wrap at 256.
      const int predictor[] = {0, a, b, (a + b) / 2, Paeth(a, b, c)};
      // The difference is kept modulo 256: 5 - 10 is stored as 251, and adding 10 back gives 5.
      raw.push_back(static_cast<char>(cur - predictor[filter]));
    }
  }
  return raw;
}

}  // namespace

TEST(PngPixels, EveryRowFilterAndBothColourTypesGiveTheEncodedPixels) {
  const std::vector<std::uint8_t> rgba = Pixels();
  std::vector<std::uint8_t> rgb;
  for (std::size_t i = 0; i < rgba.size(); ++i)
    if (i % 4 != 3) rgb.push_back(rgba[i]);
  for (int filter = 0; filter <= 4; ++filter) {
    auto four = DecodeSimplePng(Png({}, Filtered(rgba, 3, 2, 4, filter)));
    // ASSERT, because the lines below dereference the result.
    ASSERT_TRUE(four) << "filter " << filter;
    EXPECT_EQ(four->width, 3);
    EXPECT_EQ(four->height, 2);
    EXPECT_EQ(four->rgba, rgba) << "filter " << filter;

    Header h;
    // Colour type 2 has no alpha: three bytes a pixel in the file, and 255 expected for each alpha
    // byte decoded.
    h.colour = 2;
    auto three = DecodeSimplePng(Png(h, Filtered(rgb, 3, 2, 3, filter)));
    ASSERT_TRUE(three) << "filter " << filter;
    for (std::size_t i = 0; i < rgba.size(); ++i)
      EXPECT_EQ(three->rgba[i], i % 4 == 3 ? 255 : rgba[i]) << "filter " << filter << " byte " << i;
  }
  // Ancillary chunks are skipped; the data may come in several IDAT chunks.
  const std::string raw = Filtered(rgba, 3, 2, 4, 0), z = Deflate(raw);
  // The explicit length 3 keeps the zero byte in the text. The cut after 5 bytes falls inside the
  // zlib stream, so neither IDAT inflates alone.
  const std::string split = kSignature + Ihdr({}) + Chunk("tEXt", std::string("a\0b", 3)) +
                            Chunk("IDAT", z.substr(0, 5)) + Chunk("IDAT", z.substr(5)) +
                            Chunk("IEND", "");
  auto two = DecodeSimplePng(split);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->rgba, rgba);
}

TEST(PngPixels, OtherKindsAndDamagedOrForgedBytesAreRefused) {
  const std::string raw = Filtered(Pixels(), 3, 2, 4, 0);
  const std::string good = Png({}, raw);
  Header palette, sixteen, interlaced, grey, empty, huge;
  palette.colour = 3;
  sixteen.depth = 16;
  interlaced.interlace = 1;
  grey.colour = 0;
  empty.width = 0;
  huge.width = huge.height = 100000;  // 10^10 pixels: refused before anything is reserved
  std::string badFilter = raw;
  // Byte 0 is the first row's filter type, and 5 is one past the last valid one.
  badFilter[0] = 5;
  // An empty chunk takes 12 bytes, so cutting 12 removes exactly IEND, and cutting 20 also takes
  // IDAT's CRC and its last four data bytes.
  const struct {
    const char* name;
    std::string bytes;
  } cases[] = {
      {"empty", ""},
      {"no signature", good.substr(8)},
      {"signature only", kSignature},
      {"palette", Png(palette, raw)},
      {"16 bits", Png(sixteen, raw)},
      {"interlaced", Png(interlaced, raw)},
      {"grey", Png(grey, raw)},
      {"no pixels", Png(empty, "")},
      {"forged size", Png(huge, raw)},
      {"IDAT before IHDR", kSignature + Chunk("IDAT", Deflate(raw)) + Ihdr({}) + Chunk("IEND", "")},
      {"two IHDR", Png({}, raw, Ihdr({}))},
      {"unknown critical chunk", Png({}, raw, Chunk("ABCD", "x"))},
      {"no IEND", good.substr(0, good.size() - 12)},
      {"cut in a chunk", good.substr(0, good.size() - 20)},
      {"chunk length past the end", kSignature + Ihdr({}) + Be32(0x7FFFFFFF) + "IDAT"},
      {"a row short", Png({}, raw.substr(0, raw.size() - 1))},
      {"a byte more than the rows", Png({}, raw + "x")},
      {"not deflate", kSignature + Ihdr({}) + Chunk("IDAT", "garbage!") + Chunk("IEND", "")},
      {"unknown row filter", Png({}, badFilter)},
  };
  for (const auto& c : cases) EXPECT_FALSE(DecodeSimplePng(c.bytes)) << c.name;
}

// The toolbar's own pictures are of the kind read here (else start-up falls back to the
// system's codecs, which under Wine cost it milliseconds).
TEST(PngPixels, TheToolbarsPicturesAreRead) {
  for (const char* name : {"background", "run", "stop", "log", "script", "device", "exit"}) {
    // Binary mode matters on Windows, where text mode would alter the line ends and stop at the
    // 0x1A in the signature.
    std::ifstream in(std::string(ZORULUA_SOURCE_DIR) + "/resources/" + name + ".png",
                     std::ios::binary);
    // The extra parentheses keep this from being parsed as a function declaration.
    const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // A file that did not open reads as empty, so it is reported here and not as a decoding
    // failure.
    ASSERT_FALSE(bytes.empty()) << name;
    auto pixels = DecodeSimplePng(bytes);
    ASSERT_TRUE(pixels) << name;
    EXPECT_EQ(pixels->rgba.size(), static_cast<std::size_t>(pixels->width) * pixels->height * 4);
  }
}
