// Placeholder until the settings file lands.
#include "app/settings.h"

namespace zorulua {
std::string ReadProfileString(const std::string&, const std::string&, const std::string&,
                              const std::string& def) { return def; }
bool WriteProfileString(const std::string&, const std::string&, const std::string&,
                        const std::string&) { return false; }
void LoadSettings(AppState& state, const std::string& programDir) { state.programDir = programDir; }
bool SaveSetting(AppState&, const std::string&, const std::string&) { return false; }
int DrawLogPort(std::uint32_t seed) { return 1000 + static_cast<int>(seed % 9000); }
std::uint32_t LogPortSeed() { return 0; }
}  // namespace zorulua
