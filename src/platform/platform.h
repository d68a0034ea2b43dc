#pragma once

// Every use of the operating system goes through this header. The POSIX
// implementation lives in posix/, the Windows one in windows/; CMake picks one.

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace platform {

// ---- System identity -------------------------------------------------------

// "linux" or "windows": the name a miner catalogue entry uses for this system.
const char* SystemName();
// The machine's host name, as UTF-8; empty when the system does not tell.
std::string HostName();
// "amd64" on x86-64.
const char* ArchName();

// The environment variable's value, or nullopt when unset.
std::optional<std::string> GetEnv(const std::string& name);

// The program's arguments after its name, as UTF-8 (Windows hands main
// them in the ANSI code page).
std::vector<std::string> ProgramArguments(int argc, char** argv);
// The name the program was started by (its first argument), as UTF-8; empty
// when there is none.
std::string ProgramName(int argc, char** argv);

// A write to a pipe or socket whose reader went away must fail, not end the
// process (POSIX raises SIGPIPE; Windows has no such signal).
void IgnoreBrokenPipe();

// Whether standard output is a terminal that a person reads, rather than a
// pipe or file that a service manager keeps (and others may read later).
bool StandardOutputIsTerminal();

// Standard output and error reach the console the program was started from.
// A Windows desktop program gets none: where its standard output or error
// is not handed to it (a pipe, a file), they go to the parent's console when
// there is one. Nothing to do on POSIX. Call it first, before any output.
void AttachParentConsole();
// Writes all of `text` to standard output (or error) at once, unbuffered;
// false when it cannot. The program's own console lines go through here.
bool WriteStandardStream(bool error, std::string_view text);

// ---- Processors ------------------------------------------------------------

// How many processors this process may run on (its affinity, not the
// machine's total), at least 1.
int UsableProcessorCount();

// ---- Files and folders -----------------------------------------------------

// Makes `path` and its missing parents, each one only its owner may enter
// (mode 0700; on Windows an access list that names the user alone).
base::Status CreatePrivateDirectories(const std::string& path);

// The per-user folder that holds the program's data folder: APPDATA when set
// (on every system, so tests can point it anywhere); on Linux otherwise
// $XDG_DATA_HOME when it is absolute, or ~/.local/share. nullopt when none
// can be determined.
std::optional<std::string> UserDataRoot();

// The path named by UTF-8 text. Every path the program opens is built here:
// a narrow std::string would be read in the system's code page on Windows.
std::filesystem::path PathFromUtf8(std::string_view utf8);
// The UTF-8 text of a path.
std::string PathToUtf8(const std::filesystem::path& path);

// Opens a file as open(2) does, with O_RDONLY, O_WRONLY or O_RDWR and any of
// O_CREAT, O_TRUNC, O_APPEND, O_EXCL: always in binary mode (Windows would
// otherwise translate line ends and stop reading at a 0x1A byte) and never
// inherited by child processes. With `followLinks` false a symbolic link
// (on Windows any reparse point) at `path` is refused with ELOOP. -1 with
// errno set on failure.
int OpenFile(const std::string& path, int flags, int permissions = 0666, bool followLinks = true);
// As std::fopen with "rb", "wb", "ab", "r+b" or "w+b"; binary, not inherited.
std::FILE* OpenStdioFile(const std::string& path, const char* mode);
// The whole file, read in binary and not inherited (through OpenStdioFile);
// nullopt with errno set when it cannot be opened or read.
std::optional<std::string> ReadWholeFile(const std::string& path);
// Flushes the file's data to the disk; false on failure.
bool SyncFile(int fd);
// Makes an open file its owner's alone (mode 0600), as one made by an older
// version or under a looser umask may not be. Windows files take the data
// folder's access list, which names the user alone.
void KeepFileOwnerOnly(int fd);
// Puts the closed file `source` in place of `target` in one step, so that a
// reader sees either file whole. Windows refuses to replace a file that is
// open, so callers close both first.
base::Status RenameOver(const std::string& source, const std::string& target);

// The platform's path separator joined path.
std::string JoinPath(const std::string& a, const std::string& b);

// `path` as a program started in `workingDirectory` is told it on its command
// line or in its configuration. On Windows many programs read their arguments
// in the system's legacy code page, where a folder named beyond it (a user
// name in another script) turns into "?": there a path that is not plain
// ASCII is given relative to `workingDirectory` when that spells it in ASCII,
// otherwise by its short (8.3) form when that is ASCII, otherwise unchanged.
// Elsewhere the path is returned as it is.
std::string PathForProgram(const std::string& path, const std::string& workingDirectory);

// Absolute path of the running program.
std::string ExecutablePath();

// Makes `data` the whole content of `path` so that a crash or power loss
// leaves either the old file or the complete new one: the bytes go to a
// temporary file beside it (owner read and write only when `ownerOnly`),
// which is flushed to disk and renamed over `path`.
base::Status WriteFileAtomically(const std::string& path, const std::string& data, bool ownerOnly);

// ---- Browser ---------------------------------------------------------------

// Opens the address with the user's default handler, without waiting.
base::Status OpenUrl(const std::string& url);

// Shows the folder in the system's file manager (its opener for folders:
// xdg-open, the Windows shell), without waiting. The path is handed over as
// one argument, never through a command interpreter.
base::Status OpenFolder(const std::string& path);

// ---- Single-instance lock --------------------------------------------------

enum class LockOutcome { kAcquired, kAlreadyRunning, kFailed };

// A per-user named lock, released by the kernel when the process dies.
class InstanceLock {
 public:
  virtual ~InstanceLock() = default;
  virtual void Release() = 0;
};

struct LockAttempt {
  LockOutcome outcome;
  std::unique_ptr<InstanceLock> lock;  // set only for kAcquired
  std::string error;                   // set for kFailed
  std::string where;                   // the lock's file or name, for the log and the user
  // The names of the locks one by one: every lock held (kAcquired), or the
  // one another copy holds (kAlreadyRunning); none when the attempt failed.
  // A copy that meets another names it by one of these.
  std::vector<std::string> names = {};
};
// Per user, and per data folder: on Linux a file in the user's runtime folder
// (when there is one) and a file in `privateFolder` (the owner's data
// folder), never in a folder that other users can write to first; on Windows
// a named mutex of the user and one named after `privateFolder`. Either lock
// held by another copy makes the attempt kAlreadyRunning, with `where` naming
// that lock. With `perFolder` only the folder's lock is taken, so copies with
// folders of their own (the demo's) do not stop each other. An acquired
// attempt names every lock it holds in `where`, and in `error` any it could
// not take.
LockAttempt AcquireInstanceLock(const std::string& name, const std::string& privateFolder = "",
                                bool perFolder = false);

// ---- Processes -------------------------------------------------------------

struct ProcessOptions {
  std::string program;             // path, or a name looked up on PATH
  std::vector<std::string> args;   // each passed as exactly one argument
  std::string workingDirectory;    // empty: the caller's
  bool captureOutput = false;      // standard output and error on one pipe
  bool hidden = true;              // no console window (Windows)
  // The child (and everything it starts) ends when this process ends, even
  // when this process is killed.
  bool dieWithParent = true;
};

class Process {
 public:
  virtual ~Process() = default;
  virtual int Pid() const = 0;
  // Reads up to `size` bytes of the merged output; 0 at end of output,
  // -1 on error. Only with captureOutput.
  virtual long ReadOutput(char* buffer, std::size_t size) = 0;
  // Waits for the exit and returns the exit status (128 + signal when killed).
  virtual int Wait() = 0;
  // Forcibly ends the process and everything it started.
  virtual void Kill() = 0;
  // Ends the reading of the output once the process is gone: a ReadOutput
  // waiting now, or called later, takes what is already in the pipe and
  // then reports the end, even while a helper that left the process's group
  // still holds the pipe open.
  virtual void EndOutput() = 0;
};

base::Result<std::unique_ptr<Process>> StartProcess(const ProcessOptions& options);

// Runs a program to completion and returns its merged output; fails when it
// cannot be started or exits with a non-zero status.
base::Result<std::string> RunAndCapture(const ProcessOptions& options);

// RunAndCapture with a time limit and a limit on the output: a program that
// runs longer, or prints more, is ended and the run fails.
base::Result<std::string> RunAndCaptureWithin(const ProcessOptions& options, std::chrono::milliseconds limit,
                                              std::size_t maxOutput);

// Starts a program and forgets it (no pipe, not waited for by the caller).
base::Status StartDetached(const std::string& program, const std::vector<std::string>& args);

// The process groups of the running children started with `dieWithParent`,
// kept where a fatal-signal handler can reach them: StartProcess registers a
// child's group, its reaping takes it out again.
void RegisterProcessGroup(int group);
void UnregisterProcessGroup(int group);
// Ends every registered group at once. Async-signal-safe: no lock, no
// allocation, for the fault handler of a process that may not end by itself.
void KillRegisteredProcessGroups();

// ---- Stream sockets --------------------------------------------------------
// For servers that watch many connections from one thread. A handle is the
// system's own: a descriptor on POSIX, a SOCKET on Windows.

using SocketHandle = std::uintptr_t;

struct SocketWait {
  SocketHandle socket = 0;
  bool read = false;   // wait until it can be read (or has hung up)
  bool write = false;  // wait until it can be written
  bool ready = false;  // set by WaitForSockets
};

// Waits until one of `waits` can go on, has hung up or failed, at most
// `timeoutMs` (-1: without limit). The number ready, or -1 when waiting
// itself failed. An interrupted wait is resumed.
int WaitForSockets(std::vector<SocketWait>& waits, int timeoutMs);

// What has arrived, up to `size` bytes, without waiting: the count, 0 when
// the other end closed, -1 on failure (`wouldBlock` set when nothing had
// arrived yet).
long ReceiveFromSocket(SocketHandle socket, char* buffer, std::size_t size, bool& wouldBlock);
// Sends what the socket takes now; a peer that went away is a failure (-1),
// never a signal.
long SendToSocket(SocketHandle socket, const char* data, std::size_t size);
// Ends both directions; a thread reading or writing it returns.
void ShutdownSocket(SocketHandle socket);
// Shuts down and releases the socket.
void CloseSocket(SocketHandle socket);
// The address and port of the socket's own end or of its peer; the address
// is empty when it cannot be told.
void SocketAddress(SocketHandle socket, bool peer, std::string& ip, int& port);

// Makes a socket about to listen this program's alone: a second program that
// binds the same address and port fails instead of sharing the connections,
// while a restart may still bind while the last connections linger (on
// POSIX SO_REUSEADDR without SO_REUSEPORT, on Windows SO_EXCLUSIVEADDRUSE).
// Called before the bind.
void MakeListenerExclusive(SocketHandle socket);

// Lets the system hold `backlog` connections that are not yet accepted on a
// socket already listening (the HTTP library asks for very few).
void SetListenBacklog(SocketHandle listening, int backlog);

// Whether a socket just accepted leaves the process few descriptors for its
// own files: POSIX hands out the lowest free number, so a number near the
// limit means nearly all below it are taken. Windows has no such limit.
bool DescriptorsRunningLow(SocketHandle accepted);

// Wakes a thread from WaitForSockets: it waits for `Handle()` to be readable
// beside its sockets, and another thread calls `Wake`.
class SocketWaker {
 public:
  // nullptr when the system has nothing left to make one with.
  static std::unique_ptr<SocketWaker> Open();
  virtual ~SocketWaker() = default;
  virtual SocketHandle Handle() const = 0;
  virtual void Wake() = 0;
  // Takes the wake-ups sent so far, so the next wait blocks again.
  virtual void Drain() = 0;
};

// ---- Graphics adapters -----------------------------------------------------

// Names of the display adapters, as the system's listing tool prints them; an
// error saying why when the tool cannot be run at all (a listing that fails
// still counts with what it printed).
base::Result<std::vector<std::string>> ListVideoAdapters();

// The folder the kernel's device tree is mounted on: "/sys", or
// HRM_SYSFS_ROOT when set (tests lay out a tree of their own); nullopt on a
// system without one.
std::optional<std::string> SysfsRoot();

// How long the user has not touched the keyboard or the mouse; nullopt when
// the system cannot tell (no X11 display with the screen-saver extension,
// a headless machine).
std::optional<std::chrono::milliseconds> UserIdleTime();

// The arguments nvidia-smi is asked for its adapters' sensors with.
std::vector<std::string> NvidiaSmiArguments();

// What nvidia-smi prints for NvidiaSmiArguments(); fails when the tool is
// missing, fails, or takes longer than `limit` (it is then ended).
base::Result<std::string> QueryNvidiaSmi(std::chrono::milliseconds limit);

// ---- ICMP echo ---------------------------------------------------------------

struct PingOptions {
  int count = 3;
  std::chrono::milliseconds interval{1000};
  std::chrono::milliseconds timeout{5000};
  bool privileged = true;  // raw sockets; falls back to datagram ICMP when not permitted
};

struct PingStats {
  int sent = 0;
  int received = 0;
  std::chrono::nanoseconds averageRtt{0};  // 0 when nothing came back
};

class Pinger {
 public:
  virtual ~Pinger() = default;
  // Resolves the host; the error text is the resolver's.
  virtual base::Result<PingStats> Ping(const std::string& host, const PingOptions& options) = 0;
};
// The system's echo client. Tests substitute their own Pinger.
Pinger& SystemPinger();

// ---- Login autostart -------------------------------------------------------

// A registration with the login-autostart facility: at most one per `name`.
// On Linux an XDG autostart entry "<name>.desktop"; on Windows a shortcut
// "<name>.lnk" in the user's Startup folder. `command` is the program's path,
// started with no arguments.
base::Status RegisterAutoStart(const std::string& name, const std::string& displayName,
                               const std::string& command);
// Removing a registration that does not exist succeeds.
base::Status UnregisterAutoStart(const std::string& name);
bool AutoStartRegistered(const std::string& name);

// ---- Secrets ---------------------------------------------------------------

// Keeps the process's memory, which holds the wallet's password while a
// send is signed, to the process: no core dump or crash dump with its memory
// is ever written (Linux: a core size limit of 0 and a process that is not
// dumpable, which also keeps other processes of the same user, the miners
// among them, from reading its memory or attaching to it; Windows: Windows
// Error Reporting collects no heap). Called first thing at start.
void KeepProcessPrivate();

// Every file and folder the process creates from now on is its user's alone
// (0600 and 0700), whatever the umask it was started with.
void MakeNewFilesPrivate();

// Hands heap memory that has been freed back to the system, so that a
// large operation done on one thread leaves no peak behind.
void ReleaseFreedMemory();

// Overwrites memory that held a secret, in a way the compiler keeps.
void WipeMemory(void* data, std::size_t size);

// Overwrites the calling thread's stack below the caller, where the frames
// of functions that have returned (a library's read buffers among them)
// left what they held.
void WipeStack();

// Zeroes the calling thread's vector registers, where the library's copies
// and searches left the last bytes they moved. With WipeStack, where a
// thread is done with a secret and may then wait.
void WipeRegisters();

// ---- Locale ----------------------------------------------------------------

// The user's locale as an IETF tag ("pt-BR"), falling back to the system's;
// an error saying why when neither names a language.
base::Result<std::string> UserLocale();

}  // namespace platform
