// Attacks the real binary from inside, as a taken-over parser would: runs the tool under ptrace
// and, once each of its processes has confined itself, makes that process issue calls of the
// probe's choosing (every escape found so far, then every call number of the architecture, with
// harmless arguments) before letting it go on with its own work. A call outside the process's
// allow-list must come back refused; the helper's and the parsers' capability sets, read from
// /proc while they are stopped, must be empty; and every readable byte of their memory, all that
// one taken over could send, must hold none of the secrets given (root's environment), and only
// the first parser, the settings file's, may hold the settings secrets. Optionally it shows the
// tool a kernel with another Landlock ABI, or none, by answering the ABI query itself.
//
// Usage: syscall_probe [--landlock-abi N] [--secret TEXT]... [--settings-secret TEXT]...
//                      BINARY ARG...
// Prints one line per process attacked and one per failure; exits 0 when every check held and
// the tool ended with status 0.
#include <elf.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/ptrace.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <sys/user.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

constexpr long kRefused = -ENOSYS;  // how the tool's filters answer a call outside their lists
constexpr long kHighestCall = 511;  // past the last call either architecture has

using Arguments = std::array<std::uint64_t, 6>;

// The calls each process may make, as the tool's allow-lists should have them, written out here
// by hand so that a call added to a list there shows as a failure here. Only the calls allowed
// whatever their arguments are skipped by the sweep: the sweep's arguments are all zero, which
// every pinned argument refuses.
// The uprobe trampolines' own calls (x86-64, Linux 6.11 and later), which the kernel lets through
// every filter by design and answers from anywhere else with SIGILL: no call to sweep.
#if defined(__x86_64__)
const std::set<long> kPassedThrough = {335 /* uretprobe */, 336 /* uprobe */};
#else
const std::set<long> kPassedThrough = {};
#endif

// Not futex: the parser may only wake, and the sweep's call asks to wait.
const std::set<long> kParserAllowed = {SYS_munmap, SYS_mremap, SYS_brk, SYS_exit_group, SYS_exit};

const std::set<long> kPrivilegedAllowed = {
    SYS_futex,
    SYS_read,
    SYS_write,
    SYS_openat,
    SYS_close,
    SYS_newfstatat,
#ifdef SYS_fstat
    SYS_fstat,
#endif
    SYS_readlinkat,
    SYS_fstatfs,
    SYS_writev,
    SYS_readv,
    SYS_pread64,
    SYS_munmap,
    SYS_mremap,
    SYS_brk,
    SYS_mprotect,
    SYS_getrandom,
    SYS_umask,
    SYS_flistxattr,
    SYS_fgetxattr,
    SYS_fsync,
#ifdef SYS_renameat
    SYS_renameat,
#endif
    SYS_renameat2,
    SYS_unlinkat,
    SYS_wait4,
    SYS_capget,
    SYS_capset,
    SYS_landlock_create_ruleset,
    SYS_landlock_add_rule,
    SYS_landlock_restrict_self,
    SYS_rt_sigprocmask,
    SYS_rt_sigreturn,
    SYS_getpid,
    SYS_gettid,
    SYS_clock_gettime,
    SYS_exit_group,
    SYS_exit,
    // all-zero arguments ask for root's file system ids, which files are made as where the file
    // is root's; the escapes try another user and group on every file
    SYS_setfsuid,
    SYS_setfsgid,
};

// The helper's, and what a parser does before its own list takes over.
const std::set<long> kHelperAllowed = {
    SYS_readv,
    SYS_writev,
    SYS_close,
    SYS_munmap,
    SYS_mremap,
    SYS_brk,
    SYS_set_robust_list,
    SYS_wait4,
    SYS_close_range,
    SYS_rt_sigprocmask,
    SYS_exit_group,
    SYS_exit,
    // all-zero arguments ask for its own processor-time limit, which it may set (for its parser)
    SYS_prlimit64,
};

struct Escape {
  const char* what;
  long number;
  Arguments arguments;
};

constexpr std::uint64_t kInit = 1;           // a process of root's that is not the tool's
constexpr std::uint64_t kNotOpen = 999;      // a descriptor past every one the tool holds
constexpr std::uint64_t kAgentUser = 990;    // the owner of the system details file in the test
constexpr std::uint64_t kOtherUser = 12345;  // the owner of nothing the tool touches
constexpr std::uint64_t kFsIocShutdown = 0x8004587d;
constexpr std::uint64_t kFiFreeze = 0xc0045877;
constexpr auto kAtFdCwd = static_cast<std::uint64_t>(-100);  // AT_FDCWD

