// What the device link needs of the window side. The core calls only this; the toolbar,
// the command-line runner and the tests each implement it.
#pragma once
#include <string>

namespace zorulua {

enum ToolbarButton { kRunButton = 1, kStopButton = 2 };

class FrontEnd {
 public:
  virtual ~FrontEnd() = default;
  // Appends one time-stamped line to the output; callable from any thread, never blocks
  // on the UI thread.
  virtual void OutputLog(const std::string& line) = 0;
  // Run (1) or Stop (2); callable from any thread.
  virtual void SetButtonDisabled(int button, bool disabled) = 0;
  // A message box titled "提示" with the warning icon; blocks only the calling worker.
  virtual void ShowWarning(const std::string& text) = 0;
  // The script path that the editor's title shows, or the saved script, or "" (the
  // regular-expression search failed).
  virtual std::string ActivateEditor() = 0;
};

}  // namespace zorulua
