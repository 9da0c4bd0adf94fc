#include "confinement.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/futex.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/fsuid.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <new>
#include <optional>
#include <stdexcept>
#include <string>

#include "atomic_file.hpp"

namespace {

// --- Capabilities -------------------------------------------------------------------------------

// What a rewrite uses: giving the new file the original's owner (CHOWN), its mode with set-id
// bits (FSETID) and its ACL once root no longer owns it (FOWNER), reading and writing whatever
// the modes say (DAC_OVERRIDE), and, before Linux 6.10, naming an unnamed file (DAC_READ_SEARCH).
constexpr std::uint64_t kRewriteCapabilities = (1ull << CAP_CHOWN) | (1ull << CAP_DAC_OVERRIDE) |
                                               (1ull << CAP_DAC_READ_SEARCH) |
                                               (1ull << CAP_FOWNER) | (1ull << CAP_FSETID);

// Every capability out of the bounding set (which takes CAP_SETPCAP). A capability past the last
// one this kernel knows (EINVAL) ends the dropping; every kernel knows the first, so EINVAL for it
// is a refusal. One already out of the set drops again without fault, so none is read first.
// False when the kernel refused any of it.
bool emptyBoundingSet() {
  for (unsigned long capability = 0; capability < 64; ++capability) {
    if (prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) == 0) continue;
    return errno == EINVAL && capability > 0;
  }
  return true;
}

// The capability that setting an extended attribute of this name takes, beyond the rewrite's:
// trusted.* and most security.* need CAP_SYS_ADMIN, a file capability CAP_SETFCAP. user.* and
// system.* (ACLs) need only what the rewrite keeps; a security module's own label is its own
// business, and keeping CAP_SYS_ADMIN for it is the safe side.
std::uint64_t capabilityForAttribute(const std::string& name) {
  if (name == "security.capability") return 1ull << CAP_SETFCAP;
  if (name.starts_with("trusted.") || name.starts_with("security.")) return 1ull << CAP_SYS_ADMIN;
  return 0;
}