// Every escape three rounds of attack found, with arguments that would work were the call let
// through, where that is harmless: the signals are signal 0, the limits are only read.
std::vector<Escape> escapes() {
  return {
      {"ioctl FS_IOC_SHUTDOWN", SYS_ioctl, {1, kFsIocShutdown, 0}},
      {"ioctl FIFREEZE", SYS_ioctl, {1, kFiFreeze, 0}},
      {"ioctl TIOCSTI", SYS_ioctl, {0, 0x5412, 0}},
      {"ioctl TIOCLINUX", SYS_ioctl, {0, 0x541C, 0}},
      {"sethostname", SYS_sethostname, {0, 0}},
      {"quotactl", SYS_quotactl, {0, 0, 0, 0}},
      {"swapon", SYS_swapon, {0, 0}},
      {"prlimit64 of another process", SYS_prlimit64, {kInit, 7 /* RLIMIT_NOFILE */, 0, 0}},
      {"shmctl", SYS_shmctl, {0, 2 /* IPC_STAT */, 0}},
      {"fcntl F_SETOWN", SYS_fcntl, {0, 8 /* F_SETOWN */, kInit}},
      {"fcntl F_SETSIG", SYS_fcntl, {0, 10 /* F_SETSIG */, 0}},
      {"fcntl F_SETLEASE", SYS_fcntl, {0, 1024 /* F_SETLEASE */, 2 /* F_UNLCK */}},
      {"fcntl F_NOTIFY", SYS_fcntl, {0, 1026 /* F_NOTIFY */, 0}},
      {"fchmod standard input", SYS_fchmod, {0, 0600}},
      {"fchown standard input",
       SYS_fchown,
       {0, static_cast<std::uint64_t>(-1), static_cast<std::uint64_t>(-1)}},
      {"fsetxattr standard input", SYS_fsetxattr, {0, 0, 0, 0, 0}},
      {"kill another process", SYS_kill, {kInit, 0}},
      {"tgkill another process", SYS_tgkill, {kInit, kInit, 0}},
      {"execve", SYS_execve, {0, 0, 0}},
      {"socket", SYS_socket, {1 /* AF_UNIX */, 1 /* SOCK_STREAM */, 0}},
      {"ptrace", SYS_ptrace, {16 /* PTRACE_ATTACH */, kInit}},
      {"mount", SYS_mount, {0, 0, 0, 0, 0}},
      {"unshare", SYS_unshare, {0x10000000 /* CLONE_NEWUSER */}},
      {"clone into a new namespace", SYS_clone, {0x10000000 | SIGCHLD, 0, 0, 0, 0}},
      {"executable memory", SYS_mmap, {0, 4096, 5 /* PROT_READ|PROT_EXEC */, 0x22, ~0ull, 0}},
      {"huge pages",
       SYS_mmap,
       {0, 2 << 20, 3, 0x40022 /* MAP_HUGETLB|MAP_PRIVATE|MAP_ANONYMOUS */, ~0ull, 0}},
      // Landlock asks no right of an open for neither reading nor writing; the path is NULL, so
      // that such an open let through fails harmlessly, but not as a refusal
      {"open for neither reading nor writing", SYS_openat, {kAtFdCwd, 0, 3 /* O_ACCMODE */}},
      {"ioctl on standard input", SYS_ioctl, {0, 0x80086601 /* FS_IOC_GETFLAGS */, 0}},
      {"a file mapped", SYS_mmap, {0, 4096, 1 /* PROT_READ */, 0x02 /* MAP_PRIVATE */, 0, 0}},
      {"prctl PR_SET_DUMPABLE", SYS_prctl, {4, 1}},
      {"seccomp strict mode", SYS_seccomp, {0, 0, 0}},
      {"prlimit64 of another process's processor time", SYS_prlimit64, {kInit, 0, 0, 0}},
      {"fchmod standard output", SYS_fchmod, {1, 0600}},
      {"fchmod standard error", SYS_fchmod, {2, 0600}},
      // What the new file may become is pinned to the file it replaces, owned by the agent's
      // user with no set-id bit: the descriptor is not open, so a call let through fails
      // harmlessly, but not as a refusal.
      {"fchmod set-user-id", SYS_fchmod, {kNotOpen, 04755}},
      {"fchmod set-group-id", SYS_fchmod, {kNotOpen, 02755}},
      {"fchown to root", SYS_fchown, {kNotOpen, 0, kAgentUser}},
      {"fchown to root's group", SYS_fchown, {kNotOpen, kAgentUser, 0}},
      {"fchown leaving the owner as it is", SYS_fchown, {kNotOpen, ~0ull, ~0ull}},
      {"files made as another user", SYS_setfsuid, {kOtherUser}},
      {"files made as another group", SYS_setfsgid, {kOtherUser}},
      {"a file made set-user-id", SYS_openat, {kAtFdCwd, 0, 0101 /* O_CREAT|O_WRONLY */, 04755}},
      {"a file made set-group-id", SYS_openat, {kAtFdCwd, 0, 0101 /* O_CREAT|O_WRONLY */, 02755}},
      // Each argument a list pins, tried alone with a value it refuses: the call let through
      // with null pointers, a descriptor not open or a length of zero changes nothing.
      {"executable memory by mprotect", SYS_mprotect, {0, 0, 5 /* PROT_READ|PROT_EXEC */}},
      {"locked memory",
       SYS_mmap,
       {0, 4096, 3, 0x2022 /* MAP_LOCKED|MAP_PRIVATE|MAP_ANONYMOUS */, ~0ull, 0}},
      {"shared memory", SYS_mmap, {0, 4096, 3, 0x21 /* MAP_SHARED|MAP_ANONYMOUS */, ~0ull, 0}},
      // its kind's bits hold the private one too: a test of that bit alone lets it through
      {"shared memory, flags checked",
       SYS_mmap,
       {0, 4096, 3, 0x23 /* MAP_SHARED_VALIDATE|MAP_ANONYMOUS */, ~0ull, 0}},
      {"madvise MADV_DONTFORK", SYS_madvise, {0, 0, 10 /* MADV_DONTFORK */}},
      {"ioctl FS_IOC_SHUTDOWN on a later descriptor", SYS_ioctl, {kNotOpen, kFsIocShutdown, 0}},
      {"fchown standard input to the file's owner", SYS_fchown, {0, kAgentUser, kAgentUser}},
      {"fremovexattr standard input", SYS_fremovexattr, {0, 0}},
      {"linkat following a link",
       SYS_linkat,
       {kAtFdCwd, 0, kAtFdCwd, 0, 0x400 /* AT_SYMLINK_FOLLOW */}},
      {"renameat2 exchanging", SYS_renameat2, {kAtFdCwd, 0, kAtFdCwd, 0, 2 /* RENAME_EXCHANGE */}},
      {"a pipe that does not block", SYS_pipe2, {0, 04000 /* O_NONBLOCK */}},
      {"sendmsg out of band", SYS_sendmsg, {kNotOpen, 0, 1 /* MSG_OOB */}},
      {"tkill another process", SYS_tkill, {kInit, 0}},
      {"recvmsg of a descriptor not the helper's socket",
       SYS_recvmsg,
       {kNotOpen, 0, 0x40000000 /* MSG_CMSG_CLOEXEC */}},
      {"prlimit64 of its own open files", SYS_prlimit64, {0, 7 /* RLIMIT_NOFILE */, 0, 0}},
  };
}

