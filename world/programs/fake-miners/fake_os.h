#pragma once

// What the fake miners need from the system, apart from the miner logic:
// fake_os_posix.cpp and fake_os_windows.cpp implement it.

#include <ctime>
#include <string>

namespace fake {

// Writes all of `data` to standard output or standard error; false once the
// reader is gone.
bool WriteAll(bool toStandardError, const std::string& data);

// Notes the process that started this one; ParentGone then tells whether it
// has ended since.
void RememberParent();
bool ParentGone();

// Starts a helper process that sleeps until killed and ignores this one
// going away; returns its process id, or -1.
long StartHelper();

// Starts a helper that leaves this program's process group but keeps its
// standard output; it sleeps until killed or until the parent of this program
// has ended. `left` runs in the helper once it has left the group, with its
// process id. Its process id, or -1 where nothing can leave the group.
long StartEscapedHelper(void (*left)(long pid));

long ProcessId();

// The argument that makes this program a helper (on systems that start a
// helper as a new copy of the program rather than a fork).
inline const char* const kHelperArgument = "--fake-miner-helper";

// Sleeps until killed.
[[noreturn]] void SleepForever();

std::tm LocalTime(std::time_t t);

}  // namespace fake
