#include "editor_activation.h"

#include "app/editor_jump.h"
#include "toolbar_window.h"
#include "base/ascii_text.h"
#include "platform/wide.h"

namespace zorulua {
namespace {

// The whole title, however long. InternalGetWindowText reads the stored caption without
// sending WM_GETTEXT, so a worker's walk never waits on a window whose thread is busy (the
// UI thread in its shutdown wait, a hung program).
std::wstring WholeTitle(HWND hwnd) {
  std::wstring buffer(256, L'\0');
  for (;;) {
    int n = InternalGetWindowText(hwnd, buffer.data(), static_cast<int>(buffer.size()));
    if (n < static_cast<int>(buffer.size()) - 1) {
      buffer.resize(n > 0 ? n : 0);
      return buffer;
    }
    buffer.resize(buffer.size() * 2);
  }
}

}  // namespace

HWND FindEditorWindow(const std::string& titlePiece) {
  struct Walk {
    std::string piece;
    HWND found = nullptr;
  } walk{AsciiLower(titlePiece)};
  // Top-level windows in stacking order, topmost first, hidden ones included. EnumWindows
  // takes its list at the start, so a window that closes meanwhile cannot cut the walk short.
  EnumWindows(
      [](HWND hwnd, LPARAM lp) -> BOOL {
        auto* state = reinterpret_cast<Walk*>(lp);
        std::string title = AsciiLower(Narrow(WholeTitle(hwnd)));
        if (title.empty() || title.find(state->piece) == std::string::npos) return TRUE;
        state->found = hwnd;
        return FALSE;
      },
      reinterpret_cast<LPARAM>(&walk));
  return walk.found;
}

namespace {

EditorScript EditorScriptOf(AppState& state, bool bringForward) {
  HWND window = FindEditorWindow(state.settings.editorTitle.Get());
  std::string title;
  if (window) {
    if (bringForward) {
      if (IsIconic(window)) OpenIcon(window);
      SetForegroundWindow(window);
    }
    // The whole title: a cut title would lose a long path and silently run the saved
    // script instead.
    title = Narrow(WholeTitle(window));
  }
  return ReadEditorTitle(window != nullptr, title, state.settings.savedScript.Get());
}

}  // namespace

EditorScript ReadEditorScript(AppState& state) { return EditorScriptOf(state, true); }

EditorScript PeekEditorScript(AppState& state) { return EditorScriptOf(state, false); }

std::string ActivateEditor(AppState& state) { return ReadEditorScript(state).path; }

bool OpenEditorAtLine(AppState& state, Workers& workers, const std::string& file, int line) {
  std::string arguments;
  if (!EditorJumpArguments(state.settings.editorPath.Get(), state.settings.editorJump.Get(), file,
                           line, arguments))
    return false;
  // Starting a program waits for it to be ready: never on the UI thread.
  workers.StartWorker([editor = state.settings.editorPath.Get(), dir = state.programDir,
                       arguments] { StartEditor(editor, dir, arguments); });
  return true;
}

}  // namespace zorulua
