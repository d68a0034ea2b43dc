#include <windows.h>
#include <malloc.h>

#include "platform/platform.h"

namespace platform {

void KeepProcessPrivate() {
  // Should a fault ever get past the program's own handler, the report that
  // Windows keeps holds no heap: no password or key in a dump on disk.
  // kernel32 has the call; the import library of this tool chain lacks it.
  using SetFlags = HRESULT(WINAPI*)(DWORD);
  constexpr DWORD kNoHeap = 1;  // WER_FAULT_REPORTING_FLAG_NOHEAP
  if (HMODULE kernel = GetModuleHandleW(L"kernel32.dll")) {
    if (auto set = reinterpret_cast<SetFlags>(reinterpret_cast<void*>(GetProcAddress(kernel, "WerSetFlags")))) {
      set(kNoHeap);
    }
  }
}

// The user's folders under the profile are the user's alone already.
void MakeNewFilesPrivate() {}

void ReleaseFreedMemory() { _heapmin(); }

void WipeMemory(void* data, std::size_t size) {
  if (data != nullptr && size > 0) SecureZeroMemory(data, size);
}

}  // namespace platform
