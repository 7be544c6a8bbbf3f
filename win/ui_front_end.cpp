#include "ui_front_end.h"

#include <windows.h>

#include "editor_activation.h"
#include "output_window.h"
#include "platform/ui_task.h"
#include "platform/wide.h"

namespace zorulua {

void ToolbarFrontEnd::OutputLog(const std::string& line) { ::zorulua::OutputLog(line); }

void ToolbarFrontEnd::PeerLog(const std::string& line) { ::zorulua::OutputPeerLog(line); }

void ToolbarFrontEnd::Notice(const std::string& line) {
  // On the UI thread the window exists once ShowOutputWindow returns; from elsewhere both
  // steps go there, in this order.
  if (!OnUiThread()) {
    PostUiTask([line] {
      ShowOutputWindow(true);
      ::zorulua::OutputLog(line);
    });
    return;
  }
  ShowOutputWindow(true);
  ::zorulua::OutputLog(line);
}

void ToolbarFrontEnd::SetButtonDisabled(ToolbarButton button, bool disabled) {
  if (ButtonIndex(button) >= buttons_.size()) return;
  ::zorulua::SetButtonDisabled(buttons_[ButtonIndex(button)], disabled);
}

void ToolbarFrontEnd::ShowWarning(const std::string& text) {
  // No owner: an owner on the UI thread would be disabled from this worker and tie the two
  // threads' input together. Topmost, so it is not hidden behind the topmost toolbar. At
  // the toolbar's end it is closed (or never shown), so the worker can be joined.
  WorkerDialogs::Scope dialog(dialogs_);
  if (!dialog.Shown()) return;
  MessageBoxW(nullptr, Widen(text).c_str(), L"提示",
              MB_OK | MB_ICONWARNING | MB_TOPMOST | MB_SETFOREGROUND);
}

void ToolbarFrontEnd::PhoneAnswering(const std::string& deviceIp, bool answering) {
  SetOutputCaption("设备IP:", answering ? deviceIp : deviceIp + " (未响应)");
}

std::string ToolbarFrontEnd::ActivateEditor() { return ::zorulua::ActivateEditor(state_); }

EditorScript ToolbarFrontEnd::EditorScriptForRun() { return ReadEditorScript(state_); }

}  // namespace zorulua
