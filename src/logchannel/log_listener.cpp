// Placeholder until the log listener lands.
#include "logchannel/log_listener.h"

namespace zorulua {
struct LogListener::Impl {};
LogListener::LogListener(LineSink) {}
LogListener::~LogListener() = default;
bool LogListener::Start(int) { return false; }
void LogListener::Stop() {}
int LogListener::Port() const { return 0; }
int StartLogListenerOnDrawnPort(LogListener&) { return 0; }
}  // namespace zorulua
