#include "commands.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>

#include "bounded_json.h"
#include "console.h"
#include "base/codecs.h"

namespace phone {

namespace {

using Json = nlohmann::ordered_json;

std::string Dump(const Json& j) {
  // Texts from outside (parser messages quote the script) may hold invalid UTF-8.
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

HttpResponse JsonResponse(int status, const Json& j) {
  HttpResponse r;
  r.status = status;
  r.body = Dump(j);
  return r;
}

// Reads {"filename": ...} out of a JSON body; false with a message on anything else.
bool ReadFileName(const std::string& body, Json& doc, std::string& name, std::string& message) {
  doc = ParseBoundedJson<Json>(body);
  if (doc.is_discarded() || !doc.is_object()) {
    message = "请求内容不是 JSON 对象";
    return false;
  }
  auto it = doc.find("filename");
  if (it == doc.end() || !it->is_string()) {
    message = "缺少文件名 filename";
    return false;
  }
  name = it->get<std::string>();
  if (!IsPlainFileName(name)) {
    message = "文件名不合法: 只能是不带路径的文件名";
    return false;
  }
  return true;
}

}  // namespace

bool IsPlainFileName(const std::string& name) {
  if (name.empty() || name.size() > 255) return false;
  if (name.find("..") != std::string::npos) return false;
  if (name == ".") return false;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f || c == '/' || c == '\\' || c == ':') return false;
  }
  return true;
}

HttpResponse CommandService::Handle(const HttpRequest& request) {
  const std::string& path = request.path;
  std::string command = path.size() > 1 && path[0] == '/' ? path.substr(1) : std::string();
  static const char* const kCommands[] = {
      "check_syntax",       "write_script_file", "select_script_file",
      "launch_script_file", "recycle",           "is_running"};
  bool known = false;
  for (const char* c : kCommands) known = known || command == c;
  std::string who = request.method + " " + ConsoleSafe(request.target, 200) + " from " +
                    request.peer + " (" + std::to_string(request.body.size()) + " bytes)";
  if (!known) {
    ConsoleLine(who + " -> 404 unknown command");
    return JsonResponse(404, Json{{"code", 1}, {"message", "未知命令: " + command}});
  }
  if (request.method != "POST") {
    ConsoleLine(who + " -> 405 only POST");
    HttpResponse r = JsonResponse(405, Json{{"code", 1}, {"message", "命令只接受 POST"}});
    r.headers.emplace_back("Allow", "POST");
    return r;
  }

  Reply reply;
  if (command == "check_syntax") {
    reply = CheckSyntax(request.body);
  } else if (command == "write_script_file") {
    reply = WriteScriptFile(request.body);
  } else if (command == "select_script_file") {
    reply = SelectScriptFile(request.body);
  } else if (command == "launch_script_file") {
    reply = LaunchScriptFile();
  } else if (command == "recycle") {
    reply = Recycle();
  } else {
    reply = IsRunning();
  }
  Json j{{"code", reply.code}, {"message", reply.message}};
  if (reply.hasDetail) j["detail"] = reply.detail;
  ConsoleLine(who + " -> code " + std::to_string(reply.code) + " " + reply.message +
              (reply.hasDetail ? " | " + ConsoleSafe(reply.detail, 1000) : ""));
  return JsonResponse(200, j);
}

CommandService::Reply CommandService::CheckSyntax(const std::string& body) {
  std::string error;
  if (runner_.CheckSyntax(body, "=script", error)) return {0, "语法正确"};
  return {1, "语法错误", error};
}

CommandService::Reply CommandService::WriteScriptFile(const std::string& body) {
  Json doc;
  std::string name, message;
  if (!ReadFileName(body, doc, name, message)) return {1, message};
  auto data = doc.find("data");
  if (data == doc.end() || !data->is_string()) return {1, "缺少脚本内容 data"};
  std::string bytes;
  if (!zorulua::Base64Decode(data->get_ref<const std::string&>(), bytes))
    return {1, "data 不是合法的 Base64"};

  // A new file under a temporary name, then renamed over the old one, so a reader never
  // sees half a script.
  std::string temp = scriptDir_ + "/.upload-XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) return {1, std::string("无法写入脚本: ") + std::strerror(errno)};
  size_t off = 0;
  bool ok = true;
  while (off < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      ok = false;
      break;
    }
    off += static_cast<size_t>(n);
  }
  int err = errno;
  ::fchmod(fd, 0644);
  if (::close(fd) != 0) ok = false;
  std::string target = scriptDir_ + "/" + name;
  if (ok && ::rename(temp.c_str(), target.c_str()) != 0) {
    err = errno;
    ok = false;
  }
  if (!ok) {
    ::unlink(temp.c_str());
    return {1, std::string("无法写入脚本: ") + std::strerror(err)};
  }
  return {0, "脚本已保存: " + name + " (" + std::to_string(bytes.size()) + " 字节)"};
}

CommandService::Reply CommandService::SelectScriptFile(const std::string& body) {
  Json doc;
  std::string name, message;
  if (!ReadFileName(body, doc, name, message)) return {1, message};
  struct stat st {};
  std::string path = scriptDir_ + "/" + name;
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {1, "脚本不存在: " + name};
  std::lock_guard<std::mutex> lock(mutex_);
  selected_ = name;
  return {0, "已选择脚本: " + name};
}

CommandService::Reply CommandService::LaunchScriptFile() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (selected_.empty()) return {1, "没有选择脚本"};
  if (runner_.IsRunning()) return {1, "已有脚本在运行: " + runner_.RunningName()};
  struct stat st {};
  if (::stat((scriptDir_ + "/" + selected_).c_str(), &st) != 0 || !S_ISREG(st.st_mode))
    return {1, "脚本不存在: " + selected_};
  std::string error;
  switch (runner_.Start(selected_, error)) {
    case ScriptRunner::Launch::kStarted:
      return {0, "脚本已启动: " + selected_};
    case ScriptRunner::Launch::kAlreadyRunning:
      return {1, "已有脚本在运行: " + runner_.RunningName()};
    case ScriptRunner::Launch::kCompileError:
      return {1, "脚本编译失败", error};
    case ScriptRunner::Launch::kNoState:
      break;
  }
  return {1, "无法启动脚本: " + error};
}

CommandService::Reply CommandService::Recycle() {
  bool ended = false;
  if (!runner_.Stop(std::chrono::milliseconds(1500), ended)) return {0, "没有正在运行的脚本"};
  return ended ? Reply{0, "脚本已停止"} : Reply{0, "正在停止脚本"};
}

CommandService::Reply CommandService::IsRunning() {
  if (runner_.IsRunning()) return {2, "脚本正在运行: " + runner_.RunningName()};
  return {0, "没有脚本在运行"};
}

}  // namespace phone