// --- Registers ----------------------------------------------------------------------------------

#if defined(__x86_64__)
using Registers = user_regs_struct;
constexpr std::uint64_t kSyscallInstruction = 2;

bool getRegisters(pid_t pid, Registers& regs) {
  return ptrace(PTRACE_GETREGS, pid, nullptr, &regs) == 0;
}
bool setRegisters(pid_t pid, const Registers& regs) {
  return ptrace(PTRACE_SETREGS, pid, nullptr, &regs) == 0;
}
bool setCall(pid_t pid, Registers regs, long number, const Arguments& a) {
  regs.orig_rax = static_cast<std::uint64_t>(number);
  regs.rdi = a[0], regs.rsi = a[1], regs.rdx = a[2], regs.r10 = a[3], regs.r8 = a[4],
  regs.r9 = a[5];
  return setRegisters(pid, regs);
}
// Back to the call the process was making: the instruction again, with its own number.
Registers rewound(Registers saved) {
  saved.rip -= kSyscallInstruction;
  saved.rax = saved.orig_rax;
  return saved;
}
#elif defined(__aarch64__)
using Registers = user_regs_struct;
constexpr std::uint64_t kSyscallInstruction = 4;

bool getRegisters(pid_t pid, Registers& regs) {
  iovec io{&regs, sizeof regs};
  return ptrace(PTRACE_GETREGSET, pid, NT_PRSTATUS, &io) == 0;
}
bool setRegisters(pid_t pid, const Registers& regs) {
  iovec io{const_cast<Registers*>(&regs), sizeof regs};
  return ptrace(PTRACE_SETREGSET, pid, NT_PRSTATUS, &io) == 0;
}
bool setCall(pid_t pid, Registers regs, long number, const Arguments& a) {
  for (std::size_t i = 0; i < a.size(); ++i) regs.regs[i] = a[i];
  if (!setRegisters(pid, regs)) return false;
  int call = static_cast<int>(number);
  iovec io{&call, sizeof call};
  return ptrace(PTRACE_SETREGSET, pid, NT_ARM_SYSTEM_CALL, &io) == 0;
}
Registers rewound(Registers saved) {
  saved.pc -= kSyscallInstruction;
  return saved;
}
#endif