// The capabilities to keep for rewriting `file`, decided from the extended attributes it has now.
// The file is opened only to list them, never read. Where they cannot be listed, the rewrite's
// alone: copying them would need the same list and fail, and the file's owner can make the list
// fail on purpose (too many long names), so a failure must never buy more privilege. The file's
// status, once it is seen to be a regular file, goes to `status`.
std::uint64_t capabilitiesFor(const FileAt& file, std::optional<struct stat>& status) {
  // Looked at before it is opened, as when it is read: opening a device can do something.
  struct stat before {};
  if (fstatat(file.folder.get(), file.name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(before.st_mode)) {
    return kRewriteCapabilities;
  }
  const int fd = openat(file.folder.get(), file.name.c_str(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return kRewriteCapabilities;
  const Descriptor open(fd);
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return kRewriteCapabilities;
  status = st;
  auto names = listAttributeNames(fd);
  if (!names) return kRewriteCapabilities;
  std::uint64_t keep = kRewriteCapabilities;
  for (const std::string& name : *names) keep |= capabilityForAttribute(name);
  return keep;
}

// The same, keeping the rewrite's alone when memory runs out on the way: confining must never end
// the run, and a file whose attributes needed more then fails to be written, with its line.
std::uint64_t capabilitiesToKeep(const FileAt& file, std::optional<struct stat>& status) {
  try {
    return capabilitiesFor(file, status);
  } catch (const std::bad_alloc&) {
    return kRewriteCapabilities;
  } catch (const std::length_error&) {
    return kRewriteCapabilities;
  }
}

// The capabilities the process holds now. A container, or a service manager with a narrowed
// capability set, may have left it fewer than a root shell has; none when the kernel will not
// say.
std::uint64_t permittedCapabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, 2> data{};
  if (syscall(SYS_capget, &header, data.data()) != 0) return 0;
  return static_cast<std::uint64_t>(data[0].permitted) |
         (static_cast<std::uint64_t>(data[1].permitted) << 32);
}

// Clears the ambient set and leaves only `keep` effective and permitted, none inheritable. Only
// what the process holds can be kept: asking capset for more fails whole. The bounding set is
// emptied at the start or not at all: dropping from it takes CAP_SETPCAP, which a process that
// could not empty it then cannot use now either. False when the kernel refused any of it, or the
// bounding set is not empty (`boundingSetEmpty`).
bool dropCapabilities(std::uint64_t keep, bool boundingSetEmpty) {
  keep &= permittedCapabilities();
  bool complete = boundingSetEmpty;
  if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
    complete = false;
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, 2> data{};
  data[0].effective = data[0].permitted = static_cast<std::uint32_t>(keep);
  data[1].effective = data[1].permitted = static_cast<std::uint32_t>(keep >> 32);
  if (syscall(SYS_capset, &header, data.data()) != 0) complete = false;
  return complete;
}

// --- Landlock -----------------------------------------------------------------------------------

// The file-system rights, as the kernel numbers them; the C library's headers may predate some.
constexpr std::uint64_t kWriteFile = 1ull << 1;
constexpr std::uint64_t kReadFile = 1ull << 2;
constexpr std::uint64_t kRemoveFile = 1ull << 5;
constexpr std::uint64_t kMakeReg = 1ull << 8;
constexpr std::uint64_t kAbi1Rights = (1ull << 13) - 1;  // execute through make_sym
constexpr std::uint64_t kRefer = 1ull << 13;             // ABI 2
constexpr std::uint64_t kTruncate = 1ull << 14;          // ABI 3
constexpr std::uint64_t kIoctlDev = 1ull << 15;          // ABI 5
// TCP binding and connecting, from ABI 4.
constexpr std::uint64_t kNetRights = (1ull << 0) | (1ull << 1);
// From ABI 6: no connecting to abstract unix sockets, and no signals, outside the process.
constexpr std::uint64_t kScopes = (1ull << 0) | (1ull << 1);

// What the rewrite does beneath the folder: read the file, write the new one, make it, and
// rename it over the old one or link it into place. All within one folder, so no REFER.
constexpr std::uint64_t kRewriteRights = kReadFile | kWriteFile | kMakeReg | kRemoveFile;

// The ruleset as the newest kernels know it; an older kernel takes a prefix of it, and the rest
// stays zero.
struct RulesetAttr {
  std::uint64_t handledAccessFs = 0;
  std::uint64_t handledAccessNet = 0;
  std::uint64_t scoped = 0;
};

// The rights an ABI can enforce, dropped one ABI at a time the way the kernel's sample sandboxer
// does.
RulesetAttr handledBy(int abi) {
  RulesetAttr attr{kAbi1Rights | kRefer | kTruncate | kIoctlDev, kNetRights, kScopes};
  switch (abi) {
    case 1:
      attr.handledAccessFs &= ~kRefer;
      [[fallthrough]];
    case 2:
      attr.handledAccessFs &= ~kTruncate;
      [[fallthrough]];
    case 3:
      attr.handledAccessNet = 0;
      [[fallthrough]];
    case 4:
      attr.handledAccessFs &= ~kIoctlDev;
      [[fallthrough]];
    case 5:
      attr.scoped = 0;
      break;
    default:
      break;
  }
  return attr;
}

// Enforces `abi`'s rights with only the rewrite's allowed beneath `folder`; false when the
// kernel refused.
bool restrictTo(int folder, int abi) {
  const RulesetAttr attr = handledBy(abi);
  const long ruleset = syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0);
  if (ruleset < 0) return false;
  const Descriptor open(static_cast<int>(ruleset));
  landlock_path_beneath_attr beneath{};
  beneath.allowed_access = kRewriteRights & attr.handledAccessFs;
  beneath.parent_fd = folder;
  if (syscall(SYS_landlock_add_rule, open.get(), LANDLOCK_RULE_PATH_BENEATH, &beneath, 0) != 0) {
    return false;
  }
  return syscall(SYS_landlock_restrict_self, open.get(), 0) == 0;
}

// The newest ABI whose rights this asks for; a newer kernel enforces the same.
constexpr long kNewestAbi = 6;

// The best ABI the kernel reports, stepping down where it refuses a ruleset for one it reports
// (some vendor kernels do); 0 where there is no Landlock. The sanitized build leaves it out.
[[maybe_unused]] int confineFiles(int folder) {
  const long reported =
      syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  for (int abi = reported > 0 ? static_cast<int>(std::min(reported, kNewestAbi)) : 0; abi > 0;
       --abi) {
    if (restrictTo(folder, abi)) return abi;
  }
  return 0;
}

// --- seccomp ------------------------------------------------------------------------------------

#if defined(__x86_64__)
constexpr std::uint32_t kArchitecture = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
constexpr std::uint32_t kArchitecture = AUDIT_ARCH_AARCH64;
#endif

constexpr std::uint32_t kRefuse = SECCOMP_RET_ERRNO | (kRefusedCall & SECCOMP_RET_DATA);
static_assert(kRefusedCall == ENOSYS);

// A sanitized build's runtime makes calls of its own (LeakSanitizer stops the world with clone
// and ptrace, and reads /proc at exit), so there a call outside the lists, or with arguments
// they do not pin, is allowed: that build tests the tool's code, while the lists are tested on
// the release build.
#ifdef QUILLFEN_INSTRUMENTED
constexpr std::uint32_t kOutsideTheList = SECCOMP_RET_ALLOW;
#else
constexpr std::uint32_t kOutsideTheList = kRefuse;
#endif

// What a call's argument must be for the call to be allowed. Only the argument's low word is
// looked at: every argument pinned here is an int or unsigned int, of which the kernel takes
// that word alone, on both architectures (little-endian both).
enum class Test : std::uint8_t {
  oneOf,        // equal to one of `values`
  atLeast,      // at least values[0], unsigned
  withoutBits,  // none of the bits of values[0] set
  withBit,      // the bit values[0] set
  maskedIs,     // with the mask values[0] applied, equal to values[1]
  maskedIsNot,  // with the mask values[0] applied, not equal to values[1]
  thisProcess,  // equal to the value patched in when the filter is installed
};

struct ArgumentTest {
  Test test = Test::oneOf;
  std::uint8_t argument = 0;
  std::array<std::uint32_t, 3> values{};
  std::uint8_t count = 0;
};

struct AllowedCall {
  long number = 0;
  std::array<ArgumentTest, 2> tests{};
  std::uint8_t testCount = 0;
};

constexpr AllowedCall always(long number) {
  return AllowedCall{number, {}, 0};
}

constexpr AllowedCall when(long number, ArgumentTest test) {
  return AllowedCall{number, {test, ArgumentTest{}}, 1};
}

constexpr AllowedCall when(long number, ArgumentTest first, ArgumentTest second) {
  return AllowedCall{number, {first, second}, 2};
}

constexpr ArgumentTest oneOf(std::uint8_t argument, std::uint32_t a) {
  return {Test::oneOf, argument, {a, 0, 0}, 1};
}
constexpr ArgumentTest oneOf(std::uint8_t argument, std::uint32_t a, std::uint32_t b) {
  return {Test::oneOf, argument, {a, b, 0}, 2};
}
constexpr ArgumentTest oneOf(std::uint8_t argument, std::uint32_t a, std::uint32_t b,
                             std::uint32_t c) {
  return {Test::oneOf, argument, {a, b, c}, 3};
}
constexpr ArgumentTest atLeast(std::uint8_t argument, std::uint32_t value) {
  return {Test::atLeast, argument, {value, 0, 0}, 1};
}
constexpr ArgumentTest withoutBits(std::uint8_t argument, std::uint32_t bits) {
  return {Test::withoutBits, argument, {bits, 0, 0}, 1};
}
constexpr ArgumentTest withBit(std::uint8_t argument, std::uint32_t bit) {
  return {Test::withBit, argument, {bit, 0, 0}, 1};
}
constexpr ArgumentTest maskedIs(std::uint8_t argument, std::uint32_t mask, std::uint32_t value) {
  return {Test::maskedIs, argument, {mask, value, 0}, 2};
}
constexpr ArgumentTest maskedIsNot(std::uint8_t argument, std::uint32_t mask, std::uint32_t value) {
  return {Test::maskedIsNot, argument, {mask, value, 0}, 2};
}
constexpr ArgumentTest thisProcess(std::uint8_t argument) {
  return {Test::thisProcess, argument, {}, 0};
}

// Memory of the process's own: private anonymous mappings only, never executable, locked or of
// huge pages, so that no file can be mapped, no new code made, and no pool of the system's taken.
constexpr std::uint32_t kMapKinds = MAP_TYPE | MAP_ANONYMOUS | MAP_LOCKED | MAP_HUGETLB;
constexpr AllowedCall kMapAnonymous =
    when(SYS_mmap, withoutBits(2, PROT_EXEC), maskedIs(3, kMapKinds, MAP_PRIVATE | MAP_ANONYMOUS));
// The advice the allocator and the huge-page hint give; not MADV_HWPOISON and its kin.
constexpr AllowedCall kAdvise =
    when(SYS_madvise, oneOf(2, MADV_DONTNEED, MADV_FREE, MADV_HUGEPAGE));

// Waking only, as the C library's unlocking may. A process of one thread never waits on a futex,
// for nothing else could wake it; and a wait takes no processor time, so a helper or parser
// taken over could otherwise keep the tool waiting for ever, out of reach of its time limit.
constexpr AllowedCall kFutexWakeOnly = when(
    SYS_futex, maskedIs(1, ~std::uint32_t{FUTEX_PRIVATE_FLAG | FUTEX_CLOCK_REALTIME}, FUTEX_WAKE));

// Standard input, output and error are the caller's terminal or files: the privileged process
// changes the owner, mode and attributes of the new file alone, always a later descriptor.
constexpr std::uint32_t kFirstOwnDescriptor = 3;

// The flags the C library's fork() passes to clone: a process like the parent, no thread, no
// namespace.
constexpr std::uint32_t kForkFlags = CLONE_CHILD_SETTID | CLONE_CHILD_CLEARTID | SIGCHLD;

// Every call the privileged process makes from the moment it confines itself until it ends, in
// the order of how often they come, since the filter tries them in turn.
constexpr AllowedCall kPrivilegedCalls[] = {
    always(SYS_read),
    always(SYS_write),
    // Landlock asks no right of an open that is neither for reading nor for writing (access mode
    // 3), yet root gets a descriptor of it, and could change the file's owner and mode through it.
    // A file it makes never starts out set-user-id or set-group-id.
    when(SYS_openat, maskedIsNot(2, O_ACCMODE, O_ACCMODE), withoutBits(3, S_ISUID | S_ISGID)),
    always(SYS_close),
    always(SYS_newfstatat),
#ifdef SYS_fstat
    always(SYS_fstat),
#endif
    always(SYS_readlinkat),
    always(SYS_fstatfs),
    always(SYS_writev),
    always(SYS_readv),
    always(SYS_pread64),
    kMapAnonymous,
    always(SYS_munmap),
    always(SYS_mremap),
    always(SYS_brk),
    kAdvise,
    when(SYS_mprotect, withoutBits(2, PROT_EXEC)),
    // the rewrite
    when(SYS_ioctl, atLeast(0, kFirstOwnDescriptor), oneOf(1, FS_IOC_GETFLAGS)),
    always(SYS_getrandom),
    always(SYS_umask),
    when(SYS_fchown, atLeast(0, kFirstOwnDescriptor)),
    when(SYS_fchmod, atLeast(0, kFirstOwnDescriptor)),
    // files made as the file's owner and group; pinned to those once the folder is confined
    always(SYS_setfsuid),
    always(SYS_setfsgid),
    always(SYS_flistxattr),
    always(SYS_fgetxattr),
    when(SYS_fsetxattr, atLeast(0, kFirstOwnDescriptor)),
    when(SYS_fremovexattr, atLeast(0, kFirstOwnDescriptor)),
    always(SYS_fsync),
    when(SYS_linkat, oneOf(4, AT_EMPTY_PATH)),
#ifdef SYS_renameat
    always(SYS_renameat),
#endif
    when(SYS_renameat2, oneOf(4, 0)),
    always(SYS_unlinkat),
    // a parser's job handed to the helper, and the helper waited for at the end
    when(SYS_pipe2, oneOf(1, O_CLOEXEC)),
    when(SYS_sendmsg, oneOf(2, MSG_NOSIGNAL)),
    always(SYS_wait4),
    // its own confinement
    when(SYS_prctl, oneOf(0, PR_SET_NO_NEW_PRIVS, PR_CAP_AMBIENT)),
    always(SYS_capget),
    always(SYS_capset),
    always(SYS_landlock_create_ruleset),
    always(SYS_landlock_add_rule),
    always(SYS_landlock_restrict_self),
    when(SYS_seccomp, oneOf(0, SECCOMP_SET_MODE_FILTER)),
    // signals, held and raised at itself alone (abort and raise use tgkill)
    always(SYS_rt_sigprocmask),
    always(SYS_rt_sigreturn),
    // the C library's locks and once-only initialisers (a dynamically linked build's unwinder
    // among them, when memory runs out): waits and wakes on the process's own memory
    always(SYS_futex),
    always(SYS_getpid),
    always(SYS_gettid),
    when(SYS_tgkill, thisProcess(0)),
    when(SYS_tkill, thisProcess(0)),
    when(SYS_kill, thisProcess(0)),
    always(SYS_clock_gettime),
    always(SYS_exit_group),
    always(SYS_exit),
};

// Every call the parser makes once confined: its own memory, its answer (writev, as all the pipe's
// traffic goes), its end. The pipe's descriptor is patched in.
constexpr AllowedCall kParserCalls[] = {
    when(SYS_writev, thisProcess(0)),
    kMapAnonymous,
    always(SYS_munmap),
    always(SYS_mremap),
    always(SYS_brk),
    kAdvise,
    kFutexWakeOnly,
    always(SYS_exit_group),
    always(SYS_exit),
};

// Every call the helper makes once confined, and what a parser forked from it makes before its
// own list takes over: receiving a job on its socket (patched in), forking and waiting for the
// parser, reporting its ending; and, in the parser, reading its bytes, closing every other
// descriptor, limiting its processor time and installing its own filter.
constexpr AllowedCall kHelperCalls[] = {
    always(SYS_readv),
    always(SYS_writev),
    when(SYS_recvmsg, thisProcess(0), oneOf(2, MSG_CMSG_CLOEXEC)),
    always(SYS_close),
    kMapAnonymous,
    always(SYS_munmap),
    always(SYS_mremap),
    always(SYS_brk),
    kAdvise,
    when(SYS_clone, oneOf(0, kForkFlags)),
    always(SYS_set_robust_list),
    always(SYS_wait4),
    when(SYS_prlimit64, oneOf(0, 0), oneOf(1, RLIMIT_CPU)),
    always(SYS_close_range),
    when(SYS_seccomp, oneOf(0, SECCOMP_SET_MODE_FILTER)),
    always(SYS_rt_sigprocmask),
    kFutexWakeOnly,
    always(SYS_exit_group),
    always(SYS_exit),
};

constexpr std::size_t testSize(const ArgumentTest& test) {
  switch (test.test) {
    case Test::oneOf:
      return 1u + test.count + 1u;
    case Test::maskedIs:
    case Test::maskedIsNot:
      return 3u;
    default:
      return 2u;
  }
}

constexpr std::size_t blockSize(const AllowedCall& call) {
  std::size_t size = 2;  // the number's comparison, and allowing it
  for (std::size_t i = 0; i < call.testCount; ++i) size += testSize(call.tests.at(i));
  return call.testCount == 0 ? size : size + 1;  // and refusing it
}

#if defined(__x86_64__)
constexpr std::size_t kPrologueSize = 6;
#else
constexpr std::size_t kPrologueSize = 4;
#endif

template <std::size_t N>
constexpr std::size_t programSize(const AllowedCall (&calls)[N]) {
  std::size_t size = kPrologueSize + 1;
  for (const AllowedCall& call : calls) size += blockSize(call);
  return size;
}

// A filter program, made at compile time; the slots that compare with this process's own value
// (its pid, or the parser's pipe) are filled in when it is installed.
template <std::size_t Size>
struct FilterProgram {
  std::array<sock_filter, Size> code{};
  std::array<std::size_t, 4> patched{};
  std::size_t patchCount = 0;
  std::size_t size = 0;

  constexpr void emit(std::uint16_t op, std::uint32_t k, std::size_t ifTrue = 0,
                      std::size_t ifFalse = 0) {
    code.at(size++) =
        sock_filter{op, static_cast<std::uint8_t>(ifTrue), static_cast<std::uint8_t>(ifFalse), k};
  }
  constexpr void load(std::size_t offset) {
    emit(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(offset));
  }
};

constexpr std::size_t argumentOffset(std::size_t n) {
  return offsetof(seccomp_data, args) + n * sizeof(std::uint64_t);
}

// Emits one argument's test; on failure it jumps to the block's refusal at `refusal`.
template <std::size_t Size>
constexpr void emitTest(FilterProgram<Size>& program, const ArgumentTest& test,
                        std::size_t refusal) {
  program.load(argumentOffset(test.argument));
  const auto toRefusal = [&] { return refusal - (program.size + 1); };
  switch (test.test) {
    case Test::oneOf:
      for (std::size_t i = 0; i < test.count; ++i) {
        // a match skips the other values and the jump to the refusal
        program.emit(BPF_JMP | BPF_JEQ | BPF_K, test.values.at(i), test.count - i, 0);
      }
      program.emit(BPF_JMP | BPF_JA | BPF_K, static_cast<std::uint32_t>(toRefusal()));
      break;
    case Test::atLeast:
      program.emit(BPF_JMP | BPF_JGE | BPF_K, test.values[0], 0, toRefusal());
      break;
    case Test::withoutBits:
      program.emit(BPF_JMP | BPF_JSET | BPF_K, test.values[0], toRefusal(), 0);
      break;
    case Test::withBit:
      program.emit(BPF_JMP | BPF_JSET | BPF_K, test.values[0], 0, toRefusal());
      break;
    case Test::maskedIs:
      program.emit(BPF_ALU | BPF_AND | BPF_K, test.values[0]);
      program.emit(BPF_JMP | BPF_JEQ | BPF_K, test.values[1], 0, toRefusal());
      break;
    case Test::maskedIsNot:
      program.emit(BPF_ALU | BPF_AND | BPF_K, test.values[0]);
      program.emit(BPF_JMP | BPF_JEQ | BPF_K, test.values[1], toRefusal(), 0);
      break;
    case Test::thisProcess:
      program.patched.at(program.patchCount++) = program.size;
      program.emit(BPF_JMP | BPF_JEQ | BPF_K, 0, 0, toRefusal());
      break;
  }
}

// The call's number is in the accumulator when a block starts, and still there when it is
// skipped: a block that loads an argument always ends in allowing or refusing.
template <std::size_t Size>
constexpr void emitBlock(FilterProgram<Size>& program, const AllowedCall& call) {
  const std::size_t size = blockSize(call);
  const std::size_t start = program.size;
  program.emit(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call.number), 0, size - 1);
  const std::size_t refusal = start + size - 1;
  for (std::size_t i = 0; i < call.testCount; ++i) emitTest(program, call.tests.at(i), refusal);
  program.emit(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
  if (call.testCount > 0) program.emit(BPF_RET | BPF_K, kOutsideTheList);
}

// Calls of another architecture (and, on x86-64, of the x32 ABI) are refused outright: their
// numbers mean other calls. Then each allowed call in turn; anything else is refused.
template <const auto& calls>
constexpr auto makeFilter() {
  FilterProgram<programSize(calls)> program;
  program.load(offsetof(seccomp_data, arch));
  program.emit(BPF_JMP | BPF_JEQ | BPF_K, kArchitecture, 1, 0);
  program.emit(BPF_RET | BPF_K, kRefuse);
  program.load(offsetof(seccomp_data, nr));
#if defined(__x86_64__)
  program.emit(BPF_JMP | BPF_JSET | BPF_K, __X32_SYSCALL_BIT, 0, 1);
  program.emit(BPF_RET | BPF_K, kRefuse);
#endif
  for (const AllowedCall& call : calls) emitBlock(program, call);
  program.emit(BPF_RET | BPF_K, kOutsideTheList);
  return program;
}

constexpr auto kPrivilegedFilter = makeFilter<kPrivilegedCalls>();
constexpr auto kParserFilter = makeFilter<kParserCalls>();
constexpr auto kHelperFilter = makeFilter<kHelperCalls>();
static_assert(kPrivilegedFilter.size == kPrivilegedFilter.code.size());
static_assert(kParserFilter.size == kParserFilter.code.size());
static_assert(kHelperFilter.size == kHelperFilter.code.size());

// Installs `filter` with `self` in its patched slots. Without SPEC_ALLOW the kernel would also
// turn on its speculative-store-bypass mitigation for the process, which slows every run down
// and guards against nothing this filter is for. Kernels before 4.17 know no such flag.
bool installProgram(sock_filter* code, std::size_t size) {
  const sock_fprog program{static_cast<unsigned short>(size), code};
  if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_SPEC_ALLOW, &program) ==
      0) {
    return true;
  }
  return errno == EINVAL && syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &program) == 0;
}

