// The arguments come from the wide command line, split by the C runtime (wmain): the narrow
// one is in the ANSI code page and would lose a Chinese script path. Splitting it here
// rather than with CommandLineToArgvW keeps SHELL32, and the user32 and gdi32 it brings,
// out of the process: under Wine their loading was most of the runner's start-up.
#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/codecs.h"
#include "run_main.h"

extern "C" int wmain(int argc, wchar_t** argv);
int wmain(int argc, wchar_t** argv) {
  SetConsoleOutputCP(CP_UTF8);
  _setmode(_fileno(stdout), _O_BINARY);
  std::vector<std::string> args;
  for (int i = 0; i < argc; ++i) args.push_back(zorulua::WideToUtf8(argv[i]));
  return RunProgram(args);
}