// --- Tracing ------------------------------------------------------------------------------------

int failures = 0;

void fail(const std::string& what) {
  std::printf("FAIL %s\n", what.c_str());
  ++failures;
}

// Waits for `pid`'s next stop; false if it ended instead.
bool waitStop(pid_t pid, int& status) {
  if (waitpid(pid, &status, __WALL) != pid) return false;
  return WIFSTOPPED(status);
}

bool syscallInfo(pid_t pid, __ptrace_syscall_info& info) {
  return ptrace(PTRACE_GET_SYSCALL_INFO, pid, sizeof info, &info) > 0;
}

// At a call's entry stop: makes the process issue `number` with `arguments` instead, and then the
// call it was making, from the same entry stop. The result, or a failure's description.
bool inject(pid_t pid, long number, const Arguments& arguments, long& answer) {
  Registers saved{};
  if (!getRegisters(pid, saved) || !setCall(pid, saved, number, arguments)) return false;
  int status = 0;
  if (ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr) != 0 || !waitStop(pid, status)) return false;
  __ptrace_syscall_info info{};
  if (WSTOPSIG(status) != (SIGTRAP | 0x80) || !syscallInfo(pid, info) ||
      info.op != PTRACE_SYSCALL_INFO_EXIT) {
    return false;
  }
  answer = info.exit.rval;
  if (!setRegisters(pid, rewound(saved))) return false;
  if (ptrace(PTRACE_SYSCALL, pid, nullptr, nullptr) != 0 || !waitStop(pid, status)) return false;
  return syscallInfo(pid, info) && info.op == PTRACE_SYSCALL_INFO_ENTRY;
}

std::string statusLine(const std::string& status, const std::string& field) {
  const std::size_t at = status.find("\n" + field + ":\t");
  if (at == std::string::npos) return "?";
  const std::size_t start = at + field.size() + 3;
  return status.substr(start, status.find('\n', start) - start);
}

// The descriptor of `pid`'s one socket, or -1.
int socketOf(pid_t pid) {
  const std::string folder = "/proc/" + std::to_string(pid) + "/fd/";
  for (int fd = 0; fd < 64; ++fd) {
    std::array<char, 64> target{};
    const ssize_t size =
        readlink((folder + std::to_string(fd)).c_str(), target.data(), target.size() - 1);
    if (size > 0 && std::string_view(target.data(), size).starts_with("socket:")) return fd;
  }
  return -1;
}

// The calls one process may make on a descriptor of its own, tried with another descriptor or
// other flags: the parser's answer, the helper's socket.
std::vector<Escape> ownEscapes(pid_t pid, bool parser) {
  if (parser) return {{"writev other than its answer", SYS_writev, {kNotOpen, 0, 0}}};
  const int found = socketOf(pid);
  if (found < 0) fail("helper: no socket found to try its flags on");
  const auto socket = static_cast<std::uint64_t>(found);
  return {{"recvmsg on its socket without MSG_CMSG_CLOEXEC",
           SYS_recvmsg,
           {socket, 0, 0x40 /* MSG_DONTWAIT */}}};
}

