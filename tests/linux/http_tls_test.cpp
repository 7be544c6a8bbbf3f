// A server whose certificate nobody vouches for must not be talked to. The server is
// openssl's own test server on loopback with a certificate made for this run.
#include <gtest/gtest.h>

#include <curl/curl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "support/scripted_http_server.h"
#include "support/temp_dir.h"
#include "http/http_fetch.h"

using namespace zorulua;

namespace {

// A connection that opens shows that something listens on the port; no TLS is spoken here.
bool CanConnect(int port) {
  testsupport::Socket s;
  return s.Connect(port);
}

// libcurl takes any count but the full one as a write error, so the whole size is claimed though
// nothing is kept.
size_t Discard(char*, size_t size, size_t count, void*) { return size * count; }

class SelfSignedServer {
 public:
  SelfSignedServer() {
    cert_ = dir_ + "/cert.pem";
    std::string make =
        "openssl req -x509 -newkey rsa:2048 -nodes -days 1 -subj /CN=127.0.0.1"
        " -addext subjectAltName=IP:127.0.0.1 -keyout " +
        dir_ + "/key.pem -out " + cert_ + " >/dev/null 2>&1";
    if (std::system(make.c_str()) != 0) return;
    port_ = testsupport::UnusedPort();
    std::string accept = "127.0.0.1:" + std::to_string(port_);
    std::string key = dir_ + "/key.pem";
    pid_ = fork();
    if (pid_ == 0) {
      freopen("/dev/null", "w", stdout);
      freopen("/dev/null", "w", stderr);
      execlp("openssl", "openssl", "s_server", "-quiet", "-www", "-accept", accept.c_str(), "-cert",
             cert_.c_str(), "-key", key.c_str(), (char*)nullptr);
      _exit(127);
    }
    for (int i = 0; i < 100 && !CanConnect(port_); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ready_ = CanConnect(port_);
  }
  ~SelfSignedServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  bool ready() const { return ready_; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }
  const std::string& cert() const { return cert_; }

 private:
  testsupport::TempDir temp_;
  const std::string dir_ = temp_.Path();
  std::string cert_;
  int port_ = 0;
  pid_t pid_ = -1;
  bool ready_ = false;
};

}  // namespace

TEST(HttpTls, UntrustedCertificateIsRefused) {
  if (std::system("command -v openssl >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl";
  testsupport::ClearProxyEnvironment();
  SelfSignedServer server;
  ASSERT_TRUE(server.ready());

  // The server itself is sound: trusted explicitly, it answers.
  CURL* curl = curl_easy_init();
  curl_easy_setopt(curl, CURLOPT_URL, server.url().c_str());
  // A self-signed certificate is its own issuer, so naming it as the CA file lets verification
  // pass.
  curl_easy_setopt(curl, CURLOPT_CAINFO, server.cert().c_str());
  curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(curl, CURLOPT_TIMEOUT, 10L);
  EXPECT_EQ(curl_easy_perform(curl), CURLE_OK);
  curl_easy_cleanup(curl);

  HttpFetchArgs args;
  args.url = server.url();
  args.timeoutSeconds = 5;
  EXPECT_EQ(HttpFetch(args), "");
  // Status 0 and no headers tell a refused handshake from an HTTP reply with an empty body.
  EXPECT_EQ(args.status, 0);
  EXPECT_EQ(args.responseHeaders, "");
}
