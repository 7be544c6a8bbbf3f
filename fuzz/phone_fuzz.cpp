// The phone simulator's command bodies: any body to any command (and to unknown ones, and
// by other methods) gets a JSON reply with a code, and writes stay inside the script folder.
// Scripts are never launched from here: a random script could do anything a Lua script can.
#include <fcntl.h>
#include <unistd.h>

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>

#include "commands.h"
#include "script_runner.h"
#include "fuzz_check.h"

namespace {

std::string ScriptDir() {
  static std::string dir = [] {
    char pattern[] = "/tmp/zorulua-phone-fuzz-XXXXXX";
    std::string made(mkdtemp(pattern));
    static std::string removeAtExit = made;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(removeAtExit, ec);
    });
    return made;
  }();
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  // The service logs every command on stdout; the fuzzer reports on stderr.
  int null = open("/dev/null", O_WRONLY);
  if (null >= 0) dup2(null, STDOUT_FILENO);
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static phone::ScriptRunner runner(phone::LuaEnvironment{.runnerPath = ZORULUA_FUZZ_RUNNER,
                                                          .builtinHttp = false,
                                                          .socketModules = false,
                                                          .scriptDir = ScriptDir()});
  static phone::CommandService service(runner, ScriptDir());
  static const char* const kPaths[] = {
      "/check_syntax", "/write_script_file", "/select_script_file",
      "/is_running",   "/recycle",           "/launch_script_file"};
  // Uploads pile up under fuzzed names; start afresh now and then.
  static unsigned runs = 0;
  if (++runs % 4096 == 0) {
    std::error_code ec;
    for (auto& e : std::filesystem::directory_iterator(ScriptDir(), ec))
      std::filesystem::remove(e.path(), ec);
  }
  FuzzedDataProvider in(data, size);
  phone::HttpRequest request;
  uint8_t pick = in.ConsumeIntegral<uint8_t>();
  request.method = (pick & 0x80) ? "GET" : "POST";
  request.path = (pick & 0x40) ? "/" + in.ConsumeRandomLengthString(32) : kPaths[pick % 6];
  // Launching would run whatever the fuzzer uploaded; only its refusal paths are fuzzed.
  if (request.method == "POST" && request.path == "/launch_script_file") request.method = "GET";
  request.target = request.path;
  request.version = "HTTP/1.1";
  request.peer = "127.0.0.1:1";
  request.body = in.ConsumeRemainingBytesAsString();

  phone::HttpResponse response = service.Handle(request);
  Check(response.status == 200 || response.status == 404 || response.status == 405);
  auto reply = nlohmann::json::parse(response.body, nullptr, false);
  Check(reply.is_object() && reply.contains("code") && reply["code"].is_number_integer() &&
        reply.contains("message") && reply["message"].is_string());
  return 0;
}
