// The log listener's request parser on random bytes: no crash, the bounds hold, and the
// messages do not depend on how the bytes are split into arrivals (whole, byte by byte, at
// random points), up to the first message that is bound to its arrival by nature; and one
// arrival fed in pieces gives exactly what it gives whole.
#include <cstddef>
#include <cstdint>
#include <string_view>
#include <vector>

#include "fuzz_check.h"
#include "http/http_request_parser.h"

namespace {

using zorulua::HttpMessage;
using zorulua::HttpRequestLimits;
using zorulua::HttpRequestParser;

// Small, so that every bound is met by short inputs.
constexpr HttpRequestLimits kLimits{
    .maxBody = 64, .maxRequestLine = 96, .maxHead = 300, .maxChunkLine = 24};

std::vector<HttpMessage> Whole(std::string_view bytes) {
  HttpRequestParser parser(kLimits);
  std::vector<HttpMessage> out;
  parser.FeedArrival(bytes, out);
  parser.Finish(out);
  return out;
}

// The number of leading messages that must not depend on the split: those before the first
// one bound to its arrival.
std::size_t SplitFree(const std::vector<HttpMessage>& whole) {
  std::size_t n = 0;
  while (n < whole.size() && whole[n].kind != HttpMessage::Kind::kNotHttp && !whole[n].arrivalBound)
    ++n;
  return n;
}

// Cuts the bytes after pieces of the lengths a small generator gives (seeded by the input,
// so a finding replays), or byte by byte; stops once `enough` messages have come, when the
// rest may differ anyway.
std::vector<HttpMessage> Split(std::string_view bytes, std::uint32_t seed, bool byteByByte,
                               std::size_t enough) {
  HttpRequestParser parser(kLimits);
  std::vector<HttpMessage> out;
  std::size_t at = 0;
  while (at < bytes.size() && out.size() < enough) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t step = byteByByte ? 1 : 1 + (seed >> 16) % 23;
    const std::size_t n = step < bytes.size() - at ? step : bytes.size() - at;
    parser.FeedArrival(bytes.substr(at, n), out);
    at += n;
  }
  if (out.size() < enough) parser.Finish(out);
  return out;
}

// One arrival fed in pieces is still one arrival: the very same messages as whole.
std::vector<HttpMessage> Sliced(std::string_view bytes, std::uint32_t seed) {
  HttpRequestParser parser(kLimits);
  std::vector<HttpMessage> out;
  for (std::size_t at = 0; at < bytes.size();) {
    seed = seed * 1103515245u + 12345u;
    const std::size_t step = 1 + (seed >> 16) % 61;
    const std::size_t n = step < bytes.size() - at ? step : bytes.size() - at;
    parser.Feed(bytes.substr(at, n), out);
    at += n;
  }
  parser.EndArrival(out);
  parser.Finish(out);
  return out;
}

void CheckSame(const std::vector<HttpMessage>& whole, std::size_t same,
               const std::vector<HttpMessage>& split) {
  if (same == whole.size()) {
    Check(split == whole);
    return;
  }
  Check(split.size() >= same);
  for (std::size_t i = 0; i < same; ++i) Check(split[i] == whole[i]);
}

void CheckBounds(std::string_view bytes, const std::vector<HttpMessage>& messages) {
  std::uint64_t framedBody = 0;
  for (const HttpMessage& m : messages) {
    Check(m.target.size() < kLimits.maxRequestLine);
    if (m.kind == HttpMessage::Kind::kNotHttp) {
      Check(m.body.size() <= bytes.size());
      continue;
    }
    if (m.kind == HttpMessage::Kind::kIncomplete && m.stage == HttpMessage::Stage::kRequestLine) {
      Check(m.body.size() < kLimits.maxRequestLine);
      continue;
    }
    Check(m.body.size() <= kLimits.maxBody);
    Check(m.bodyTotal >= m.body.size());
    framedBody += m.bodyTotal;
  }
  // Every body byte came from the input.
  Check(framedBody <= bytes.size());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // The limits above are met within 4 kB; longer inputs would only cost time.
  size = size < 4096 ? size : 4096;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  const std::vector<HttpMessage> whole = Whole(bytes);
  CheckBounds(bytes, whole);
  std::uint32_t seed = static_cast<std::uint32_t>(size);
  for (std::size_t i = 0; i < size && i < 8; ++i) seed = seed * 31 + data[i];
  const std::size_t same = SplitFree(whole);
  // Short inputs byte by byte (every cut at once), longer ones at random cuts; those whose
  // first message is bound to its arrival only at one cut.
  std::vector<HttpMessage> split;
  if (same == 0) {
    HttpRequestParser parser(kLimits);
    const std::size_t cut = size == 0 ? 0 : seed % size;
    parser.FeedArrival(bytes.substr(0, cut), split);
    parser.FeedArrival(bytes.substr(cut), split);
    parser.Finish(split);
  } else {
    const std::size_t enough = same == whole.size() ? static_cast<std::size_t>(-1) : same;
    split = Split(bytes, seed, size <= 256, enough);
  }
  CheckBounds(bytes, split);
  CheckSame(whole, same, split);
  Check(Sliced(bytes, ~seed) == whole);
  return 0;
}