template <std::size_t Size>
bool installFilter(const FilterProgram<Size>& filter, std::uint32_t self) {
  std::array<sock_filter, Size> code = filter.code;
  for (std::size_t i = 0; i < filter.patchCount; ++i) code.at(filter.patched.at(i)).k = self;
  return installProgram(code.data(), code.size());
}

// --- The rewrite's effects pinned ---------------------------------------------------------------

// What the rewrite may make of a new file, from the file it replaces: fchown only to that file's
// owner and group, fchmod with no set-id bit that file lacks, and files made as that owner and
// group alone (setfsuid and setfsgid to nothing else), so that no file of root's is ever made.
// Stacked on the allow-list, which has let both calls through for descriptors past the standard
// streams; every other call is that list's business. Where the file could not be looked at, fchown
// may change nothing ((uid_t)-1) and fchmod set no set-id bit: the rewrite then fails, as the read
// soon will.
bool pinRewriteEffects(const struct stat* original) {
  static_assert(sizeof(uid_t) == sizeof(std::uint32_t) && sizeof(gid_t) == sizeof(std::uint32_t));
  constexpr std::uint32_t kUnchanged = ~std::uint32_t{0};
  const std::uint32_t owner = original != nullptr ? original->st_uid : kUnchanged;
  const std::uint32_t group = original != nullptr ? original->st_gid : kUnchanged;
  const std::uint32_t setId = S_ISUID | S_ISGID;
  const std::uint32_t forbidden = original != nullptr ? setId & ~original->st_mode : setId;
  const auto load = [](std::uint32_t offset) {
    return sock_filter{BPF_LD | BPF_W | BPF_ABS, 0, 0, offset};
  };
  const auto jump = [](std::uint16_t op, std::uint32_t k, std::uint8_t ifTrue,
                       std::uint8_t ifFalse) {
    return sock_filter{static_cast<std::uint16_t>(BPF_JMP | op | BPF_K), ifTrue, ifFalse, k};
  };
  const auto ret = [](std::uint32_t k) { return sock_filter{BPF_RET | BPF_K, 0, 0, k}; };
  constexpr auto arg = [](std::size_t n) { return static_cast<std::uint32_t>(argumentOffset(n)); };
  // Jumps count the instructions skipped: the last two are the allowing and the refusing.
  std::array<sock_filter, 20> code{{
      load(offsetof(seccomp_data, arch)),
      jump(BPF_JEQ, kArchitecture, 1, 0),
      ret(kRefuse),
      load(offsetof(seccomp_data, nr)),
      jump(BPF_JEQ, SYS_fchown, 0, 4),  // else to fchmod
      load(arg(1)),
      jump(BPF_JEQ, owner, 0, 12),  // else refuse
      load(arg(2)),
      jump(BPF_JEQ, group, 9, 10),      // allow, or refuse
      jump(BPF_JEQ, SYS_fchmod, 0, 2),  // else to setfsuid
      load(arg(1)),
      jump(BPF_JSET, forbidden, 7, 6),    // refuse, or allow
      jump(BPF_JEQ, SYS_setfsuid, 0, 2),  // else to setfsgid
      load(arg(0)),
      jump(BPF_JEQ, owner, 3, 4),         // allow, or refuse
      jump(BPF_JEQ, SYS_setfsgid, 0, 2),  // else allow
      load(arg(0)),
      jump(BPF_JEQ, group, 0, 1),  // allow, or refuse
      ret(SECCOMP_RET_ALLOW),
      ret(kRefuse),
  }};
  return installProgram(code.data(), code.size());
}

