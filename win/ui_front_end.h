// The toolbar's side of the device link: lines go to the output window, Run and Stop to the
// kit's buttons, warnings to a message box, and the script path comes from the editor.
#pragma once
#include <array>
#include <string>

#include "app/app_state.h"
#include "phone/front_end.h"
#include "controls/image_button_kit.h"
#include "platform/wide.h"
#include "platform/worker_dialogs.h"

namespace zorulua {

class ToolbarFrontEnd : public FrontEnd {
 public:
  ToolbarFrontEnd(AppState& state, std::array<ImageButton, kToolbarButtonCount>& buttons,
                  WorkerDialogs& dialogs)
      : state_(state), buttons_(buttons), dialogs_(dialogs) {}

  void OutputLog(const std::string& line) override;
  void Notice(const std::string& line) override;
  void PeerLog(const std::string& line) override;
  void SetButtonDisabled(ToolbarButton button, bool disabled) override;
  void ShowWarning(const std::string& text) override;
  std::string ActivateEditor() override;
  EditorScript EditorScriptForRun() override;
  void PhoneAnswering(const std::string& deviceIp, bool answering) override;

 private:
  AppState& state_;
  std::array<ImageButton, kToolbarButtonCount>& buttons_;
  WorkerDialogs& dialogs_;
};

}  // namespace zorulua
