#include <windows.h>
#include <malloc.h>

#include <cstdint>
#include <cstdlib>
#include <new>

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

__attribute__((noinline)) void WipeStack() {
  // Deeper than any frame the HTTP server or the JSON reader leaves behind.
  char area[128 * 1024];
  SecureZeroMemory(area, sizeof area);
  asm volatile("" : : "r"(area) : "memory");
}

}  // namespace platform

// Every block the program frees is wiped first, as on Linux: the password a
// send is signed with passes through buffers the program does not own.
namespace {

void* allocate(std::size_t size) {
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}

void release(void* p) noexcept {
  if (p == nullptr) return;
  SecureZeroMemory(p, _msize(p));
  std::free(p);
}

// An aligned block inside a plain one: the plain block's address sits just
// before the aligned one, so the whole of it is wiped and freed.
void* allocateAligned(std::size_t size, std::align_val_t align) {
  const auto alignment = static_cast<std::size_t>(align);
  void* raw = std::malloc((size == 0 ? 1 : size) + alignment + sizeof(void*));
  if (raw == nullptr) throw std::bad_alloc();
  const auto start = reinterpret_cast<std::uintptr_t>(raw) + sizeof(void*);
  auto* aligned = reinterpret_cast<void**>((start + alignment - 1) / alignment * alignment);
  aligned[-1] = raw;
  return aligned;
}

void releaseAligned(void* p, std::align_val_t) noexcept {
  if (p != nullptr) release(static_cast<void**>(p)[-1]);
}

}  // namespace

void* operator new(std::size_t size) { return allocate(size); }
void* operator new[](std::size_t size) { return allocate(size); }
void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return std::malloc(size == 0 ? 1 : size); }
void* operator new(std::size_t size, std::align_val_t align) { return allocateAligned(size, align); }
void* operator new[](std::size_t size, std::align_val_t align) { return allocateAligned(size, align); }
void operator delete(void* p) noexcept { release(p); }
void operator delete[](void* p) noexcept { release(p); }
void operator delete(void* p, std::size_t) noexcept { release(p); }
void operator delete[](void* p, std::size_t) noexcept { release(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { release(p); }
void operator delete(void* p, std::align_val_t align) noexcept { releaseAligned(p, align); }
void operator delete[](void* p, std::align_val_t align) noexcept { releaseAligned(p, align); }
void operator delete(void* p, std::size_t, std::align_val_t align) noexcept { releaseAligned(p, align); }
void operator delete[](void* p, std::size_t, std::align_val_t align) noexcept { releaseAligned(p, align); }
