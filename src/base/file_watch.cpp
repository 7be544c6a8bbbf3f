#include "base/file_watch.h"

#include <filesystem>

namespace zorulua {

FileStamp StampOf(const std::string& path) {
  namespace fs = std::filesystem;
  const fs::path p(std::u8string(path.begin(), path.end()));
  std::error_code ec;
  FileStamp stamp;
  if (!fs::is_regular_file(p, ec) || ec) return stamp;
  const std::uintmax_t size = fs::file_size(p, ec);
  if (ec) return stamp;
  const fs::file_time_type modified = fs::last_write_time(p, ec);
  if (ec) return stamp;
  stamp.exists = true;
  stamp.size = size;
  stamp.modified = static_cast<std::int64_t>(modified.time_since_epoch().count());
  return stamp;
}

}  // namespace zorulua