// True when every capability of `wanted` is effective.
bool effective(std::uint64_t wanted) {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, 2> data{};
  if (syscall(SYS_capget, &header, data.data()) != 0) return false;
  const std::uint64_t held =
      data[0].effective | (static_cast<std::uint64_t>(data[1].effective) << 32);
  return (held & wanted) == wanted;
}

// Files made from now on are the owner's and the group's, not root's: the file system ids take
// them, and the capabilities the change takes out of the effective set are made effective again
// when the set is narrowed. A set-id bit given to a file made here then makes it run as that
// owner or group, never as root. Where the ids cannot be changed (no CAP_SETUID, say), files are
// still made root's, and given their owner and group by fchown, as before.
void makeFilesAs(uid_t owner, gid_t group) {
  setfsgid(group);
  setfsuid(owner);
}

// --- The helper and the parser ------------------------------------------------------------------

// Makes a permitted CAP_SETPCAP effective, as a service manager may leave it permitted only, so
// that the bounding set can be emptied.
void raiseSetPcap() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, 2> data{};
  if (syscall(SYS_capget, &header, data.data()) != 0) return;
  if ((data[0].permitted & (1u << CAP_SETPCAP)) == 0) return;
  data[0].effective |= 1u << CAP_SETPCAP;
  syscall(SYS_capset, &header, data.data());
}

