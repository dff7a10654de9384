// Windows backend: the single-instance lock as a named mutex; nothing else.
#include <windows.h>

#include <memory>
#include <string>
#include <utility>

#include "platform/instance_lock.h"
#include "platform/win_error.h"
#include "platform/win_text.h"

namespace qvn {
namespace {

using CreateMutexWFunction = HANDLE(WINAPI*)(LPSECURITY_ATTRIBUTES, BOOL, LPCWSTR);
using CloseHandleFunction = BOOL(WINAPI*)(HANDLE);

// kernel32.dll is in every process; its functions are looked up by name when called.
template <typename F>
F Kernel32Function(const char* name) {
  HMODULE kernel32 = GetModuleHandleW(L"kernel32.dll");
  if (kernel32 == nullptr) return nullptr;
  // Through void (*)(): the one function type a cast may go through without a warning.
  return reinterpret_cast<F>(reinterpret_cast<void (*)()>(GetProcAddress(kernel32, name)));
}

// Closes the mutex handle once, however often it is asked to.
class MutexHandle {
 public:
  explicit MutexHandle(HANDLE handle) : handle_(handle) {}
  MutexHandle(const MutexHandle&) = delete;
  MutexHandle& operator=(const MutexHandle&) = delete;
  void Close() {
    HANDLE handle = std::exchange(handle_, nullptr);
    if (handle == nullptr) return;
    if (auto close = Kernel32Function<CloseHandleFunction>("CloseHandle")) close(handle);
  }

 private:
  HANDLE handle_;
};

}  // namespace

Result<std::optional<ReleaseLock>> TryLockSingleInstance(std::string_view name) {
  std::string context = "create mutex " + std::string(name);
  std::optional<std::wstring> wide = WideFromUtf8(name);
  if (!wide || wide->find(L'\0') != std::wstring::npos) return Fail(context + ": invalid name");

  auto create = Kernel32Function<CreateMutexWFunction>("CreateMutexW");
  if (create == nullptr) return Fail(LastWindowsError(context));
  // No security attributes: the handle is not inheritable, so no child keeps the lock alive.
  // Not owned and never waited on: the named object's existence is the lock.
  HANDLE handle = create(nullptr, FALSE, wide->c_str());
  DWORD error = GetLastError();
  if (handle == nullptr) return Fail(WindowsError(context, error));

  auto mutex = std::make_shared<MutexHandle>(handle);
  if (error == ERROR_ALREADY_EXISTS) {
    mutex->Close();
    return std::optional<ReleaseLock>();
  }
  return std::optional<ReleaseLock>([mutex] { mutex->Close(); });
}

}  // namespace qvn
