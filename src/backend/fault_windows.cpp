// The fault handler on Windows: an unhandled structured exception (access
// violation, division by zero, stack overflow) or C++ exception on the
// start-up thread is logged with a stack trace and reported, and the process
// ends with status 0.

#include <windows.h>
#include <dbghelp.h>

#include <cxxabi.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <atomic>
#include <string>
#include <vector>
#include <exception>
#include <memory>
#include <mutex>

#include "backend/fault.h"
#include "logging/log.h"
#include "util/result.h"

namespace backend {
namespace {

// Null until InstallFaultHandler points it at its static copy, hence the checks before each use.
FaultHooks* gHooks = nullptr;
DWORD gStartupThread = 0;
std::once_flag gSymbols;
std::once_flag gOwnSymbolsRead;

// One function's start at run time and its undemangled name; the table holds no end or size.
struct FunctionSymbol {
  std::uintptr_t address;
  std::string name;
};
std::vector<FunctionSymbol> gOwnSymbols;  // sorted by address; set once

// The program's own functions from the COFF symbol table that the linker
// leaves in the executable (the debugging information may be stripped;
// the system's symbol library cannot read either from a GCC-built program).
std::vector<FunctionSymbol> readOwnSymbols() {
  std::vector<FunctionSymbol> symbols;
  // The module handle is the address the executable is loaded at, so its headers can be read from
  // memory. The symbol table is not mapped with the sections and has to come from the file.
  auto* base = reinterpret_cast<const unsigned char*>(GetModuleHandleW(nullptr));
  auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
  auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
  const IMAGE_FILE_HEADER& header = nt->FileHeader;
  if (header.PointerToSymbolTable == 0 || header.NumberOfSymbols == 0) return symbols;
  const IMAGE_SECTION_HEADER* sections = IMAGE_FIRST_SECTION(nt);
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  // A result equal to the buffer's size means the path was cut off.
  if (n == 0 || n == MAX_PATH) return symbols;
  std::ifstream in(std::filesystem::path(path), std::ios::binary);
  // Size of a COFF symbol record in the file. Records are packed without padding, so the fields
  // below are copied out with memcpy rather than read through a struct.
  constexpr std::size_t kRecord = 18;
  std::string table(static_cast<std::size_t>(header.NumberOfSymbols) * kRecord, '\0');
  in.seekg(header.PointerToSymbolTable);
  if (!in.read(table.data(), static_cast<std::streamsize>(table.size()))) return symbols;
  std::uint32_t stringsSize = 0;
  // The string table follows the last symbol record. Its first four bytes give its size,
  // themselves included, and name offsets count from those bytes, so the text is read in at
  // position 4.
  if (!in.read(reinterpret_cast<char*>(&stringsSize), 4) || stringsSize < 4) stringsSize = 4;
  std::string strings(stringsSize, '\0');
  in.read(strings.data() + 4, stringsSize - 4);
  for (std::size_t i = 0; i < header.NumberOfSymbols; i++) {
    const char* record = table.data() + i * kRecord;
    std::uint32_t value;
    std::int16_t section;
    std::uint16_t type;
    std::uint8_t auxiliary;
    std::memcpy(&value, record + 8, 4);
    std::memcpy(&section, record + 12, 2);
    std::memcpy(&type, record + 14, 2);
    std::memcpy(&auxiliary, record + 17, 1);
    // Auxiliary records sit right behind their symbol and are not symbols themselves. With one of
    // them at i = 10, i becomes 11 here and the loop's own step goes on to 12. This has to come
    // before the continue below.
    i += auxiliary;
    // Section numbers start at 1; zero and negative ones mark symbols that lie in no section. The
    // derived type is in the bits above the low four: 0x20 >> 4 is 2, a function.
    if (section <= 0 || section > header.NumberOfSections || (type >> 4) != IMAGE_SYM_DTYPE_FUNCTION) continue;
    std::string name;
    std::uint32_t zero;
    std::memcpy(&zero, record, 4);
    // Four zero bytes mean the name is too long for the record and the next four hold its offset
    // in the string table.
    if (zero == 0) {
      std::uint32_t offset;
      std::memcpy(&offset, record + 4, 4);
      if (offset < strings.size()) name = strings.c_str() + offset;
    } else {
      // A name of exactly eight bytes has no terminator, so the length is bounded.
      name.assign(record, strnlen(record, 8));
    }
    // Built on the actual load address, so it compares directly with return addresses even when
    // the image was relocated.
    symbols.push_back({reinterpret_cast<std::uintptr_t>(base) + sections[section - 1].VirtualAddress + value, name});
  }
  std::sort(symbols.begin(), symbols.end(), [](const auto& a, const auto& b) { return a.address < b.address; });
  return symbols;
}

const FunctionSymbol* ownFunctionAt(std::uintptr_t address) {
  std::call_once(gOwnSymbolsRead, [] { gOwnSymbols = readOwnSymbols(); });
  // Finds the first function that starts above the address; the one before it is the match. With
  // functions at 0x1000 and 0x1400, 0x1410 gives the second, 0x10 bytes in. An address below the
  // first function, or an empty table, gives null.
  auto after = std::upper_bound(gOwnSymbols.begin(), gOwnSymbols.end(), address,
                                [](std::uintptr_t a, const FunctionSymbol& s) { return a < s.address; });
  if (after == gOwnSymbols.begin()) return nullptr;
  return &*(after - 1);
}

std::string demangle(const char* name) {
  int status = 0;
  // __cxa_demangle returns malloc'd memory, so free is the deleter. A name it cannot demangle,
  // such as a plain C one, is returned unchanged.
  std::unique_ptr<char, void (*)(void*)> demangled(abi::__cxa_demangle(name, nullptr, nullptr, &status), std::free);
  return status == 0 && demangled ? demangled.get() : name;
}

// "backend::foo() +0x12 (tessle-hrm.exe)", or the module and its offset when
// the symbol is unknown.
std::string describe(void* address) {
  HANDLE process = GetCurrentProcess();
  std::call_once(gSymbols, [process] {
    SymSetOptions(SYMOPT_UNDNAME | SYMOPT_DEFERRED_LOADS);
    SymInitialize(process, nullptr, TRUE);
  });
  auto at = reinterpret_cast<DWORD64>(address);
  char module[MAX_PATH] = "??";
  HMODULE handle = nullptr;
  // The refcount is left unchanged, so the handle needs no FreeLibrary.
  if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         static_cast<LPCSTR>(address), &handle)) {
    char path[MAX_PATH];
    DWORD n = GetModuleFileNameA(handle, path, MAX_PATH);
    if (n > 0) {
      const char* base = path + n;
      while (base > path && base[-1] != '\\' && base[-1] != '/') --base;
      std::snprintf(module, sizeof module, "%s", base);
    }
  }
  // The executable's own table is asked first; other modules, and addresses it has no function
  // for, go on to the system's symbol library.
  if (handle == GetModuleHandleW(nullptr)) {
    if (const FunctionSymbol* own = ownFunctionAt(static_cast<std::uintptr_t>(at))) {
      char offset[32];
      std::snprintf(offset, sizeof offset, "+0x%llx", static_cast<unsigned long long>(at - own->address));
      return demangle(own->name.c_str()) + " " + offset + " (" + module + ")";
    }
  }
  // SYMBOL_INFO ends in a name of variable length, so the storage has room for it behind the
  // struct.
  alignas(SYMBOL_INFO) char storage[sizeof(SYMBOL_INFO) + 512];
  auto* symbol = reinterpret_cast<SYMBOL_INFO*>(storage);
  symbol->SizeOfStruct = sizeof(SYMBOL_INFO);
  symbol->MaxNameLen = 511;
  DWORD64 displacement = 0;
  char offset[32];
  if (SymFromAddr(process, at, &displacement, symbol)) {
    std::snprintf(offset, sizeof offset, "+0x%llx", static_cast<unsigned long long>(displacement));
    return demangle(symbol->Name) + " " + offset + " (" + module + ")";
  }
  // If no module was found, handle is null and the offset printed is the whole address.
  std::snprintf(offset, sizeof offset, "+0x%llx",
                static_cast<unsigned long long>(at - reinterpret_cast<DWORD64>(handle)));
  return std::string("?? ") + offset + " (" + module + ")";
}

