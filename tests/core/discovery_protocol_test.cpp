#include <gtest/gtest.h>

#include "base/codecs.h"

#include "phone/device_request.h"
#include "net/discovery_protocol.h"
#include "net/reply_pacing.h"

using namespace zorulua;

namespace {

// Joins name and address, so that one comparison covers the order, the names and the keys of the
// rows.
std::vector<std::string> Names(const DeviceRows& rows) {
  std::vector<std::string> out;
  for (const auto& r : rows.Rows()) out.push_back(r.name + "@" + r.ip);
  return out;
}

}  // namespace

TEST(DiscoveryRequest, ExactBytes) {
  std::string request = DiscoveryRequest("192.168.1.23");
  EXPECT_EQ(request, "{\"ip\":\"192.168.1.23\",\"port\":22333}");
  // 7 bytes up to the address, 12 for the address, 9 up to the port, 5 digits and the closing
  // brace make 34.
  EXPECT_EQ(request.size(), 34u);
  EXPECT_EQ(DiscoveryRequest(""), "{\"ip\":\"\",\"port\":22333}");
  EXPECT_EQ(DiscoveryRequest("10.0.0.1", 40001), "{\"ip\":\"10.0.0.1\",\"port\":40001}");
}

TEST(DiscoveryReply, ReadsIpAndDevnameOnly) {
  // Neither field is required: a missing or null one reads as empty text, and a number as its
  // digits. The bare value null is no reply, though it is valid JSON.
  struct Case {
    const char* datagram;
    bool parsed;
    const char* ip;
    const char* devname;
  } cases[] = {
      {R"({"ip":"192.168.1.50","devname":"12"})", true, "192.168.1.50", "12"},
      {R"({"devname":"手机A","ip":"10.0.0.9","port":46952,"x":[1]})", true, "10.0.0.9", "手机A"},
      {R"({"devname":"only name"})", true, "", "only name"},
      {R"({"ip":"1.2.3.4","devname":7})", true, "1.2.3.4", "7"},
      {R"({"ip":null,"devname":"n"})", true, "", "n"},
      {"null", false, "", ""},
      {"", false, "", ""},
      {"not json", false, "", ""},
      {R"({"ip":"1.2.3.4")", false, "", ""},
  };
  for (const auto& c : cases) {
    // Fresh for each case, so the empty texts expected after a failed parse show that nothing was
    // half filled, even where the ip stood before the error.
    DiscoveryReply reply;
    EXPECT_EQ(ParseDiscoveryReply(c.datagram, reply), c.parsed) << c.datagram;
    EXPECT_EQ(reply.ip, c.ip) << c.datagram;
    EXPECT_EQ(reply.devname, c.devname) << c.datagram;
  }
}

// Any host on the LAN can send a reply: one nested 15,000 levels deep once overflowed the
// stack while its name was written out (2 MB on a Windows main thread).
TEST(DiscoveryReply, DeepNestingIsRefusedShallowIsKept) {
  // nested(2) gives [[]], so the text is balanced and depth is the one thing that can get it
  // refused.
  const auto nested = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
  DiscoveryReply reply;
  EXPECT_FALSE(ParseDiscoveryReply(R"({"ip":"1.2.3.4","devname":)" + nested(15000) + "}", reply));
  EXPECT_FALSE(ParseDiscoveryReply("{\"ip\":\"1.2.3.4\",\"x\":" + std::string(15000, '{'), reply));
  EXPECT_EQ(reply.ip, "");
  ASSERT_TRUE(ParseDiscoveryReply(R"({"ip":"1.2.3.4","devname":)" + nested(200) + "}", reply));
  // A devname that is no plain value is kept as its JSON text, here 400 brackets.
  EXPECT_EQ(reply.devname, nested(200));
  DeviceRows rows;
  EXPECT_EQ(rows.ApplyDatagram(R"({"ip":"1.2.3.5","devname":)" + nested(15000) + "}"),
            DeviceRows::kIgnored);
}

