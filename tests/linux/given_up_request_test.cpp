// The road's abortive close of an exchange it gave up, on POSIX sockets. (Winsock does the
// same for a linger of 0 s, but Wine's closesocket ends such a socket gracefully, so the
// Windows build cannot show it under Wine.)
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <string>
#include <thread>

#include "http/http_fetch.h"
#include "support/loopback_tcp.h"

using namespace zorulua;

// A request given up at its bound is not delivered later: the system would otherwise go on
// sending the rest of a body after the close, and the phone would act on it (a script
// written over a newer one) long after the caller was told it failed.
TEST(GivenUpRequest, IsNotDeliveredLater) {
  testsupport::Listener listener;
  ASSERT_TRUE(listener.Listen());
  const std::size_t size = 64u << 20;  // more than both ends' buffers hold
  std::thread client([&] {
    HttpFetchArgs args;
    args.url = "http://127.0.0.1:" + std::to_string(listener.Port()) + "/write_script_file";
    args.method = HttpMethod::kPost;
    args.body = std::string(size, 'x');
    args.timeoutSeconds = 1;
    HttpFetch(args);
    EXPECT_EQ(args.failure, HttpFailure::kTimedOut);
  });
  testsupport::Socket phone;
  ASSERT_TRUE(listener.Accept(phone, 5000));
  client.join();  // the phone reads nothing until the exchange has been given up
  // What the system had taken of the request must not come after it as an orderly end (a
  // whole request, for a body that fitted): the connection is reset instead.
  std::string chunk(1 << 16, '\0');
  int last = 1;
  for (int reads = 0; last > 0 && reads < 100000; ++reads) {
    if (testsupport::PollOne(phone.Handle(), POLLIN, 5000) <= 0) break;
    last =
        static_cast<int>(::recv(phone.Handle(), chunk.data(), static_cast<int>(chunk.size()), 0));
  }
  EXPECT_LT(last, 0) << "an orderly end: the rest of the request was still sent";
}
