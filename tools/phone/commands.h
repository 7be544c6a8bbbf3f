// The phone's command service: the answer to each POST /<command>.
#pragma once
#include <mutex>
#include <string>

#include "command_server.h"
#include "script_runner.h"

namespace phone {

// A plain file name: no directory part, no "..", no drive, no control characters.
bool IsPlainFileName(const std::string& name);

class CommandService {
 public:
  CommandService(ScriptRunner& runner, std::string scriptDir)
      : runner_(runner), scriptDir_(std::move(scriptDir)) {}

  HttpResponse Handle(const HttpRequest& request);

 private:
  struct Reply {
    Reply() = default;
    Reply(int c, std::string m) : code(c), message(std::move(m)) {}
    Reply(int c, std::string m, std::string d)
        : code(c), message(std::move(m)), detail(std::move(d)), hasDetail(true) {}
    int code = 0;
    std::string message;
    std::string detail;  // only written when not empty
    bool hasDetail = false;
  };
  Reply CheckSyntax(const std::string& body);
  Reply WriteScriptFile(const std::string& body);
  Reply SelectScriptFile(const std::string& body);
  Reply LaunchScriptFile();
  Reply Recycle();
  Reply IsRunning();

  ScriptRunner& runner_;
  std::string scriptDir_;
  std::mutex mutex_;  // one command at a time changes the selection or starts a script
  std::string selected_;
};

}  // namespace phone
