// Windows backends only: owner of a kernel handle, closed on every way out.
// (No <windows.h> here: a HANDLE is a void*.)
#pragma once

#include <utility>

namespace qvn {

// Closes with CloseHandle; null and INVALID_HANDLE_VALUE mean "no handle".
class WinHandle {
 public:
  WinHandle() = default;
  explicit WinHandle(void* handle) : handle_(handle) {}
  WinHandle(WinHandle&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}
  WinHandle& operator=(WinHandle&& other) noexcept {
    if (this != &other) {
      Reset();
      handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
  }
  ~WinHandle() { Reset(); }

  void* get() const { return handle_; }
  bool valid() const;
  // Gives up ownership without closing.
  void* release() { return std::exchange(handle_, nullptr); }
  // Closes now; returns false when CloseHandle failed (GetLastError() tells why).
  bool Close();
  void Reset() { Close(); }

 private:
  void* handle_ = nullptr;
};

}  // namespace qvn