TEST(LeadingInteger, ReadsLikeTextToInteger) {
  // Blanks are skipped, one sign may follow, and digits count until the first other character;
  // blanks, signs and digits may be of full width and may be mixed. No digit straight after the
  // sign gives 0, so "- 5" is 0. Results are held within the 32-bit signed range instead of
  // wrapping.
  struct Case {
    const char* text;
    long long value;
  } cases[] = {
      {"12", 12},
      {"3", 3},
      {"12a", 12},
      {"abc", 0},
      {"", 0},
      {"  42", 42},
      {"\t7x", 7},
      {"-5", -5},
      {"+8", 8},
      {"- 5", 0},
      {"--5", 0},
      {"007", 7},
      {"１２", 12},
      {"３号机", 3},
      {"－４", -4},
      {"　9", 9},
      {"1２3", 123},
      {"手机12", 0},
      {"99999999999", 2147483647},
      {"-99999999999", -2147483648LL},
  };
  for (const auto& c : cases) EXPECT_EQ(LeadingInteger(c.text), c.value) << c.text;
}

TEST(IsDottedIpv4, AcceptsOnlyPlainDottedDecimal) {
  for (const char* ok : {"192.168.1.23", "0.0.0.0", "255.255.255.255", "10.0.0.1"})
    EXPECT_TRUE(IsDottedIpv4(ok)) << ok;
  // Four numbers from 0 to 255 and nothing else: leading zeros, a blank at the end, a port, a path
  // or a host name all fail.
  for (const char* bad :
       {"", "1.2.3", "1.2.3.4.5", "256.1.1.1", "01.2.3.4", "1.2.3.4 ", "a.b.c.d", "1..2.3",
        "1.2.3.4.", "example.com", "1.2.3.4/x", "1.2.3.4:80", "1.2.3.1000"})
    EXPECT_FALSE(IsDottedIpv4(bad)) << bad;
}

TEST(DeviceRows, NewRowsSortByLeadingNumberWhicheverAnsweredFirst) {
  DeviceRows rows;
  EXPECT_EQ(rows.ApplyDatagram(R"({"ip":"192.168.1.50","devname":"12"})"), DeviceRows::kAdded);
  EXPECT_EQ(rows.ApplyDatagram(R"({"ip":"192.168.1.51","devname":"3"})"), DeviceRows::kAdded);
  // Ordered as numbers: compared as text, "12" would stand before "3".
  EXPECT_EQ(Names(rows), (std::vector<std::string>{"3@192.168.1.51", "12@192.168.1.50"}));

  DeviceRows reversed;
  reversed.ApplyDatagram(R"({"ip":"192.168.1.51","devname":"3"})");
  reversed.ApplyDatagram(R"({"ip":"192.168.1.50","devname":"12"})");
  EXPECT_EQ(Names(reversed), Names(rows));

  // A name without a number counts as 0 and goes above every positive number.
  rows.ApplyDatagram(R"({"ip":"192.168.1.52","devname":"测试机"})");
  EXPECT_EQ(rows.Rows().front().name, "测试机");
}

TEST(DeviceRows, RepeatedIpUpdatesInPlaceWithoutResort) {
  DeviceRows rows;
  rows.ApplyDatagram(R"({"ip":"10.0.0.2","devname":"1"})");
  rows.ApplyDatagram(R"({"ip":"10.0.0.3","devname":"2"})");
  // By its new number 9 this row belongs below "2", but an update leaves it where it is, so a row
  // does not jump when a device is renamed.
  EXPECT_EQ(rows.ApplyDatagram(R"({"ip":"10.0.0.2","devname":"9 小米"})"), DeviceRows::kUpdated);
  EXPECT_EQ(Names(rows), (std::vector<std::string>{"9 小米@10.0.0.2", "2@10.0.0.3"}));
  // The key is the exact text: another spelling of the same address is another row.
  EXPECT_EQ(rows.ApplyDatagram(R"({"ip":"10.0.0.2 ","devname":"5"})"), DeviceRows::kAdded);
  EXPECT_EQ(rows.Rows().size(), 3u);
}

