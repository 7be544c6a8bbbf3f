#include "phone/log_sequence.h"

#include <gtest/gtest.h>

#include <string>

namespace zorulua {
namespace {

const std::string kTok = "0123456789abcdef0123456789abcdef";

TEST(LogSequence, OnlyAWellFormedFirstLineIsRead) {
  const struct {
    const char* what;
    std::string body;
    std::uint64_t number;  // 0: not read, the body is a plain text
  } cases[] = {
      {"one", "nSeq " + kTok + " 1\r\nhello", 1},
      {"empty text", "nSeq " + kTok + " 7\r\n", 7},
      {"18 digits", "nSeq " + kTok + " 999999999999999999\r\nx", 999999999999999999u},
      {"19 digits", "nSeq " + kTok + " 1000000000000000000\r\nx", 0},
      {"zero", "nSeq " + kTok + " 0\r\nx", 0},
      {"leading zero", "nSeq " + kTok + " 01\r\nx", 0},
      {"no number", "nSeq " + kTok + " \r\nx", 0},
      {"line feed only", "nSeq " + kTok + " 1\nx", 0},
      {"no line end", "nSeq " + kTok + " 1", 0},
      {"sign", "nSeq " + kTok + " +1\r\nx", 0},
      {"upper-case token", "nSeq 0123456789ABCDEF0123456789abcdef 1\r\nx", 0},
      {"short token", "nSeq " + kTok.substr(1) + " 1\r\nx", 0},
      {"long token", "nSeq " + kTok + "0 1\r\nx", 0},
      {"not at the start", "x nSeq " + kTok + " 1\r\nx", 0},
      {"other case", "nseq " + kTok + " 1\r\nx", 0},
      {"plain text", "hello", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogSequence sequence;
    sequence.token = "left over";
    const std::size_t line = ReadLogSequence(c.body, sequence);
    if (c.number == 0) {
      EXPECT_EQ(line, 0u);
      EXPECT_FALSE(sequence.Present());
    } else {
      EXPECT_EQ(sequence.token, kTok);
      EXPECT_EQ(sequence.number, c.number);
      EXPECT_EQ(c.body.substr(line), c.body.substr(c.body.find("\r\n") + 2));
    }
  }
}

// A batch is read whole or cut off after any byte; anything malformed is no batch at all and
// shows as plain text.
TEST(LogBatch, WellFormedBatchesAndTheirCutOffForms) {
  const std::string head = "nBatch " + kTok + " 2\r\n";
  const std::string whole = head + "7 3\r\nabc12 0\r\n";
  const struct {
    const char* what;
    std::string body;
    bool batch, complete;
    std::vector<std::string> lines;  // "<number>:<text>"
  } cases[] = {
      {"two lines", whole, true, true, {"7:abc", "12:"}},
      {"text with line breaks and a look-alike head",
       head + "1 9\r\na\r\n2 5\r\nb2 1\r\nc",
       true,
       true,
       {"1:a\r\n2 5\r\nb", "2:c"}},
      {"cut after the first line", head + "7 3\r\nabc", true, false, {"7:abc"}},
      {"cut inside a text", head + "7 3\r\nab", true, false, {}},
      {"cut inside a number", head + "7 3\r\nabc1", true, false, {"7:abc"}},
      {"cut inside a line end", head + "7 3\r", true, false, {}},
      {"cut after the head", head, true, false, {}},
      {"more than announced", whole + "x", false, false, {}},
      {"count zero", "nBatch " + kTok + " 0\r\n", false, false, {}},
      {"count beyond the bound", "nBatch " + kTok + " 513\r\n1 0\r\n", false, false, {}},
      {"line number zero", head + "0 1\r\na", false, false, {}},
      {"leading zero in a length", head + "7 03\r\nabc", false, false, {}},
      {"a bad line head", head + "7 x\r\nabc", false, false, {}},
      {"upper-case token", "nBatch " + std::string(32, 'A') + " 1\r\n1 0\r\n", false, false, {}},
      {"a single line's form", "nSeq " + kTok + " 1\r\nx", false, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    LogBatch batch;
    ASSERT_EQ(ReadLogBatch(c.body, batch), c.batch);
    std::vector<std::string> lines;
    for (const LogBatchLine& l : batch.lines)
      lines.push_back(std::to_string(l.number) + ":" + l.text);
    EXPECT_EQ(lines, c.lines);
    EXPECT_EQ(batch.complete, c.complete);
    EXPECT_EQ(batch.token, c.batch ? kTok : "");
  }
}

TEST(ShownSequences, RepeatsAreKnownAndNothingUnseenIsHidden) {
  ShownSequences shown;
  for (std::uint64_t n : {1, 2, 4, 3}) {
    EXPECT_FALSE(shown.Shown(n)) << n;
    shown.Remember(n);
  }
  for (std::uint64_t n : {1, 2, 3, 4}) EXPECT_TRUE(shown.Shown(n)) << n;
  EXPECT_EQ(shown.RememberedAbove(), 0u);  // 1 to 4 are one run now

  // A number far ahead (a forger who knows the token) hides itself only.
  shown.Remember(1'000'000'000'000);
  for (std::uint64_t n = 5; n < 3000; ++n) {
    ASSERT_FALSE(shown.Shown(n)) << n;
    shown.Remember(n);
  }
  EXPECT_TRUE(shown.Shown(2999));
  EXPECT_EQ(shown.RememberedAbove(), 1u);
}

// A gap that never fills (lines the phone dropped from a full queue): the newest numbers
// above it are still known, in bounded memory, and a forgotten one shows again rather than
// hide anything.
TEST(ShownSequences, AGapThatStaysOpenKeepsTheNewestInBoundedMemory) {
  ShownSequences shown;
  shown.Remember(1);
  const std::uint64_t last = 2 + 3 * ShownSequences::kRecent;
  for (std::uint64_t n = 3; n <= last; ++n) shown.Remember(n);  // 2 never comes
  EXPECT_EQ(shown.RememberedAbove(), ShownSequences::kRecent);
  EXPECT_FALSE(shown.Shown(2));
  EXPECT_TRUE(shown.Shown(last));
  EXPECT_TRUE(shown.Shown(last - ShownSequences::kRecent + 1));
  EXPECT_FALSE(shown.Shown(3));
  // When 2 comes after all, everything it joins up with is one run again.
  shown.Remember(2);
  shown.Remember(3);
  EXPECT_TRUE(shown.Shown(3));
}

}  // namespace
}  // namespace zorulua
