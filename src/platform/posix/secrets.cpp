#include <malloc.h>
#include <string.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include "platform/platform.h"

namespace platform {

void KeepProcessPrivate() {
  rlimit none{0, 0};
  ::setrlimit(RLIMIT_CORE, &none);
  // Not dumpable: no core even where a core limit is raised again, and
  // /proc/PID/mem and ptrace are closed to processes of the same user.
  ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

void MakeNewFilesPrivate() { ::umask(077); }

void ReleaseFreedMemory() { ::malloc_trim(0); }

void WipeMemory(void* data, std::size_t size) {
  if (data != nullptr && size > 0) ::explicit_bzero(data, size);
}

}  // namespace platform