TEST(DeviceRows, GarbageIgnoredAndMissingIpFillsTheEmptyRow) {
  DeviceRows rows;
  for (const char* junk : {"", "null", "{", "\xff\xfe", "hello"})
    EXPECT_EQ(rows.ApplyDatagram(junk), DeviceRows::kIgnored) << junk;
  EXPECT_TRUE(rows.Rows().empty());

  EXPECT_EQ(rows.ApplyDatagram(R"({"devname":"无地址"})"), DeviceRows::kAdded);
  // A missing ip is the empty key, so the second reply without an address finds the row of the
  // first.
  EXPECT_EQ(rows.ApplyDatagram(R"({"devname":"又一个"})"), DeviceRows::kUpdated);
  ASSERT_EQ(rows.Rows().size(), 1u);
  EXPECT_EQ(rows.Rows()[0].ip, "");
  EXPECT_EQ(rows.Rows()[0].name, "又一个");
  EXPECT_EQ(rows.Find(""), 0);
}

// Inserting each new row in its place must leave the rows exactly as appending and a stable
// sort of all of them did, renames that break the order included; and taking the replies in
// batches (as the device window does) exactly as taking them one by one.
TEST(DeviceRows, PlacedRowsMatchAStableSortOfAllOfThem) {
  // The plain model to compare with. It takes the same replies as rows, which gets them one at a
  // time, and batched, which gets them in groups.
  std::vector<DeviceRow> expected;
  DeviceRows rows, batched;
  std::vector<DiscoveryReply> batch;
  unsigned seed = 7;
  // A small generator with a fixed seed, so a failure repeats on the next run. The comma steps the
  // seed first and then returns 15 of its upper bits, 0 to 32767.
  auto next = [&] { return seed = seed * 1103515245u + 12345u, (seed >> 16) & 0x7fff; };
  // 3000 replies over 30 x 30 = 900 possible addresses make many of them renames, and 12 possible
  // numbers make many ties, where stability shows.
  for (int i = 0; i < 3000; ++i) {
    const std::string ip =
        "10.0." + std::to_string(next() % 30) + "." + std::to_string(next() % 30);
    const unsigned n = next() % 12;
    const std::string name = n == 0 ? "无号" : std::to_string(n) + (next() % 2 ? "a" : "");
    rows.Apply({ip, name});
    batch.push_back({ip, name});
    // Batches have random lengths, about 40 on average; the last index flushes what is left.
    if (next() % 40 == 0 || i == 2999) {
      batched.ApplyAll(batch);
      batch.clear();
      ASSERT_EQ(Names(batched), Names(rows)) << "batch ending at reply " << i;
    }
    auto same = std::find_if(expected.begin(), expected.end(),
                             [&](const DeviceRow& r) { return r.ip == ip; });
    // The model sorts on insertion alone: a rename stays in place, out of order if need be, until
    // the next new address sorts the whole list.
    if (same != expected.end()) {
      same->name = name;
    } else {
      expected.push_back({name, ip});
      std::stable_sort(expected.begin(), expected.end(),
                       [](const DeviceRow& a, const DeviceRow& b) {
                         return LeadingInteger(a.name) < LeadingInteger(b.name);
                       });
    }
    ASSERT_EQ(rows.Rows().size(), expected.size());
    for (size_t k = 0; k < expected.size(); ++k)
      ASSERT_EQ(rows.Rows()[k].ip + rows.Rows()[k].name, expected[k].ip + expected[k].name)
          << "after reply " << i << ", row " << k;
  }
}

