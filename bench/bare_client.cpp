// The least a program can do to send a Run's four requests: the baseline of bench_run_road's
// whole-process figures, beside curl on Linux and beside zorulua-run.exe under Wine, where it
// is the bare Winsock program (its start-up is what a Windows program cannot do without).
// Usage: bare_client PORT COMMAND BODY-FILE [COMMAND BODY-FILE]...; prints one line per reply.
#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "support/loopback_tcp.h"

int main(int argc, char** argv) {
  if (argc < 4 || argc % 2 != 0) return 2;
  const std::string port = argv[1];
  testsupport::Socket s;
  if (!s.Connect(std::atoi(argv[1]))) return 1;
  std::string buf;
  for (int i = 2; i + 1 < argc; i += 2) {
    std::ifstream in(argv[i + 1], std::ios::binary);
    const std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!s.Send("POST /" + std::string(argv[i]) + " HTTP/1.1\r\nHost: 127.0.0.1:" + port +
                "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body))
      return 1;
    const testsupport::HttpReply reply = testsupport::ReadReply(s, buf);
    std::printf("%s %d\n", argv[i], reply.status);
    if (reply.status != 200) return 1;
  }
  return 0;
}
