// The simulator's command service as the toolbar and a person with curl see it: replies of
// each command, refusals, and HTTP framing the way real clients send it.
#include <curl/curl.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "support/phone_simulator.h"
#include "support/temp_dir.h"

using namespace testsupport;
using Json = nlohmann::json;
using namespace std::string_literals;

namespace {

std::string ConsoleSafeForTest(const std::string& s) {
  std::string out;
  for (unsigned char c : s) {
    if (c >= 0x20 && c < 0x7f) {
      out += static_cast<char>(c);
    } else {
      char b[8];
      std::snprintf(b, sizeof b, "\\x%02x", c);
      out += b;
    }
  }
  return out;
}

class PhoneCommands : public ::testing::Test {
 protected:
  void SetUp() override {
    phone_ = std::make_unique<PhoneProcess>(
        std::vector<std::string>{"--port", "0", "--no-discovery", "--script-dir", dir_.string()});
    port_ = phone_->ListeningPort();
    ASSERT_NE(port_, 0) << phone_->Output();
  }
  void TearDown() override { phone_.reset(); }
  Json Command(const std::string& name, const std::string& body = "") {
    HttpReply r = Post("127.0.0.1", port_, "/" + name, body);
    EXPECT_EQ(r.status, 200) << name << "\n" << r.head;
    Json j = Json::parse(r.body, nullptr, false);
    EXPECT_TRUE(j.is_object()) << r.body;
    return j;
  }
  static std::string Code(const Json& j) {
    if (!j.contains("code")) return "<none>";
    return j["code"].is_string() ? j["code"].get<std::string>() : j["code"].dump();
  }
  std::string Upload(const std::string& name, const std::string& script) {
    return Code(
        Command("write_script_file", Json{{"filename", name}, {"data", Base64(script)}}.dump()));
  }

