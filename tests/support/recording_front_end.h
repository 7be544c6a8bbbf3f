// A FrontEnd that records what the core asks of the window side, in order, as text:
// "log:<line>", "button:<1|2>:<enabled|disabled>", "warning:<text>",
// "phone:<address>:<silent|answering>"; a peer's line (PeerLog) is a "log:" too.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "phone/front_end.h"
#include "support/recorded_lines.h"

namespace testsupport {

class RecordingFrontEnd : public zorulua::FrontEnd {
 public:
  void OutputLog(const std::string& line) override { events_.Add("log:" + line); }
  // A peer's line is a log line too; PeerLines() tells which they were.
  void PeerLog(const std::string& line) override {
    peers_.Add(line);
    events_.Add("log:" + line);
  }
  void SetButtonDisabled(zorulua::ToolbarButton button, bool disabled) override {
    events_.Add("button:" + std::to_string(static_cast<int>(button)) +
                (disabled ? ":disabled" : ":enabled"));
  }
  void ShowWarning(const std::string& text) override { events_.Add("warning:" + text); }
  void PhoneAnswering(const std::string& deviceIp, bool answering) override {
    events_.Add("phone:" + deviceIp + (answering ? ":answering" : ":silent"));
  }
  std::string ActivateEditor() override { return editorPath; }
  // What Run reads from the editor's title, when a test sets it; else editorPath as a path
  // from a title.
  zorulua::EditorScript EditorScriptForRun() override {
    return editorScript ? *editorScript : FrontEnd::EditorScriptForRun();
  }

  std::vector<std::string> Events() const { return events_.Lines(); }
  std::vector<std::string> Logs() const {
    std::vector<std::string> out;
    for (const auto& e : events_.Lines())
      if (e.rfind("log:", 0) == 0) out.push_back(e.substr(4));
    return out;
  }
  std::vector<std::string> Buttons() const {
    std::vector<std::string> out;
    for (const auto& e : events_.Lines())
      if (e.rfind("button:", 0) == 0) out.push_back(e.substr(7));
    return out;
  }
  bool WaitForEvent(const std::string& event, int timeoutMs) {
    return events_.WaitForLine(event, timeoutMs);
  }
  std::vector<std::string> PeerLines() const { return peers_.Lines(); }
  void Clear() {
    events_.Clear();
    peers_.Clear();
  }

  std::string editorPath;
  std::optional<zorulua::EditorScript> editorScript;

 private:
  LineRecorder events_;
  LineRecorder peers_;
};

}  // namespace testsupport