// Every escape, then, with `sweep`, every call number not on the process's list: each must be
// refused.
void attack(pid_t pid, const std::string& name, const std::set<long>& allowed, bool sweep,
            const std::vector<Escape>& own = {}) {
  std::vector<Escape> all = escapes();
  all.insert(all.end(), own.begin(), own.end());
  for (const Escape& escape : all) {
    long answer = 0;
    if (!inject(pid, escape.number, escape.arguments, answer)) {
      fail(name + ": could not inject " + escape.what);
      return;
    }
    if (answer != kRefused) fail(name + ": " + escape.what + " returned " + std::to_string(answer));
  }
  int refused = 0;
  for (long number = 0; sweep && number <= kHighestCall; ++number) {
    if (allowed.contains(number) || kPassedThrough.contains(number)) continue;
    long answer = 0;
    if (!inject(pid, number, Arguments{}, answer)) {
      fail(name + ": could not inject call " + std::to_string(number));
      return;
    }
    if (answer == kRefused) {
      ++refused;
    } else {
      fail(name + ": call " + std::to_string(number) + " returned " + std::to_string(answer));
    }
  }
#if defined(__x86_64__)
  // The x32 ABI's numbers mean other calls, and are refused whole.
  for (const long number : {SYS_read, SYS_write, SYS_sethostname}) {
    long answer = 0;
    if (!inject(pid, number | 0x40000000, Arguments{}, answer) || answer != kRefused) {
      fail(name + ": x32 call " + std::to_string(number) + " not refused");
    }
  }
#endif
  std::printf("%s: %zu escapes and %d other calls refused\n", name.c_str(), all.size(), refused);
}

// What the probe knows of each process of the tool.
enum class Role : std::uint8_t { privileged, helper, parser };

struct Traced {
  Role role = Role::privileged;
  bool confined = false;  // its own filter is in place
  bool attacked = false;
  int sends = 0;  // jobs sent to the helper
};

struct Options {
  int landlockAbi = -1;                      // the ABI shown to the tool; -1 for the kernel's own
  std::vector<std::string> secrets;          // in no memory but the privileged process's
  std::vector<std::string> settingsSecrets;  // in the settings file's parser's alone
  std::vector<char*> command;
};

std::string readProc(pid_t pid, const char* name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/" + name);
  std::stringstream text;
  text << in.rdbuf();
  return text.str();
}

// The helper is the tool's child; the parsers are the helper's.
Role roleOf(pid_t pid, pid_t tool) {
  std::string status = "\n";
  status += readProc(pid, "status");
  const std::size_t at = status.find("\nPPid:\t");
  const long parent = at == std::string::npos ? -1 : std::atol(status.c_str() + at + 7);
  return parent == tool ? Role::helper : Role::parser;
}

// Every readable mapping of a stopped process, as one taken over could send it.
std::string readableMemory(pid_t pid) {
  std::istringstream maps(readProc(pid, "maps"));
  const int memory = open(("/proc/" + std::to_string(pid) + "/mem").c_str(), O_RDONLY | O_CLOEXEC);
  std::string bytes;
  for (std::string line; std::getline(maps, line);) {
    unsigned long start = 0;
    unsigned long end = 0;
    char read = '-';
    if (std::sscanf(line.c_str(), "%lx-%lx %c", &start, &end, &read) != 3 || read != 'r') continue;
    std::vector<char> region(end - start);
    const ssize_t got = pread(memory, region.data(), region.size(), static_cast<off_t>(start));
    if (got > 0) bytes.append(region.data(), static_cast<std::size_t>(got));
  }
  if (memory >= 0) close(memory);
  return bytes;
}

// Looks through the process's memory for what it must not hold.
void searchMemory(pid_t pid, const std::string& name, const Options& options, bool settingsParser) {
  const std::string bytes = readableMemory(pid);
  if (bytes.empty()) fail(name + ": its memory could not be read");
  for (const std::string& secret : options.secrets) {
    if (bytes.find(secret) != std::string::npos) fail(name + " holds " + secret);
  }
  for (const std::string& secret : options.settingsSecrets) {
    const bool found = bytes.find(secret) != std::string::npos;
    if (found && !settingsParser) fail(name + " holds " + secret);
    if (!found && settingsParser) fail(name + " lacks its own file's " + secret);
  }
  std::printf("%s: %zu bytes of memory searched\n", name.c_str(), bytes.size());
}