  // Below a folder of the test's own, so that a name that climbs out lands there too.
  testsupport::TempDir temp_{"scripts"};
  const std::filesystem::path dir_ = temp_.FsPath();
  std::unique_ptr<PhoneProcess> phone_;
  int port_ = 0;
};

TEST_F(PhoneCommands, CheckSyntaxPassesAndReportsTheLineOfAnError) {
  Json ok = Command("check_syntax", "local x = 1\nnLog(x)\n");
  EXPECT_EQ(Code(ok), "0");

  // The error sits on line 3 of the text as sent, whatever comes before it.
  Json bad = Command("check_syntax",
                     "pcall(function() end) sys.msleep(100)\r\nlocal a = 1\nlocal b = = 2\n");
  EXPECT_NE(Code(bad), "0");
  ASSERT_TRUE(bad["message"].is_string());
  EXPECT_FALSE(bad["message"].get<std::string>().empty());
  ASSERT_TRUE(bad["detail"].is_string());
  EXPECT_NE(bad["detail"].get<std::string>().find(":3:"), std::string::npos) << bad["detail"];

  // Compiled, not run: an endless loop checks at once.
  EXPECT_EQ(Code(Command("check_syntax", "while true do end")), "0");
  // Precompiled chunks are not scripts.
  EXPECT_NE(Code(Command("check_syntax", std::string("\x1bLua\x54\x00", 6))), "0");
  // Bytes that are not UTF-8 in the quoted token still give a JSON reply.
  Json odd = Command("check_syntax", "x = \xff\xfe");
  EXPECT_NE(Code(odd), "0");
}

TEST_F(PhoneCommands, WriteSelectLaunchRoundTrip) {
  const std::string script = "-- 中文注释\nnLog('hi')\n";
  ASSERT_EQ(Upload("Zoru_test.lua", script), "0");
  std::ifstream in(dir_ / "Zoru_test.lua", std::ios::binary);
  std::string stored((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(stored, script);

  EXPECT_NE(Code(Command("select_script_file", R"({"filename":"missing.lua"})")), "0");
  EXPECT_EQ(Code(Command("select_script_file", R"({"filename":"Zoru_test.lua"})")), "0");
  Json launched = Command("launch_script_file");
  EXPECT_EQ(Code(launched), "0") << launched;
  EXPECT_TRUE(phone_->WaitForLine("nLog: hi"));
  EXPECT_TRUE(phone_->WaitForLine("ended"));
}

TEST_F(PhoneCommands, LaunchIsRefusedWithoutSelectionOrWhileOneRuns) {
  Json none = Command("launch_script_file");
  EXPECT_NE(Code(none), "0");
  EXPECT_FALSE(none["message"].get<std::string>().empty());

  ASSERT_EQ(Upload("loop.lua", "while true do sys.msleep(10) end"), "0");
  ASSERT_EQ(Code(Command("select_script_file", R"({"filename":"loop.lua"})")), "0");
  ASSERT_EQ(Code(Command("launch_script_file")), "0");
  Json running = Command("is_running");
  EXPECT_NE(Code(running), "0");
  EXPECT_NE(Code(running), "1");
  EXPECT_FALSE(running["message"].get<std::string>().empty());

  Json second = Command("launch_script_file");
  EXPECT_NE(Code(second), "0");
  EXPECT_FALSE(second["message"].get<std::string>().empty());

  Json stop = Command("recycle");
  EXPECT_EQ(Code(stop), "0");
  EXPECT_EQ(Code(Command("is_running")), "0");
  // Nothing runs: recycle still answers code 0 with a message, and another text.
  Json idle = Command("recycle");
  EXPECT_EQ(Code(idle), "0");
  EXPECT_NE(idle["message"], stop["message"]);
  // After a stop the same script starts again.
  EXPECT_EQ(Code(Command("launch_script_file")), "0");
}

TEST_F(PhoneCommands, LaunchOfAScriptThatDoesNotCompileIsRefused) {
  ASSERT_EQ(Upload("bad.lua", "x = = 1"), "0");
  ASSERT_EQ(Code(Command("select_script_file", R"({"filename":"bad.lua"})")), "0");
  Json r = Command("launch_script_file");
  EXPECT_NE(Code(r), "0");
  EXPECT_EQ(Code(Command("is_running")), "0");
}

TEST_F(PhoneCommands, BodiesThatAreNotWhatTheCommandNeedsAreRefused) {
  struct Case {
    const char* command;
    std::string body;
  };
  const Case cases[] = {
      {"write_script_file", ""},
      {"write_script_file", "not json"},
      {"write_script_file", "[1,2]"},
      {"write_script_file", R"({"data":"eA=="})"},
      {"write_script_file", R"({"filename":7,"data":"eA=="})"},
      {"write_script_file", R"({"filename":"a.lua"})"},
      {"write_script_file", R"({"filename":"a.lua","data":"not base64!"})"},
      {"write_script_file", R"({"filename":"a.lua","data":"eA="})"},
      {"write_script_file", R"({"filename":"a.lua","data":"eA==eA=="})"},
      {"write_script_file", R"({"filename":"a.lua","data":"eA==\n"})"},
      {"write_script_file", std::string("{\"filename\":\"a\xff.lua\",\"data\":\"\"}")},
      {"select_script_file", ""},
      {"select_script_file", "{"},
      {"select_script_file", R"({"filename":null})"},
      {"select_script_file", R"({"filename":""})"},
  };
  for (const Case& c : cases) {
    Json r = Command(c.command, c.body);
    EXPECT_NE(Code(r), "0") << c.command << " " << c.body;
    EXPECT_TRUE(r["message"].is_string() && !r["message"].get<std::string>().empty())
        << c.command << " " << c.body;
  }
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
}

TEST_F(PhoneCommands, FileNamesWithAPathPartAreRefused) {
  const char* names[] = {"../escape.lua", "..",        "sub/x.lua", "/tmp/x.lua",
                         "C:x.lua",       "C:\\x.lua", "a\\b.lua",  "..\\x.lua",
                         "x..lua",        ".",         "a\nb.lua",  ""};
  for (const char* name : names) {
    Json w = Command("write_script_file", Json{{"filename", name}, {"data", Base64("x=1")}}.dump());
    EXPECT_NE(Code(w), "0") << name;
    Json s = Command("select_script_file", Json{{"filename", name}}.dump());
    EXPECT_NE(Code(s), "0") << name;
  }
  EXPECT_FALSE(std::filesystem::exists(dir_.parent_path() / "escape.lua"));
  EXPECT_TRUE(std::filesystem::is_empty(dir_));
  // A plain name with Chinese and spaces is fine.
  EXPECT_EQ(Upload("测试 脚本.lua", "x=1"), "0");
}

TEST_F(PhoneCommands, OtherPathsAndMethodsGetAClearRefusal) {
  HttpReply unknown = Post("127.0.0.1", port_, "/format_phone", "");
  EXPECT_EQ(unknown.status, 404);
  HttpReply root = Post("127.0.0.1", port_, "/", "");
  EXPECT_EQ(root.status, 404);
  HttpReply nested = Post("127.0.0.1", port_, "/x/is_running", "");
  EXPECT_EQ(nested.status, 404);
  HttpReply get = Post("127.0.0.1", port_, "/is_running", "", "GET");
  EXPECT_EQ(get.status, 405);
  // A query string does not change the command.
  HttpReply query = Post("127.0.0.1", port_, "/is_running?x=1", "");
  EXPECT_EQ(query.status, 200);
}

// Requests sent in pieces, several on one connection, and garbage.
TEST_F(PhoneCommands, HttpFramingSplitKeepAliveAndGarbage) {
  Socket fd;
  ASSERT_TRUE(fd.Connect(port_));
  std::string body = "local a = 1\nlocal b = = 2\n";
  std::string req = "POST /check_syntax HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  // Byte by byte for the head, then the body in two parts with pauses.
  for (size_t i = 0; i < req.size(); ++i) {
    fd.Send(req.substr(i, 1));
    if (i % 16 == 0) std::this_thread::sleep_for(1ms);
  }
  std::string buf;
  HttpReply first = ReadReply(fd, buf);
  EXPECT_EQ(first.status, 200);
  EXPECT_NE(first.body.find(":2:"), std::string::npos) << first.body;
  // Two requests in one write on the same connection.
  std::string two =
      "POST /is_running HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"
      "POST /recycle HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
  fd.Send(two);
  HttpReply a = ReadReply(fd, buf);
  HttpReply b = ReadReply(fd, buf);
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(b.status, 200);
  EXPECT_NE(b.head.find("Connection: close"), std::string::npos);
  fd.Close();

  // Each with a Host, so that what is refused is the fault in it. Bytes that are not an
  // HTTP request line at all may also just be hung up on; nothing is ever served.
  struct Garbage {
    std::string request;
    bool mayHangUp;
  };
  const Garbage garbage[] = {
      {"\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03\r\n\r\n"s, true},
      {"POST\r\n\r\n", true},
      {"POST /is_running HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: -5\r\n\r\n", false},
      {"POST /is_running HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1\r\nContent-Length: "
       "2\r\n\r\nab",
       false},
      {"POST /is_running HTTP/1.1\r\nHost: 127.0.0.1\r\nno colon here\r\n\r\n", false},
      {"POST /is_running HTTP/2.0\r\nHost: 127.0.0.1\r\n\r\n", false},
      {"POST /check_syntax HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n",
       false},
      {"POST /write_script_file HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
       "999999999999\r\n\r\n",
       false},
      {"POST /check_syntax HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\n",
       false},
      // A chunk size that does not fit in 64 bits, and the largest that does: neither may
      // wrap the body-size count.
      {"POST /check_syntax HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: "
       "chunked\r\n\r\n1FFFFFFFFFFFFFFFF\r\nx",
       false},
      {"POST /is_running HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n\r\n", false},
      {"POST /is_running HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Encoding: gzip\r\nContent-Length: "
       "1\r\n\r\nx",
       false},
  };
  for (const Garbage& g : garbage) {
    Socket c;
    ASSERT_TRUE(c.Connect(port_));
    c.Send(g.request);
    std::string gb;
    HttpReply r = ReadReply(c, gb);
    if (!(g.mayHangUp && r.status == 0)) {
      EXPECT_GE(r.status, 400) << ConsoleSafeForTest(g.request);
    }
    c.Close();
  }
  // A head that never ends is cut off.
  Socket big;
  big.Connect(port_);
  std::string head = "POST /is_running HTTP/1.1\r\nX: " + std::string(200 * 1024, 'a');
  big.Send(head);
  std::string bb;
  EXPECT_EQ(ReadReply(big, bb).status, 431);
  big.Close();
  // Still serving.
  EXPECT_EQ(Code(Command("is_running")), "0");
}

// What a web page in a browser can send: a "simple" cross-origin POST (it always names its
// origin), or any request after its host name was rebound to this address. Tools name no
// origin and reach the phone by its address.
TEST_F(PhoneCommands, RequestsAWebPageCouldSendAreRefused) {
  const std::string port = std::to_string(port_);
  struct Case {
    std::string headers;
    int status;
  };
  const Case cases[] = {
      {"Host: 127.0.0.1:" + port + "\r\nOrigin: http://pages.example\r\n", 403},
      {"Host: 127.0.0.1:" + port + "\r\nOrigin: null\r\n", 403},
      {"Host: pages.example:" + port + "\r\n", 403},
      {"Host: pages.example\r\n", 403},
      {"Host: 127.0.0.1.pages.example\r\n", 403},
      {"Host: 127.0.0.1:" + port + "\r\n", 200},
      {"Host: LocalHost:" + port + "\r\n", 200},
      {"Host: [::1]:" + port + "\r\n", 200},
      {"Host: 10.0.0.7\r\n", 200},
  };
  const std::string body = Json{{"filename", "page.lua"}, {"data", Base64("os.exit()")}}.dump();
  for (const Case& c : cases) {
    Socket fd;
    ASSERT_TRUE(fd.Connect(port_));
    fd.Send("POST /write_script_file HTTP/1.1\r\n" + c.headers +
            "Content-Type: text/plain\r\nContent-Length: " + std::to_string(body.size()) +
            "\r\n\r\n" + body);
    std::string buf;
    HttpReply r = ReadReply(fd, buf);
    fd.Close();
    EXPECT_EQ(r.status, c.status) << c.headers;
    EXPECT_EQ(std::filesystem::exists(dir_ / "page.lua"), c.status == 200) << c.headers;
    std::filesystem::remove(dir_ / "page.lua");
  }
  EXPECT_TRUE(phone_->WaitForLine("refused with 403"));
}

TEST_F(PhoneCommands, JsonNestedTooDeepIsRefused) {
  // Deep, but within what a body may be; the file name itself is fine.
  std::string deep = std::string(100000, '[') + std::string(100000, ']');
  Json r =
      Command("write_script_file", R"({"filename":"deep.lua","data":"eA==","x":)" + deep + "}");
  EXPECT_NE(Code(r), "0");
  std::string shallow = std::string(200, '[') + std::string(200, ']');
  EXPECT_EQ(Code(Command("write_script_file",
                         R"({"filename":"ok.lua","data":"eA==","x":)" + shallow + "}")),
            "0");
  // Brackets inside strings are text, not nesting.
  EXPECT_EQ(
      Code(Command(
          "write_script_file",
          Json{{"filename", "s.lua"}, {"data", "eA=="}, {"x", std::string(5000, '[')}}.dump())),
      "0");
  EXPECT_FALSE(std::filesystem::exists(dir_ / "deep.lua"));
}

TEST_F(PhoneCommands, ChunkedBodyAndHttp10) {
  Socket fd;
  fd.Connect(port_);
  fd.Send(
      "POST /check_syntax HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n"
      "6\r\nlocal \r\n");
  std::this_thread::sleep_for(20ms);
  fd.Send("9;ext=1\r\nx = = 1\n\n\r\n0\r\nTrailer: t\r\n\r\n");
  std::string buf;
  HttpReply r = ReadReply(fd, buf);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find(":1:"), std::string::npos) << r.body;
  fd.Close();

  fd.Connect(port_);
  fd.Send("POST /is_running HTTP/1.0\r\n\r\n");
  buf.clear();
  r = ReadReply(fd, buf);
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.head.find("Connection: close"), std::string::npos);
  fd.Close();
}

// The headers the toolbar's Windows request object sends, in its order, as Wine adds Host,
// Content-Length and Connection behind them.
TEST_F(PhoneCommands, WinHttpStyleRequest) {
  std::string body = Json{{"filename", "Zoru_test.lua"}, {"data", Base64("nLog('x')\r\n")}}.dump();
  std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/write_script_file";
  std::string req =
      "POST /write_script_file HTTP/1.1\r\n"
      "Accept: */*\r\n"
      "Referer: " +
      url +
      "\r\n"
      "Accept-Language: zh-cn\r\n"
      "User-Agent: Mozilla/4.0 (compatible; MSIE 9.0; Windows NT 6.1)\r\n"
      "Content-Type: application/x-www-form-urlencoded\r\n"
      "Host: 127.0.0.1:" +
      std::to_string(port_) +
      "\r\n"
      "Content-Length: " +
      std::to_string(body.size()) +
      "\r\n"
      "Connection: Keep-Alive\r\n\r\n" +
      body;
  Socket fd;
  fd.Connect(port_);
  fd.Send(req.substr(0, 100));
  std::this_thread::sleep_for(30ms);
  fd.Send(req.substr(100));
  std::string buf;
  HttpReply r = ReadReply(fd, buf);
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(Code(Json::parse(r.body)), "0") << r.body;
  EXPECT_NE(r.head.find("charset=utf-8"), std::string::npos);
  fd.Close();
}

size_t CurlSink(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// libcurl sends "Expect: 100-continue" before a large body and waits for the answer; a
// 1 MB upload must go through without that wait turning into a failure.
TEST_F(PhoneCommands, LibcurlLargeUpload) {
  std::string script = "-- " + std::string(1024 * 1024, 'x') + "\nnLog('big')\n";
  std::string body = Json{{"filename", "big.lua"}, {"data", Base64(script)}}.dump();
  CURL* curl = curl_easy_init();
  ASSERT_NE(curl, nullptr);
  std::string url = "http://127.0.0.1:" + std::to_string(port_) + "/write_script_file";
  std::string reply;
  curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(curl, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, CurlSink);
  curl_easy_setopt(curl, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  curl_easy_setopt(curl, CURLOPT_EXPECT_100_TIMEOUT_MS, 5000L);
  auto start = Clock::now();
  ASSERT_EQ(curl_easy_perform(curl), CURLE_OK);
  long status = 0;
  curl_easy_getinfo(curl, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(curl);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(Code(Json::parse(reply)), "0") << reply;
  // Without the interim answer curl would have waited its full 5 s.
  EXPECT_LT(Clock::now() - start, 4s);
  EXPECT_EQ(std::filesystem::file_size(dir_ / "big.lua"), script.size());
}

TEST_F(PhoneCommands, BodyOverTheLimitIsRefused) {
  Socket fd;
  fd.Connect(port_);
  fd.Send("POST /check_syntax HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 17000000\r\n\r\n");
  std::string buf;
  EXPECT_EQ(ReadReply(fd, buf).status, 413);
  fd.Close();

  // Chunks whose sizes, added up in 64 bits, would wrap: the body is counted as it comes,
  // so the cap holds however the sizes are written. 40 MB are offered; the connection must
  // be refused (400 for bad framing) or closed (a body over the cap) before the sender is
  // done.
  for (const char* size : {"FFFFFFFFFFFFFFFF", "1000000", "0000000000000000000000001000000"}) {
    SCOPED_TRACE(size);
    ASSERT_TRUE(fd.Connect(port_));
    std::atomic<size_t> sent{0};
    std::thread sender([&] {
      std::string head =
          "POST /check_syntax HTTP/1.1\r\nHost: 127.0.0.1\r\n"
          "Transfer-Encoding: chunked\r\n\r\n" +
          std::string(size) + "\r\n";
      if (send(fd.Handle(), head.data(), head.size(), MSG_NOSIGNAL) <= 0) return;
      std::string piece(64 * 1024, 'x');
      while (sent < 40u * 1024 * 1024) {
        ssize_t n = send(fd.Handle(), piece.data(), piece.size(), MSG_NOSIGNAL);
        if (n <= 0) return;
        sent += static_cast<size_t>(n);
      }
    });
    std::string cbuf;
    HttpReply r = ReadReply(fd, cbuf, 20000ms);
    shutdown(fd.Handle(), SHUT_RDWR);
    sender.join();
    fd.Close();
    EXPECT_TRUE(r.status == 413 || r.status == 400 || r.status == 0) << r.status;
    EXPECT_LT(sent.load(), 40u * 1024 * 1024);
  }
  EXPECT_EQ(Code(Command("is_running")), "0");
}

TEST(PhoneProgram, HelpAndBadOptions) {
  {
    PhoneProcess p({"--help"});
    EXPECT_TRUE(p.WaitForLine("check_syntax"));
    EXPECT_TRUE(p.WaitForLine("curl"));
  }
  {
    PhoneProcess p({"--port", "seventy"});
    EXPECT_TRUE(p.WaitForLine("bad port"));
  }
  {
    PhoneProcess p({"--bind", "not-an-address", "--port", "0"});
    EXPECT_TRUE(p.WaitForLine("not an IPv4 address"));
  }
}

// A service open to the LAN runs whatever anyone uploads: that is said once, at start.
// Inside a network namespace of the test's own, so nothing outside can reach it.
TEST(PhoneProgram, BindingBeyondLoopbackWarnsOnce) {
  {
    PhoneProcess p({"--port", "0", "--no-discovery", "--bind", "127.0.0.2"});
    ASSERT_NE(p.ListeningPort(), 0);
    EXPECT_FALSE(p.WaitForLine("warning", 100ms));
  }
  if (geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  NetnsLan lan(1);
  ASSERT_TRUE(lan.ok());
  PhoneProcess p({"--port", "0", "--no-discovery", "--bind", "0.0.0.0"}, lan.Exec(1));
  ASSERT_NE(p.ListeningPort(), 0) << p.Output();
  std::string console = p.Output();
  size_t first = console.find("warning: ");
  ASSERT_NE(first, std::string::npos) << console;
  EXPECT_EQ(console.find("warning: ", first + 1), std::string::npos) << console;
  EXPECT_NE(console.find("run Lua scripts on this PC", first), std::string::npos) << console;
}

// A simulator that died (killed, crashed) left its temporary folder: the next start removes
// it, and leaves those of simulators still running.
TEST(PhoneProgram, StaleTemporaryFoldersAreRemovedAtStart) {
  const testsupport::TempDir temp;
  const std::filesystem::path& tmp = temp.FsPath();
  pid_t gone = fork();
  if (gone == 0) _exit(0);
  waitpid(gone, nullptr, 0);
  auto dead = tmp / ("zorulua-phone-" + std::to_string(gone) + "-AbCdEf");
  auto alive = tmp / ("zorulua-phone-" + std::to_string(getpid()) + "-AbCdEf");
  auto other = tmp / "zorulua-phone-fuzz-AbCdEf";
  for (const auto& d : {dead, alive, other}) {
    std::filesystem::create_directories(d);
    std::ofstream(d / "Zoru_test.lua") << "x = 1";
  }
  setenv("TMPDIR", tmp.c_str(), 1);
  std::string made;
  {
    PhoneProcess p({"--port", "0", "--no-discovery"});
    auto line = p.WaitForLine("script folder: ");
    ASSERT_TRUE(line) << p.Output();
    made = line->substr(line->find("script folder: ") + 15);
    EXPECT_TRUE(p.WaitForLine("removed the script folder of a simulator that is gone"));
    EXPECT_TRUE(std::filesystem::exists(made));
    EXPECT_EQ(std::filesystem::path(made).parent_path(), tmp);
  }
  unsetenv("TMPDIR");
  EXPECT_FALSE(std::filesystem::exists(dead));
  EXPECT_TRUE(std::filesystem::exists(alive / "Zoru_test.lua"));
  EXPECT_TRUE(std::filesystem::exists(other / "Zoru_test.lua"));
  EXPECT_FALSE(std::filesystem::exists(made));
}

TEST(PhoneProgram, SigtermEndsCleanlyAndRemovesItsTemporaryFolder) {
  PhoneProcess p({"--port", "0", "--no-discovery"});
  auto line = p.WaitForLine("script folder: ");
  ASSERT_TRUE(line);
  std::string dir = line->substr(line->find("script folder: ") + 15);
  EXPECT_TRUE(std::filesystem::is_directory(dir));
  int port = p.ListeningPort();
  ASSERT_NE(port, 0);
  // With a script that never ends by itself, and a client holding a connection open.
  Json w =
      Json::parse(Post("127.0.0.1", port, "/write_script_file",
                       Json{{"filename", "busy.lua"}, {"data", Base64("while true do end")}}.dump())
                      .body);
  ASSERT_EQ(w["code"], 0);
  ASSERT_EQ(Json::parse(Post("127.0.0.1", port, "/select_script_file", R"({"filename":"busy.lua"})")
                            .body)["code"],
            0);
  ASSERT_EQ(Json::parse(Post("127.0.0.1", port, "/launch_script_file", "").body)["code"], 0);
  Socket idle;
  idle.Connect(port);
  auto start = Clock::now();
  EXPECT_EQ(p.Terminate(), 0);
  EXPECT_LT(Clock::now() - start, 3s);
  EXPECT_TRUE(p.WaitForLine("busy.lua: stopped"));
  EXPECT_FALSE(std::filesystem::exists(dir));
  idle.Close();
}

}  // namespace

namespace {

// A connection to the simulator from a loopback source address of the test's choosing, so
// that one host and several can be told apart.
testsupport::Socket ConnectFrom(const std::string& from, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in src{};
  src.sin_family = AF_INET;
  inet_pton(AF_INET, from.c_str(), &src.sin_addr);
  sockaddr_in dst{};
  dst.sin_family = AF_INET;
  dst.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &dst.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&src), sizeof src) != 0 ||
      ::connect(fd, reinterpret_cast<sockaddr*>(&dst), sizeof dst) != 0) {
    ::close(fd);
    return testsupport::Socket();
  }
  return testsupport::Socket(fd);
}

// is_running on a connection of its own from `from`; its code, or "" when no answer came.
std::string IsRunningFrom(const std::string& from, int port) {
  testsupport::Socket s = ConnectFrom(from, port);
  if (!s.Send("POST /is_running HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n"))
    return "";
  std::string buf;
  HttpReply r = ReadReply(s, buf, 2s);
  Json j = Json::parse(r.body, nullptr, false);
  return j.is_object() && j.contains("code") ? j["code"].dump() : "";
}

}  // namespace

// Peers that hold connections open and trickle bytes into them (one each now and then, so
// that no idle time-out ever passes): they neither keep their slots for long nor lock the
// PC's own commands out, whether they come from other hosts or from the PC's own address.
TEST(PhoneSlowPeers, TricklingPeersNeitherHoldSlotsNorLockThePcOut) {
  PhoneProcess phone(
      {"--port", "0", "--no-discovery", "--idle-timeout", "2", "--head-timeout", "1"});
  const int port = phone.ListeningPort();
  ASSERT_NE(port, 0);

  // More connections than there are slots, each holding one byte of a request line: most
  // from another host, the rest from the PC's own address.
  std::vector<testsupport::Socket> flood;
  for (int i = 0; i < 100; ++i) {
    flood.push_back(ConnectFrom(i < 70 ? "127.0.0.2" : "127.0.0.1", port));
    flood.back().Send("P");
  }
  const struct {
    const char* who;
    const char* from;
  } commanders[] = {{"the PC", "127.0.0.1"}, {"a new host", "127.0.0.3"}};
  for (const auto& c : commanders) {
    SCOPED_TRACE(c.who);
    auto start = Clock::now();
    EXPECT_EQ(IsRunningFrom(c.from, port), "0");
    EXPECT_LT(Clock::now() - start, 1500ms);
  }
  // One host holds at most its share of the slots.
  int heldByTheOther = 0;
  for (int i = 0; i < 70; ++i) heldByTheOther += flood[i].WaitPeerClosed(10) ? 0 : 1;
  EXPECT_LE(heldByTheOther, 16);
  flood.clear();

  // A trickle keeps a connection no longer than the bounds, wherever in the request it is.
  const struct {
    const char* where;
    std::string start;
    std::chrono::milliseconds bound;  // the option's, plus the check's period and a margin
  } trickles[] = {
      {"before the request line ends", "POST /is_runn", 3500ms},
      {"in the head", "POST /is_running HTTP/1.1\r\nX-Slow: ", 2500ms},
  };
  for (const auto& t : trickles) {
    SCOPED_TRACE(t.where);
    testsupport::Socket s = ConnectFrom("127.0.0.2", port);
    ASSERT_TRUE(s.Send(t.start));
    auto start = Clock::now();
    bool closed = false;
    for (int i = 0; i < 40 && !closed; ++i) {
      s.Send("x");
      closed = s.WaitPeerClosed(200);
    }
    EXPECT_TRUE(closed);
    EXPECT_LT(Clock::now() - start, t.bound);
  }
  EXPECT_EQ(IsRunningFrom("127.0.0.1", port), "0");
}