// Every capability out of every set, the bounding set first (dropping from it takes CAP_SETPCAP)
// unless it came empty from the parent. False when the kernel refused any of it.
bool dropEveryCapability(bool boundingSetCameEmpty) {
  bool complete = boundingSetCameEmpty;
  if (!complete) {
    raiseSetPcap();
    complete = emptyBoundingSet();
  }
  if (prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
    complete = false;
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  std::array<__user_cap_data_struct, 2> none{};
  if (syscall(SYS_capset, &header, none.data()) != 0) complete = false;
  return complete;
}

// No file-system right at all, no TCP, no signal or abstract socket beyond the process: a
// ruleset that handles everything its ABI knows and allows nothing.
[[maybe_unused]] int denyEveryFileRight() {
  const long reported =
      syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
  for (int abi = reported > 0 ? static_cast<int>(std::min(reported, kNewestAbi)) : 0; abi > 0;
       --abi) {
    const RulesetAttr attr = handledBy(abi);
    const long ruleset = syscall(SYS_landlock_create_ruleset, &attr, sizeof attr, 0);
    if (ruleset < 0) continue;
    const Descriptor open(static_cast<int>(ruleset));
    if (syscall(SYS_landlock_restrict_self, open.get(), 0) == 0) return abi;
  }
  return 0;
}

// Every descriptor but the answer's. The kernel's close_range (5.9) does it in two calls; on an
// older kernel they stay open, and the filter keeps the parser from using any of them. A
// sanitized build keeps standard error for its reports.
void closeAllBut(int answer) {
#ifdef QUILLFEN_INSTRUMENTED
  constexpr unsigned kFirst = 3;
#else
  constexpr unsigned kFirst = 0;
#endif
  const auto kept = static_cast<unsigned>(answer);
  if (kept > kFirst) syscall(SYS_close_range, kFirst, kept - 1, 0);
  syscall(SYS_close_range, kept + 1, ~0u, 0);
}

}  // namespace

