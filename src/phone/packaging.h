// What goes to the phone for one Run: the one-line log prelude in front of the script, and
// the two request bodies that carry the result.
//
// With error reporting on (the default), the code after the prelude holds the file's text as
// a Lua long string, compiles it under the chunk name "@" + the file's base name and runs it
// under xpcall, so that every line number and chunk name the phone reports is the author's
// own. A runtime error goes through nLog as "运行错误 <message>" with its traceback, and the
// run ends with one POST to the log port:
//   path "/nEnd", body  <token> " ok " <last>   or   <token> " error " <last>
// where the token is the run's own (RunToken()), so that no other host can end a run or
// change its outcome, and <last> is the number of the run's last log line (0: none), so that
// the PC knows how many lines never reached it. The short form without <last> is read too.
// With error reporting on, `print` also sends its line, "(print) " in front. With error reporting
// off, the upload is the prelude and the file, byte for byte.
#pragma once
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace zorulua {

// The name under which the phone keeps the uploaded script, whatever the file is called.
inline constexpr const char* kUploadFileName = "Zoru_test.lua";
// The log port's path of the end message.
inline constexpr const char* kRunEndPath = "/nEnd";
// With error reporting on, log lines that could not be posted (a Wi-Fi drop) wait on the
// phone, the oldest dropped beyond these bounds, and go in order once posts work again,
// each marked "(延迟 hh:mm:ss)" with the phone's time of the call; one line says how many
// were dropped. The phone's own log gets each of them at once. After a failed post, none
// is tried for 2 s (3 s where the phone has only os.time); one nLog call posts at most
// once, the oldest waiting lines together (phone/log_sequence.h: at most kMaxBatchLines
// lines, kBatchBytes of text, a longer line alone). Each line goes with the run's token and
// its number, so that a line whose reply was lost after the PC took it, and which is
// therefore sent again, is shown once; what the script and the phone's own log see stays
// the text alone.
inline constexpr int kLateQueueLines = 10000;
inline constexpr int kLateQueueBytes = 1 << 20;
inline constexpr int kBatchBytes = 64 * 1024;
// When the script has ended, what still waits goes while posts make progress: the drain
// gives up after kDrainStallSeconds without one that went through, or kDrainMaxSeconds in
// all, or kDrainMaxFailures failed posts in a row (a phone whose clock does not move), with
// a 1 s pause after each failed post. Then the end message goes, drained or not (so that the
// PC can count what stayed): each try with a time-out of kEndPostSeconds (TCP's own
// retransmissions, 1 s and 3 s for a lost SYN, fit in it), 1 s apart, until kEndMessageSeconds
// have passed (or kDrainMaxFailures tries). A script's end is thus held at most
// kDrainMaxSeconds + one post's time-out + kEndMessageSeconds + kEndPostSeconds.
inline constexpr int kDrainStallSeconds = 10;
inline constexpr int kDrainMaxSeconds = 60;
inline constexpr int kDrainMaxFailures = 30;
inline constexpr int kEndPostSeconds = 5;
inline constexpr int kEndMessageSeconds = 20;
// Each post is a round trip inside the script's own nLog call, so on a slow link posting
// would set the script's pace. After a post that took d, lines only queue until
// kPostPaceFactor * d has passed (at most kPostHoldMaxMs), then the next call posts them
// all: posting takes at most about 1 / (1 + kPostPaceFactor) of the script's time, and on
// a LAN (d about 1 ms) every line still goes in its own call. The hold ends early once a
// whole batch waits, so that a script logging faster than one batch per hold never has
// lines go late while every post works; posting may then take more of its time.
inline constexpr int kPostPaceFactor = 3;
inline constexpr int kPostHoldMaxMs = 1000;

// The fixed Lua head of the prelude (861 characters, ending in "('").
std::string_view LogPreludeHead();
// One Lua line, ending in CR LF, that installs nLog posting to http://localIp:logPort/nLog.
std::string LogPrelude(const std::string& localIp, int logPort);

struct PackageOptions {
  bool reportErrors = true;  // "错误回传"
  std::string scriptName;    // the file's base name: the chunk name the phone reports
  std::string runToken;      // carried back by the end message; see NewRunToken
};

struct ScriptPackage {
  std::string combined;         // what the phone stores, before Base64
  std::string writeScriptBody;  // {"filename":"Zoru_test.lua","data":"<Base64 of combined>"}
  // The file's text as the phone compiles it (reporting on), without a copy of its own.
  std::string code;
  bool checkIsCombined = true;
  // Line k of the file is line k + checkLineOffset of the syntax-check body.
  int checkLineOffset = 1;
  bool validUtf8 = true;   // the file, byte-order mark aside
  std::string scriptName;  // the name that the phone's messages should show

  // The body of "check_syntax".
  const std::string& CheckSyntaxBody() const { return checkIsCombined ? combined : code; }
};

// The file read whole as bytes: zero bytes and byte 26 stay, no BOM removed, no line ends
// changed. False when it cannot be read.
bool ReadScriptFile(const std::string& path, std::string& bytes);
// preload: Lua text that runs after the prelude and before the script, with error reporting
// on only: the script's own modules (PreloadSection, phone/project.h).
ScriptPackage PackageScript(std::string fileBytes, const std::string& localIp, int logPort,
                            const PackageOptions& options, std::string_view preload = {});
// The upload body for an already combined script.
std::string WriteScriptBody(std::string_view combined);

// How many leading bytes of the file a loaded file would not compile: a UTF-8 byte-order
// mark, and a first line that begins with "#" up to its line feed (which stays, so that line
// 1 stays line 1).
std::size_t SourceStart(std::string_view fileBytes);
// The shortest level n >= 1 such that "]" + n "=" + "]" closes a long string holding text
// exactly there (level 0 is avoided: Lua 5.1 refuses a "[[" inside "[[...]]").
std::size_t LongBracketLevel(std::string_view text);

// 32 hex digits from the system's random source, one per Run.
std::string NewRunToken();

enum class RunEnd { kNone, kOk, kError };
struct RunEndMessage {
  RunEnd outcome = RunEnd::kNone;
  std::optional<std::uint64_t> lastLine;  // absent in the short form
};
// What an end message says about the run with that token: kNone for any other post, an end
// message of another run, or a forged one.
RunEndMessage ReadRunEndMessage(std::string_view path, std::string_view body,
                                std::string_view token);
RunEnd ReadRunEnd(std::string_view path, std::string_view body, std::string_view token);

}  // namespace zorulua
