// Owners for the Win32 handles that would be freed by hand otherwise (the front-end's and the
// core's _win.cpp files): kernel handles, file searches, sockets and Winsock itself, GDI
// objects, menus, device contexts and COM pointers. Each frees what it holds once, when
// it goes out of scope or is reset; none is copyable.
#pragma once
#include <winsock2.h>
#include <windows.h>
#include <unknwn.h>

#include <utility>

namespace zorulua {

// A handle type plus the one call that frees it.
template <typename H, typename Free, H kNone = H{}>
class UniqueOwner {
 public:
  UniqueOwner() = default;
  explicit UniqueOwner(H h) : h_(h) {}
  ~UniqueOwner() { reset(); }
  UniqueOwner(const UniqueOwner&) = delete;
  UniqueOwner& operator=(const UniqueOwner&) = delete;
  UniqueOwner(UniqueOwner&& o) noexcept : h_(std::exchange(o.h_, kNone)) {}
  UniqueOwner& operator=(UniqueOwner&& o) noexcept {
    if (this != &o) reset(std::exchange(o.h_, kNone));
    return *this;
  }
  H get() const { return h_; }
  explicit operator bool() const { return h_ != kNone; }
  void reset(H h = kNone) {
    if (h_ != kNone) Free{}(h_);
    h_ = h;
  }
  H release() { return std::exchange(h_, kNone); }

 private:
  H h_ = kNone;
};

struct CloseHandleFree {
  void operator()(HANDLE h) const { CloseHandle(h); }
};
struct DeleteObjectFree {
  void operator()(HGDIOBJ h) const { DeleteObject(h); }
};
struct DestroyMenuFree {
  void operator()(HMENU h) const { DestroyMenu(h); }
};
struct DestroyIconFree {
  void operator()(HICON h) const { DestroyIcon(h); }
};
struct FindCloseFree {
  void operator()(HANDLE h) const { FindClose(h); }
};
struct CloseSocketFree {
  void operator()(SOCKET s) const { closesocket(s); }
};

// CreateEvent, CreateThread, CreateMutex, OpenProcess and the like: null when they fail.
using UniqueHandle = UniqueOwner<HANDLE, CloseHandleFree>;
// FindFirstFile's search handle.
using UniqueFind = UniqueOwner<HANDLE, FindCloseFree>;
using UniqueFont = UniqueOwner<HFONT, DeleteObjectFree>;
using UniqueBrush = UniqueOwner<HBRUSH, DeleteObjectFree>;
using UniqueBitmap = UniqueOwner<HBITMAP, DeleteObjectFree>;
using UniqueRegion = UniqueOwner<HRGN, DeleteObjectFree>;
using UniqueMenu = UniqueOwner<HMENU, DestroyMenuFree>;
using UniqueIcon = UniqueOwner<HICON, DestroyIconFree>;
// socket(): INVALID_SOCKET when it fails.
using UniqueSocket = UniqueOwner<SOCKET, CloseSocketFree, INVALID_SOCKET>;

// Winsock for one scope: WSAStartup on entry, WSACleanup on leaving when the start worked.
// Calls nest (Winsock counts them), so any function may hold one for its own sockets.
class WinsockUse {
 public:
  WinsockUse() {
    WSADATA data;
    ok_ = WSAStartup(MAKEWORD(2, 2), &data) == 0;
  }
  ~WinsockUse() {
    if (ok_) WSACleanup();
  }
  WinsockUse(const WinsockUse&) = delete;
  WinsockUse& operator=(const WinsockUse&) = delete;
  explicit operator bool() const { return ok_; }

 private:
  bool ok_ = false;
};

// CreateFile and FindFirstFile fail with INVALID_HANDLE_VALUE rather than null; the owners
// hold that as null, so that `if (owner)` reads the same for every handle.
inline HANDLE NullIfInvalid(HANDLE h) { return h == INVALID_HANDLE_VALUE ? nullptr : h; }

// GetDC / ReleaseDC for one window (null: the screen).
class WindowDC {
 public:
  explicit WindowDC(HWND hwnd) : hwnd_(hwnd), dc_(GetDC(hwnd)) {}
  ~WindowDC() {
    if (dc_) ReleaseDC(hwnd_, dc_);
  }
  WindowDC(const WindowDC&) = delete;
  WindowDC& operator=(const WindowDC&) = delete;
  HDC get() const { return dc_; }

 private:
  HWND hwnd_;
  HDC dc_;
};

// CreateCompatibleDC / DeleteDC.
class MemoryDC {
 public:
  explicit MemoryDC(HDC like) : dc_(CreateCompatibleDC(like)) {}
  ~MemoryDC() {
    if (dc_) DeleteDC(dc_);
  }
  MemoryDC(const MemoryDC&) = delete;
  MemoryDC& operator=(const MemoryDC&) = delete;
  HDC get() const { return dc_; }

 private:
  HDC dc_;
};

// BeginPaint / EndPaint inside WM_PAINT.
class PaintDC {
 public:
  explicit PaintDC(HWND hwnd) : hwnd_(hwnd), dc_(BeginPaint(hwnd, &ps_)) {}
  ~PaintDC() { EndPaint(hwnd_, &ps_); }
  PaintDC(const PaintDC&) = delete;
  PaintDC& operator=(const PaintDC&) = delete;
  HDC get() const { return dc_; }
  const PAINTSTRUCT& paint() const { return ps_; }

 private:
  HWND hwnd_;
  PAINTSTRUCT ps_{};
  HDC dc_;
};

// SelectObject for one scope: the DC gets its former object back.
class SelectedObject {
 public:
  SelectedObject(HDC dc, HGDIOBJ obj) : dc_(dc), old_(SelectObject(dc, obj)) {}
  ~SelectedObject() { SelectObject(dc_, old_); }
  SelectedObject(const SelectedObject&) = delete;
  SelectedObject& operator=(const SelectedObject&) = delete;

 private:
  HDC dc_;
  HGDIOBJ old_;
};

// A COM interface pointer that calls Release once.
template <typename T>
class ComPtr {
 public:
  ComPtr() = default;
  ~ComPtr() { reset(); }
  ComPtr(const ComPtr&) = delete;
  ComPtr& operator=(const ComPtr&) = delete;
  ComPtr(ComPtr&& o) noexcept : p_(std::exchange(o.p_, nullptr)) {}
  ComPtr& operator=(ComPtr&& o) noexcept {
    if (this != &o) {
      reset();
      p_ = std::exchange(o.p_, nullptr);
    }
    return *this;
  }
  T* get() const { return p_; }
  T* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  // For the T** out-parameter of a creating call; frees what was held first.
  T** put() {
    reset();
    return &p_;
  }
  void reset() {
    if (p_) std::exchange(p_, nullptr)->Release();
  }

 private:
  T* p_ = nullptr;
};

}  // namespace zorulua