bool dropBoundingSet() {
  return emptyBoundingSet();
}

Confinement confineCalls() {
  Confinement confinement;
  confinement.noNewPrivileges = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
  confinement.seccomp = installFilter(kPrivilegedFilter, static_cast<std::uint32_t>(getpid()));
  return confinement;
}

Confinement confineTo(const FileAt& file, bool boundingSetEmpty) {
  Confinement confinement;
  // Decided while every capability is still there: listing trusted.* attributes takes
  // CAP_SYS_ADMIN. The file's status, looked at on the way, decides what a new file may become.
  std::optional<struct stat> original;
  const std::uint64_t keep = capabilitiesToKeep(file, original);
  if (original) makeFilesAs(original->st_uid, original->st_gid);
  // Landlock takes no new privileges, or CAP_SYS_ADMIN, to apply.
  confinement.noNewPrivileges = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
  confinement.capabilities = dropCapabilities(keep, boundingSetEmpty);
  // Where the kept capabilities could not be made effective again (capset refused), files are made
  // as root after all: going back to file system id 0 makes the permitted ones effective.
  if (original && !effective(keep & permittedCapabilities())) makeFilesAs(0, 0);
    // A sanitized build leaves Landlock out: LeakSanitizer reads /proc at exit.
#ifndef QUILLFEN_INSTRUMENTED
  confinement.landlockAbi = confineFiles(file.folder.get());
#endif
  confinement.effectsPinned = pinRewriteEffects(original ? &*original : nullptr);
  return confinement;
}

Confinement confineHelper(int jobs, bool boundingSetEmpty) {
  Confinement confinement;
  closeAllBut(jobs);
  const rlimit noCore{0, 0};
  setrlimit(RLIMIT_CORE, &noCore);
  confinement.noNewPrivileges = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
  confinement.capabilities = dropEveryCapability(boundingSetEmpty);
  confinement.boundingSetEmpty = confinement.capabilities;
#ifndef QUILLFEN_INSTRUMENTED
  confinement.landlockAbi = denyEveryFileRight();
#endif
  confinement.seccomp = installFilter(kHelperFilter, static_cast<std::uint32_t>(jobs));
  return confinement;
}

Confinement confineParser(int answer, unsigned cpuSeconds) {
  Confinement confinement;
  closeAllBut(answer);
  // Past the soft limit SIGXCPU ends it, or, were that held, SIGKILL a second later.
  const rlimit cpu{cpuSeconds, cpuSeconds + 1};
  setrlimit(RLIMIT_CPU, &cpu);
  confinement.seccomp = installFilter(kParserFilter, static_cast<std::uint32_t>(answer));
  return confinement;
}