TEST(DeviceRows, FloodBounds) {
  DeviceRows rows;
  // Neither a row nor the -1 that Find gives for an unknown address, so a call that left it unset
  // would show.
  int index = -2;
  for (size_t i = 0; i < DeviceRows::kMaxRows; ++i)
    ASSERT_EQ(rows.Apply({"10.1." + std::to_string(i / 256) + "." + std::to_string(i % 256), "1"},
                         &index),
              DeviceRows::kAdded);
  // All the names are equal, so each new row goes behind the earlier ones and the last lands at
  // the end.
  EXPECT_EQ(index, static_cast<int>(DeviceRows::kMaxRows) - 1);
  // "0" would sort to the very top, but a full list takes no new address whatever its place would
  // be.
  EXPECT_EQ(rows.Apply({"10.9.9.9", "0"}), DeviceRows::kRefused);
  EXPECT_EQ(rows.Apply({"10.9.9.8", "0"}), DeviceRows::kRefused);
  EXPECT_EQ(rows.Refused(), 2u);
  EXPECT_EQ(rows.Apply({"10.1.0.0", "renamed"}, &index), DeviceRows::kUpdated)
      << "known rows update";
  EXPECT_EQ(index, 0);
  rows.Clear();
  EXPECT_EQ(rows.Refused(), 0u);

  // The same bound for a burst taken as one batch: the first kMaxRows in, the rest counted.
  std::vector<DiscoveryReply> burst;
  // The names run from 0 to 6 and mix the sorted order, while admission goes by arrival.
  for (size_t i = 0; i < DeviceRows::kMaxRows + 76; ++i)
    burst.push_back(
        {"10.2." + std::to_string(i / 256) + "." + std::to_string(i % 256), std::to_string(i % 7)});
  EXPECT_EQ(rows.ApplyAll(burst), 76u);
  EXPECT_EQ(rows.Rows().size(), DeviceRows::kMaxRows);
  // Address 3.255 is reply 3 * 256 + 255 = 1023, the last one admitted; 4.0 is reply 1024, the
  // first one refused.
  EXPECT_GE(rows.Find("10.2.3.255"), 0);
  EXPECT_EQ(rows.Find("10.2.4.0"), -1);
  rows.Clear();

  // A 60 kB name is kept short and whole in its characters; an "ip" no address can be long
  // is no row.
  std::string name = "7";
  for (int i = 0; i < 20000; ++i) name += "名";
  EXPECT_EQ(rows.Apply({"10.0.0.1", name}), DeviceRows::kAdded);
  const std::string& kept = rows.Rows()[0].name;
  // The 3 bytes on top are the ellipsis in UTF-8.
  EXPECT_LE(kept.size(), DeviceRows::kMaxNameBytes + 3);
  EXPECT_EQ(kept.substr(kept.size() - 3), "…");
  EXPECT_EQ(kept.substr(0, 4), "7名");
  // Without the 1 byte of "7" and the 3 of the ellipsis, what is left must be whole 3-byte
  // characters.
  EXPECT_EQ((kept.size() - 1 - 3) % 3, 0u) << "a character was cut";
  EXPECT_EQ(rows.Apply({std::string(65, '1'), "x"}), DeviceRows::kIgnored);
}

// Times in ms from an arbitrary start; the answer is the wait before the next move into the
// list (0: now).
TEST(ReplyPacing, ABurstAtItsFirstPauseThenAtLongerPausesAndWithin100ms) {
  struct Case {
    const char* what;
    int now, lastMove, firstWaiting, lastWaiting, wait;
  } cases[] = {
      {"never moved, one reply: a moment for the rest of its burst", 1000, -100000, 1000, 1000, 1},
      {"a new burst going on", 5010, 1000, 5000, 5010, 1},
      {"a new burst paused", 5011, 1000, 5000, 5010, 0},
      {"a new burst that never pauses: after 100 ms", 5100, 1000, 5000, 5100, 0},
      {"within the frame of the last move", 1010, 1000, 1005, 1009, 6},
      {"later in a burst: until it pauses for longer", 1030, 1000, 1012, 1029, 7},
      {"later in a burst, paused", 1040, 1000, 1012, 1032, 0},
      {"the oldest reply has waited 100 ms: moved anyway", 1112, 1000, 1012, 1112, 0},
      {"near the 100 ms: the nearer of the two", 1107, 1000, 1012, 1106, 5},
  };
  using C = ReplyPacing::Clock;
  const auto at = [](int ms) { return C::time_point(std::chrono::milliseconds(ms + 1000000)); };
  for (const Case& c : cases)
    EXPECT_EQ(ReplyPacing::WaitBeforeMove(at(c.now), at(c.lastMove), at(c.firstWaiting),
                                          at(c.lastWaiting))
                  .count(),
              c.wait)
        << c.what;
}

