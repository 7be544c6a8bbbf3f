// The simulator's console: every line goes to stdout behind a local time stamp, whole,
// whatever thread writes it, and is flushed at once so a reader on a pipe sees it live.
#pragma once
#include <string>
#include <string_view>

namespace phone {

void ConsoleLine(std::string_view text);

// In a script's runner process: every console line goes to the simulator through this pipe
// (runner_protocol.h), which stamps and writes it, so lines of both stay whole and in order.
void ForwardConsoleTo(int fd);

// Escapes control bytes so that a line from outside (a command body, a script's output)
// stays one console line.
std::string ConsoleSafe(std::string_view text, size_t maxBytes = 4096);

}  // namespace phone
