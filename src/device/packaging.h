// What goes to the phone for one Run: the one-line log prelude in front of the script file,
// and the two request bodies that carry the result.
#pragma once
#include <string>
#include <string_view>

namespace zorulua {

// The name under which the phone keeps the uploaded script, whatever the file is called.
inline constexpr const char* kUploadFileName = "Zoru_test.lua";

// The fixed Lua head of the prelude (861 characters, ending in "('").
std::string_view LogPreludeHead();
// One Lua line, ending in CR LF, that installs nLog posting to http://localIp:logPort/nLog.
std::string LogPrelude(const std::string& localIp, int logPort);

struct ScriptPackage {
  std::string combined;         // prelude bytes, then the file's bytes unchanged
  std::string checkSyntaxBody;  // the combined script itself
  std::string writeScriptBody;  // {"filename":"Zoru_test.lua","data":"<Base64 of combined>"}
};

// The file read whole as bytes: zero bytes and byte 26 stay, no BOM removed, no line ends
// changed. False when it cannot be read.
bool ReadScriptFile(const std::string& path, std::string& bytes);
ScriptPackage PackageScript(const std::string& fileBytes, const std::string& localIp, int logPort);
// The upload body for an already combined script.
std::string WriteScriptBody(std::string_view combined);

}  // namespace zorulua