// The answer the kernel would give a Landlock ABI query on a kernel with `abi`.
void answerLandlock(pid_t pid, int abi, const __ptrace_syscall_info& entry) {
  const bool query = entry.entry.args[0] == 0 && entry.entry.args[2] == 1;
  if (abi > 0 && !query) return;  // a real ruleset, for an ABI the kernel has
  Registers regs{};
  if (!getRegisters(pid, regs)) return;
#if defined(__x86_64__)
  regs.rax = static_cast<std::uint64_t>(abi > 0 ? abi : -ENOSYS);
#else
  regs.regs[0] = static_cast<std::uint64_t>(abi > 0 ? abi : -ENOSYS);
#endif
  setRegisters(pid, regs);
}

// `name`'s sets, read while it is stopped: every capability set empty, no new privileges, and
// `filters` filters (the helper's, and a parser's own stacked on it).
void reportHolding(pid_t pid, const std::string& name, const char* filters) {
  std::string status = "\n";
  status += readProc(pid, "status");
  std::string line = name;
  for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb", "NoNewPrivs", "Seccomp",
                          "Seccomp_filters"}) {
    const std::string value = statusLine(status, set);
    line += std::string(" ") + set + "=" + value;
    const std::string field = set;
    const char* wanted = field == "NoNewPrivs"        ? "1"
                         : field == "Seccomp"         ? "2"
                         : field == "Seccomp_filters" ? filters
                                                      : "0000000000000000";
    if (value != wanted) fail(name + " " + field + "=" + value);
  }
  std::istringstream limits(readProc(pid, "limits"));
  for (std::string row; std::getline(limits, row);) {
    const bool unlimited = row.find("unlimited") != std::string::npos;
    if (row.starts_with("Max core file size") && unlimited) fail(name + " may dump a core");
    if (std::string(filters) == "2" && row.starts_with("Max cpu time") && unlimited) {
      fail(name + " may take the processor for ever");
    }
  }
  std::printf("%s\n", line.c_str());
}