// One fault is handled; a fault inside the handler, or on another thread
// meanwhile, waits for the process to end.
std::atomic<bool> gHandling{false};

[[noreturn]] void handleFault(const std::string& text, int skipFrames) {
  if (gHandling.exchange(true)) {
    for (;;) Sleep(INFINITE);
  }
  std::string trace = StackTrace(skipFrames);
  if (gHooks && gHooks->beforeReport) gHooks->beforeReport();
  logging::SetLogLevel(3);
  if (gHooks && gHooks->reopenLog) gHooks->reopenLog();
  logging::Errorf("%v\n%s\n", util::Error{text}, trace);
  if (gHooks && gHooks->report) gHooks->report(text);
  if (gHooks && gHooks->closeLog) gHooks->closeLog();
  ExitProcess(0);
}

std::terminate_handler gPreviousTerminate = nullptr;

// An exception no one caught, on any thread: a fault like any other.
void onTerminate() {
  std::string text = "unknown fault";
  if (auto current = std::current_exception()) {
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& e) {
      text = e.what();
    } catch (...) {
    }
  }
  handleFault(text, 2);
}

std::string exceptionName(DWORD code) {
  switch (code) {
    case EXCEPTION_ACCESS_VIOLATION: return "access violation";
    case EXCEPTION_INT_DIVIDE_BY_ZERO: return "integer division by zero";
    case EXCEPTION_STACK_OVERFLOW: return "stack overflow";
    case EXCEPTION_ILLEGAL_INSTRUCTION: return "illegal instruction";
    default: {
      char text[32];
      std::snprintf(text, sizeof text, "exception 0x%08lx", static_cast<unsigned long>(code));
      return text;
    }
  }
}

// On any thread: handled here, the fault never reaches Windows Error
// Reporting, which would keep a dump of the process's memory.
LONG WINAPI onUnhandledException(EXCEPTION_POINTERS* info) {
  handleFault(std::string("signal ") + exceptionName(info->ExceptionRecord->ExceptionCode), 1);
}

}  // namespace

std::string StackTrace(int skip) {
  void* frames[64];
  USHORT n = CaptureStackBackTrace(static_cast<DWORD>(skip), 64, frames, nullptr);
  std::string out = GetCurrentThreadId() == gStartupThread ? "stack of the start-up thread:\n"
                                                            : "stack of the faulting thread:\n";
  for (USHORT i = 0; i < n; i++) out += "  " + describe(frames[i]) + "\n";
  return out;
}

// Has to run on the start-up thread, since the thread id and the stack guarantee are taken from
// the caller. The hooks move into a static because gHooks is used long after this call returns.
void InstallFaultHandler(FaultHooks hooks) {
  static FaultHooks stored;
  stored = std::move(hooks);
  gHooks = &stored;
  gStartupThread = GetCurrentThreadId();
  gPreviousTerminate = std::set_terminate(onTerminate);
  // Room to report a stack overflow on the overflowing thread.
  ULONG reserve = 64 * 1024;
  SetThreadStackGuarantee(&reserve);
  SetUnhandledExceptionFilter(onUnhandledException);
  // No error dialog box: the fault is reported in the log.
  SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
}

}  // namespace backend
