// A fresh folder per test under the system's temporary folder, removed with everything in
// it when the test ends. Paths are UTF-8 text, as the code under test takes them.
#pragma once
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <system_error>

namespace testsupport {

inline std::filesystem::path PathOf(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

inline std::string Utf8Of(const std::filesystem::path& path) {
  const std::u8string s = path.u8string();
  return std::string(s.begin(), s.end());
}

class TempDir {
 public:
  // sub may hold non-ASCII characters: the folder is made below a unique ASCII folder. The
  // name is drawn, not taken from the process or the fixture's address: test processes run
  // side by side, and under the sanitizers each puts its fixture at the same address.
  explicit TempDir(const std::string& sub = "") {
    static std::atomic<unsigned> counter{0};
    const auto stamp = std::chrono::steady_clock::now().time_since_epoch().count();
    root_ = std::filesystem::temp_directory_path() /
            ("zorulua-test-" + std::to_string(stamp) + "-" +
             std::to_string(std::random_device{}()) + "-" + std::to_string(counter++));
    path_ = sub.empty() ? root_ : root_ / PathOf(sub);
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(root_, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::add, ec);
    for (auto& entry : std::filesystem::recursive_directory_iterator(root_, ec))
      std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all,
                                   std::filesystem::perm_options::add, ec);
    std::filesystem::remove_all(root_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  std::string Path() const { return Utf8Of(path_); }
  const std::filesystem::path& FsPath() const { return path_; }
  std::string File(const std::string& name) const { return Utf8Of(path_ / PathOf(name)); }
  // Names in the folder, for checking that no temporary file is left behind.
  size_t EntryCount() const {
    size_t n = 0;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator(path_)) ++n;
    return n;
  }

 private:
  std::filesystem::path root_, path_;
};

inline void WriteRaw(const std::string& utf8Path, const std::string& bytes) {
  std::ofstream out(PathOf(utf8Path), std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

inline std::string ReadRaw(const std::string& utf8Path) {
  std::ifstream in(PathOf(utf8Path), std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void MakeReadOnly(const std::string& utf8Path) {
  std::filesystem::permissions(PathOf(utf8Path),
                               std::filesystem::perms::owner_write |
                                   std::filesystem::perms::group_write |
                                   std::filesystem::perms::others_write,
                               std::filesystem::perm_options::remove);
}

}  // namespace testsupport
