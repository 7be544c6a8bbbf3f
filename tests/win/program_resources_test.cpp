// What the built zorulua.exe carries: the manifest (themed controls, per-monitor DPI,
// Windows 7 to 11, asInvoker), the icon, the version of the build, and no symbol table.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "platform/program_icon.h"
#include "platform/resource_ids.h"

namespace fs = std::filesystem;
using zorulua::ProgramIcon;

namespace {

fs::path BuiltExe() { return fs::path(ZORULUA_BINARY_DIR) / "win" / "zorulua.exe"; }

class ProgramResources : public ::testing::Test {
 protected:
  // A failed assertion here skips the test body, but TearDown still runs, which is why it checks
  // module for null before freeing it.
  void SetUp() override {
    ASSERT_TRUE(fs::exists(BuiltExe())) << BuiltExe().string();
    // Mapped as data, the program is neither run nor has its imports resolved, yet FindResourceW
    // and LoadResource accept the handle.
    module = LoadLibraryExW(BuiltExe().c_str(), nullptr,
                            LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module, nullptr);
  }
  void TearDown() override {
    if (module) FreeLibrary(module);
  }
  // Returns a copy of the bytes, since the locked pointer is good only while module stays loaded.
  // A resource that is absent gives an empty string, so callers check the size before they look
  // inside.
  std::string Resource(LPCWSTR type, LPCWSTR name) {
    HRSRC found = FindResourceW(module, name, type);
    if (!found) return {};
    HGLOBAL loaded = LoadResource(module, found);
    const char* bytes = static_cast<const char*>(LockResource(loaded));
    return bytes ? std::string(bytes, SizeofResource(module, found)) : std::string();
  }
  HMODULE module = nullptr;
};

TEST_F(ProgramResources, ManifestAsksForThemedControlsPerMonitorDpiAndNoElevation) {
  std::string manifest = Resource(MAKEINTRESOURCEW(24), MAKEINTRESOURCEW(1));
  ASSERT_FALSE(manifest.empty()) << "no manifest";
  // Each piece is matched as literal text, so a manifest that means the same but differs in
  // spacing, quotes or attribute order fails here.
  for (const char* piece : {
           "name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"",
           "<dpiAwareness "
           "xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">PerMonitorV2",
           ">true/pm</dpiAware>", "level=\"asInvoker\"",
           "{35138b9a-5d96-4fbd-8e2d-a2440225f93a}",  // Windows 7
           "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",  // 8
           "{1f676c76-80e1-4239-95bb-83d0f6d0da78}",  // 8.1
           "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}",  // 10 and 11
       }) {
    EXPECT_NE(manifest.find(piece), std::string::npos) << piece;
  }
}

TEST_F(ProgramResources, IconGroupHoldsTheSizesWindowsAsksFor) {
  std::string group = Resource(RT_GROUP_ICON, MAKEINTRESOURCEW(ZORULUA_ICON_PROGRAM));
  // The count sits in bytes 4 and 5, so at least the six header bytes must be there before it is
  // read.
  ASSERT_GE(group.size(), 6u) << "no icon";
  // GRPICONDIR: reserved, type 1, count; then 14-byte entries, width first (0 means 256).
  const int count = static_cast<unsigned char>(group[4]) | static_cast<unsigned char>(group[5])
                                                               << 8;
  std::vector<int> sizes;
  for (int i = 0; i < count; ++i) {
    // The unsigned cast keeps widths of 128 and up from turning negative. For i = 2 the byte read
    // is 6 + 28 = 34, the first of the third entry.
    int w = static_cast<unsigned char>(group[6 + 14 * i]);
    sizes.push_back(w ? w : 256);
  }
  // Order does not matter and further sizes in the group are allowed; only a missing one fails.
  for (int size : {16, 24, 32, 48, 256})
    EXPECT_NE(std::find(sizes.begin(), sizes.end(), size), sizes.end()) << size;
}

TEST_F(ProgramResources, VersionIsTheBuildsVersion) {
  DWORD ignored = 0;
  DWORD size = GetFileVersionInfoSizeW(BuiltExe().c_str(), &ignored);
  ASSERT_GT(size, 0u) << "no version information";
  std::vector<char> info(size);
  ASSERT_TRUE(GetFileVersionInfoW(BuiltExe().c_str(), 0, size, info.data()));
  wchar_t* text = nullptr;
  UINT length = 0;
  // The block name is language 0409 (US English) with code page 04B0 (Unicode), so a version
  // resource under another pair is not found. The returned text points into info, which must
  // outlive it.
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\StringFileInfo\\040904B0\\ProductVersion",
                             reinterpret_cast<void**>(&text), &length));
  EXPECT_EQ(std::wstring(text), std::wstring(L"" ZORULUA_VERSION_W));
  VS_FIXEDFILEINFO* fixed = nullptr;
  // The root block is the binary version record. Only its signature is checked, not the numeric
  // version fields.
  ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &length));
  EXPECT_EQ(fixed->dwSignature, 0xFEEF04BDu);
}

// The Release build ships without its symbol table (COFF header: no symbols).
TEST(ProgramFile, ReleaseBuildCarriesNoSymbolTable) {
  std::ifstream in(BuiltExe(), std::ios::binary);
  // Zero-filled, so a file that could not be opened leaves e_magic at 0 and fails the first
  // assertion below.
  std::vector<char> head(4096);
  in.read(head.data(), static_cast<std::streamsize>(head.size()));
  auto dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(head.data());
  ASSERT_EQ(dos->e_magic, IMAGE_DOS_SIGNATURE);
  auto nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(head.data() + dos->e_lfanew);
  ASSERT_EQ(nt->Signature, IMAGE_NT_SIGNATURE);
  // The skip comes after both signature checks, so other build types still prove that the headers
  // are found.
  if (std::string(ZORULUA_BUILD_TYPE) != "Release") GTEST_SKIP() << ZORULUA_BUILD_TYPE;
  EXPECT_EQ(nt->FileHeader.PointerToSymbolTable, 0u);
  EXPECT_EQ(nt->FileHeader.NumberOfSymbols, 0u);
}

TEST(ProgramIcon, LoadsAtEachSizeOnceAndShares) {
  for (int size : {16, 20, 24, 32, 48, 64}) {
    HICON icon = ProgramIcon(size);
    ASSERT_NE(icon, nullptr) << size;
    ICONINFO info{};
    // GetIconInfo hands out new copies of the bitmaps, which the caller must delete. The icon
    // itself is left alone, because it is shared.
    ASSERT_TRUE(GetIconInfo(icon, &info));
    BITMAP bm{};
    // A monochrome icon has no colour bitmap; its mask has the same width, though twice the
    // height, so only the width is compared.
    GetObjectW(info.hbmColor ? info.hbmColor : info.hbmMask, sizeof bm, &bm);
    EXPECT_EQ(bm.bmWidth, size);
    if (info.hbmColor) DeleteObject(info.hbmColor);
    if (info.hbmMask) DeleteObject(info.hbmMask);
    // Compares handles, not pictures: a second load of the same size would give another handle and
    // fail.
    EXPECT_EQ(ProgramIcon(size), icon);
  }
}

}  // namespace
