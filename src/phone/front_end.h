// What the device link needs of the window side. The core calls only this; the toolbar,
// the command-line runner and the tests each implement it.
#pragma once
#include <cstddef>
#include <string>

#include "phone/script_source.h"

namespace zorulua {

// The toolbar's six buttons by their fixed numbers, left to right.
enum class ToolbarButton { kRun = 1, kStop = 2, kLog = 3, kScript = 4, kDevice = 5, kExit = 6 };
inline constexpr std::size_t kToolbarButtonCount = static_cast<std::size_t>(ToolbarButton::kExit);

// The button's place in an array of all six, 0 to 5.
constexpr std::size_t ButtonIndex(ToolbarButton button) {
  return static_cast<std::size_t>(button) - 1;
}

class FrontEnd {
 public:
  virtual ~FrontEnd() = default;
  // Appends one time-stamped line to the output; callable from any thread, never blocks
  // on the UI thread.
  virtual void OutputLog(const std::string& line) = 0;
  // A line the user has to see, not only a progress line: the toolbar shows the output
  // window for it, since lines to a window that does not exist are lost. Callable from any
  // thread, never blocks on the UI thread.
  virtual void Notice(const std::string& line) { OutputLog(line); }
  // A log post's text that did not carry the token of a run started here: anyone who
  // reaches the log port can send one. Shown as it came, but never read as an error line,
  // a place in the script or a run's end. Callable from any thread, never blocks.
  virtual void PeerLog(const std::string& line) { OutputLog(line); }
  // Run or Stop; callable from any thread, never blocks on the UI thread.
  virtual void SetButtonDisabled(ToolbarButton button, bool disabled) = 0;
  // A message box titled "提示" with the warning icon; blocks only the calling worker.
  virtual void ShowWarning(const std::string& text) = 0;
  // The phone followed by the run-state monitor stopped answering, or answers again. The
  // toolbar shows it in the output window's caption; callable from any thread, never
  // blocks on the UI thread.
  virtual void PhoneAnswering(const std::string& deviceIp, bool answering) {
    (void)deviceIp;
    (void)answering;
  }
  // The script path that the editor's title shows, or the saved script, or "" (the
  // regular-expression search failed).
  virtual std::string ActivateEditor() = 0;
  // ActivateEditor for Run, with what the title said beside the path. A front end without
  // an editor's window takes its path as read from a title.
  virtual EditorScript EditorScriptForRun() {
    EditorScript script;
    script.path = ActivateEditor();
    script.editorFound = script.fromTitle = !script.path.empty();
    return script;
  }
};

}  // namespace zorulua