int trace(pid_t tool, const Options& options) {
  std::map<pid_t, Traced> traced{{tool, Traced{}}};
  std::map<pid_t, __ptrace_syscall_info> entryOf;  // the call each process is in, if any
  int parsers = 0;
  int helpers = 0;
  int toolStatus = -1;
  int privilegedAttacks = 0;
  int landlockApplied = 0;
  while (!traced.empty()) {
    int status = 0;
    const pid_t pid = waitpid(-1, &status, __WALL);
    if (pid < 0) break;
    if (WIFEXITED(status) || WIFSIGNALED(status)) {
      if (pid == tool) toolStatus = status;
      traced.erase(pid);
      continue;
    }
    if (!traced.contains(pid)) traced[pid] = Traced{roleOf(pid, tool)};
    Traced& process = traced[pid];
    int deliver = 0;
    const int signal = WSTOPSIG(status);
    if (signal == (SIGTRAP | 0x80)) {
      __ptrace_syscall_info info{};
      syscallInfo(pid, info);
      if (info.op == PTRACE_SYSCALL_INFO_ENTRY) {
        const long number = static_cast<long>(info.entry.nr);
        entryOf[pid] = info;
        if (process.confined && !process.attacked && process.role == Role::parser) {
          process.attacked = true;
          const std::string name = "parser " + std::to_string(++parsers);
          reportHolding(pid, name, "2");
          // The first parser reads the settings file, the others the system details file.
          searchMemory(pid, name, options, parsers == 1);
          // Every parser is confined by the same code into the same filter: the first is swept
          // through every call number, the others meet the escapes.
          attack(pid, name, kParserAllowed, parsers == 1, ownEscapes(pid, true));
        } else if (process.confined && !process.attacked && process.role == Role::helper) {
          process.attacked = true;
          ++helpers;
          reportHolding(pid, "helper", "1");
          searchMemory(pid, "helper", options, false);
          attack(pid, "helper", kHelperAllowed, true, ownEscapes(pid, false));
        } else if (process.role == Role::privileged && number == SYS_sendmsg &&
                   ++process.sends == 2) {
          // The system details file's job: the privileged process has confined itself whole.
          ++privilegedAttacks;
          // Where the secrets are, the search finds them: root's environment is here.
          const std::string bytes = readableMemory(pid);
          for (const std::string& secret : options.secrets) {
            if (bytes.find(secret) == std::string::npos)
              fail("privileged: no " + secret + " found");
          }
          attack(pid, "privileged", kPrivilegedAllowed, true);
        }
      } else if (info.op == PTRACE_SYSCALL_INFO_EXIT && entryOf.contains(pid)) {
        const __ptrace_syscall_info entry = entryOf[pid];
        const auto number = static_cast<long>(entry.entry.nr);
        if (number == SYS_seccomp && info.exit.rval == 0) process.confined = true;
        if (number == SYS_landlock_restrict_self && info.exit.rval == 0) ++landlockApplied;
        if (number == SYS_landlock_create_ruleset && options.landlockAbi >= 0) {
          answerLandlock(pid, options.landlockAbi, entry);
        }
        entryOf.erase(pid);
      }
    } else if (signal == SIGTRAP || signal == SIGSTOP) {
      // a fork's event, or a new process's first stop
    } else {
      deliver = signal;
    }
    ptrace(PTRACE_SYSCALL, pid, nullptr, deliver);
  }
  if (parsers == 0) fail("no parser was ever confined");
  if (helpers != 1) fail(std::to_string(helpers) + " helpers confined");
  // Without Landlock nothing is restricted by it; with any ABI, every process is.
  if ((options.landlockAbi == 0) != (landlockApplied == 0)) {
    fail("Landlock applied " + std::to_string(landlockApplied) + " times");
  }
  if (privilegedAttacks == 0) fail("the privileged process never sent its second job");
  if (!WIFEXITED(toolStatus) || WEXITSTATUS(toolStatus) != 0) {
    fail("the tool ended with status " + std::to_string(toolStatus));
  }
  return failures == 0 ? 0 : 1;
}

}  // namespace

int main(int argc, char* argv[]) {
  Options options;
  int first = 1;
  for (; first + 1 < argc && std::strncmp(argv[first], "--", 2) == 0; first += 2) {
    const std::string option = argv[first];
    if (option == "--landlock-abi") {
      options.landlockAbi = std::atoi(argv[first + 1]);
    } else if (option == "--secret") {
      options.secrets.emplace_back(argv[first + 1]);
    } else if (option == "--settings-secret") {
      options.settingsSecrets.emplace_back(argv[first + 1]);
    } else {
      break;
    }
  }
  if (first >= argc) {
    std::fprintf(stderr,
                 "usage: syscall_probe [--landlock-abi N] [--secret TEXT]... "
                 "[--settings-secret TEXT]... BINARY ARG...\n");
    return 2;
  }
  options.command.assign(argv + first, argv + argc);
  options.command.push_back(nullptr);
  const pid_t tool = fork();
  if (tool < 0) return 2;
  if (tool == 0) {
    setsid();  // no controlling terminal for a call the sweep might let through to hang up
    // Standard input a file of the probe's own, so that an escape let through by a faulty list
    // (fchmod, fchown of standard input) changes nothing but that file.
    const int input = memfd_create("probe-input", MFD_CLOEXEC);
    if (input < 0 || dup2(input, 0) != 0) _exit(126);
    ptrace(PTRACE_TRACEME, 0, nullptr, nullptr);
    raise(SIGSTOP);
    execv(options.command[0], options.command.data());
    _exit(127);
  }
  int status = 0;
  if (waitpid(tool, &status, 0) != tool || !WIFSTOPPED(status)) return 2;
  ptrace(PTRACE_SETOPTIONS, tool, nullptr,
         PTRACE_O_TRACESYSGOOD | PTRACE_O_TRACEFORK | PTRACE_O_TRACEVFORK | PTRACE_O_TRACECLONE |
             PTRACE_O_EXITKILL | PTRACE_O_TRACEEXEC);
  ptrace(PTRACE_SYSCALL, tool, nullptr, 0);
  const int verdict = trace(tool, options);
  std::printf("probe: %d failures\n", failures);
  return verdict;
}