// Any host can answer for any address: the rows keep the reply's "ip", as phones expect,
// but show who sent a reply for another address, and one sender makes only a few such rows.
// Whether taken one by one or in a batch, the rows are the same.
TEST(DeviceRows, RepliesForOtherAddressesAreLabelledAndCapped) {
  const auto reply = [](std::string ip, std::string name, std::string from) {
    return DiscoveryReply{std::move(ip), std::move(name), std::move(from)};
  };
  std::vector<DiscoveryReply> replies{reply("10.0.0.2", "1", "10.0.0.2"),
                                      reply("10.0.0.3", "2", "")};  // sender not known
  for (int i = 0; i < 7; ++i)
    replies.push_back(reply("10.0.0.1" + std::to_string(i), "ph1", "10.0.0.9"));
  replies.push_back(reply("10.0.0.9", "own", "10.0.0.9"));        // its own row is no spoof
  replies.push_back(reply("10.0.0.2", "\u202e1hp", "10.0.0.9"));  // renames, as the rule says

  DeviceRows one, batch;
  for (const auto& r : replies) one.Apply(r);
  EXPECT_EQ(batch.ApplyAll(replies), 3u);
  for (const DeviceRows* rows : {&one, &batch}) {
    ASSERT_EQ(rows->Rows().size(), 2u + DeviceRows::kMaxRowsPerSender + 1);
    EXPECT_EQ(rows->Refused(), 3u);
    EXPECT_EQ(rows->RefusedBySender(), 3u);
    EXPECT_EQ(rows->LastRefusedSender(), "10.0.0.9");
    std::vector<std::string> labels;
    for (const DeviceRow& row : rows->Rows()) labels.push_back(DeviceRowLabel(row) + "@" + row.ip);
    EXPECT_EQ(labels, (std::vector<std::string>{
                          "ph1 (发自 10.0.0.9)@10.0.0.10", "ph1 (发自 10.0.0.9)@10.0.0.11",
                          "ph1 (发自 10.0.0.9)@10.0.0.12", "ph1 (发自 10.0.0.9)@10.0.0.13",
                          "own@10.0.0.9", "<U+202E>1hp (发自 10.0.0.9)@10.0.0.2", "2@10.0.0.3"}));
  }
}

TEST(VisibleText, InvisibleAndReorderingCharactersAreWrittenOut) {
  struct Case {
    std::string in, out;
  } cases[] = {
      {"ph1", "ph1"},
      {"手机 A\t1", "手机 A\t1"},
      {"\u202e1hp", "<U+202E>1hp"},
      {"ph\u200b1", "ph<U+200B>1"},
      {"a\u2066b\u2069\u200fc\ufeff", "a<U+2066>b<U+2069><U+200F>c<U+FEFF>"},
      {std::string("NUL-A\0NUL-B", 11), "NUL-A<U+0000>NUL-B"},
      {"esc\x1b[2J", "esc<U+001B>[2J"},
      {"bad\xff", "bad\xEF\xBF\xBD"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(VisibleText(c.in), c.out) << c.out;
    EXPECT_EQ(NeedsVisibleText(c.in), c.in != c.out) << c.out;
  }
}
