#include "confinement.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/capability.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <new>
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

// The capability that setting an extended attribute of this name takes, beyond the rewrite's:
// trusted.* and most security.* need CAP_SYS_ADMIN, a file capability CAP_SETFCAP. user.* and
// system.* (ACLs) need only what the rewrite keeps; a security module's own label is its own
// business, and keeping CAP_SYS_ADMIN for it is the safe side.
std::uint64_t capabilityForAttribute(const std::string& name) {
  if (name == "security.capability") return 1ull << CAP_SETFCAP;
  if (name.starts_with("trusted.") || name.starts_with("security.")) return 1ull << CAP_SYS_ADMIN;
  return 0;
}

constexpr std::uint64_t kAnyAttribute = (1ull << CAP_SYS_ADMIN) | (1ull << CAP_SETFCAP);

// The capabilities to keep for rewriting `file`, decided from the extended attributes it has now.
// The file is opened only to list them, never read. Where they cannot be listed, every capability
// an attribute could need is kept.
std::uint64_t capabilitiesFor(const FileAt& file) {
  // Looked at before it is opened, as when it is read: opening a device can do something.
  struct stat before {};
  if (fstatat(file.folder.get(), file.name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0 ||
      !S_ISREG(before.st_mode)) {
    return kRewriteCapabilities | kAnyAttribute;
  }
  const int fd = openat(file.folder.get(), file.name.c_str(),
                        O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return kRewriteCapabilities | kAnyAttribute;
  const Descriptor open(fd);
  struct stat st {};
  if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return kRewriteCapabilities | kAnyAttribute;
  auto names = listAttributeNames(fd);
  if (!names) return kRewriteCapabilities | kAnyAttribute;
  std::uint64_t keep = kRewriteCapabilities;
  for (const std::string& name : *names) keep |= capabilityForAttribute(name);
  return keep;
}

// The same, keeping every capability an attribute could need when memory runs out on the way:
// confining must never end the run.
std::uint64_t capabilitiesToKeep(const FileAt& file) {
  try {
    return capabilitiesFor(file);
  } catch (const std::bad_alloc&) {
    return kRewriteCapabilities | kAnyAttribute;
  } catch (const std::length_error&) {
    return kRewriteCapabilities | kAnyAttribute;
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

// Drops every capability but `keep` from the bounding set (which takes CAP_SETPCAP, so it goes
// first), clears the ambient set, and leaves only `keep` effective and permitted, none
// inheritable. Only what the process holds can be kept: asking capset for more fails whole. A
// capability already out of the bounding set needs no dropping. False when the kernel refused
// any of it.
bool dropCapabilities(std::uint64_t keep) {
  keep &= permittedCapabilities();
  bool complete = true;
  for (unsigned long capability = 0; capability < 64; ++capability) {
    if ((keep & (1ull << capability)) != 0) continue;
    const int bounded = prctl(PR_CAPBSET_READ, capability, 0, 0, 0);
    if (bounded < 0) break;  // past the last capability this kernel knows
    if (bounded == 1 && prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) complete = false;
  }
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

// Calls newer than the C library's headers. Since Linux 5.1 a new call has the same number on
// every architecture.
constexpr long kFchmodat2 = 452;      // 6.6
constexpr long kSetxattrat = 463;     // 6.13
constexpr long kRemovexattrat = 466;  // 6.13

// The calls a compromised reader would use to get out; none is made by a run once confined.
constexpr long kRefused[] = {
    SYS_execve,
    SYS_execveat,
    // sockets
    SYS_socket,
    SYS_socketpair,
    SYS_connect,
    SYS_bind,
    SYS_listen,
    SYS_accept,
    SYS_accept4,
// another process's memory; LeakSanitizer stops the world with ptrace at exit, so a sanitized
// build leaves ptrace allowed
#ifndef QUILLFEN_INSTRUMENTED
    SYS_ptrace,
#endif
    SYS_process_vm_readv,
    SYS_process_vm_writev,
    // mounts, namespaces, the root
    SYS_mount,
    SYS_umount2,
    SYS_pivot_root,
    SYS_chroot,
    SYS_unshare,
    SYS_setns,
    SYS_open_tree,
    SYS_move_mount,
    SYS_fsopen,
    SYS_fsconfig,
    SYS_fsmount,
    SYS_fspick,
    SYS_mount_setattr,
    // kernel code
    SYS_init_module,
    SYS_finit_module,
    SYS_delete_module,
    SYS_kexec_load,
#ifdef SYS_kexec_file_load
    SYS_kexec_file_load,
#endif
    SYS_bpf,
    SYS_perf_event_open,
    // keyrings, file handles, asynchronous rings, faults handled in user space
    SYS_add_key,
    SYS_request_key,
    SYS_keyctl,
    SYS_open_by_handle_at,
    SYS_io_uring_setup,
    SYS_io_uring_enter,
    SYS_io_uring_register,
    SYS_userfaultfd,
    // new ids, and new threads or processes whose flags cannot be looked at
    SYS_setuid,
    SYS_setgid,
    SYS_setreuid,
    SYS_setregid,
    SYS_setresuid,
    SYS_setresgid,
    SYS_setfsuid,
    SYS_setfsgid,
    SYS_setgroups,
    SYS_clone3,
// Metadata by path: Landlock has no rights for it, and the rewrite changes owner, mode and
// attributes only through the new file's descriptor, and sets no times at all. arm64 has
// only the *at forms.
#ifdef SYS_chmod
    SYS_chmod,
    SYS_chown,
    SYS_lchown,
#endif
    SYS_fchmodat,
    kFchmodat2,
    SYS_fchownat,
    SYS_setxattr,
    SYS_lsetxattr,
    SYS_removexattr,
    SYS_lremovexattr,
    kSetxattrat,
    kRemovexattrat,
#ifdef SYS_utime
    SYS_utime,
    SYS_utimes,
    SYS_futimesat,
#endif
    SYS_utimensat,
    // a signal by descriptor, whose target the filter cannot see
    SYS_pidfd_send_signal,
};

// Signals go only to the process itself (raise and abort use tgkill): sending one elsewhere
// could stop or kill any other process of root's. The first argument is the target on all of
// these.
constexpr long kSignalCalls[] = {SYS_kill, SYS_tkill, SYS_tgkill, SYS_rt_sigqueueinfo,
                                 SYS_rt_tgsigqueueinfo};

// ioctl requests that push input into a terminal: the root shell that ran the tool would run it.
constexpr std::uint32_t kTerminalInput[] = {TIOCSTI, TIOCLINUX};

// clone() with a flag that makes a namespace is refused too; its other uses are left alone.
constexpr std::uint32_t kNamespaceFlags = CLONE_NEWNS | CLONE_NEWCGROUP | CLONE_NEWUTS |
                                          CLONE_NEWIPC | CLONE_NEWUSER | CLONE_NEWPID |
                                          CLONE_NEWNET;

constexpr std::uint32_t kRefuse = SECCOMP_RET_ERRNO | (EPERM & SECCOMP_RET_DATA);

#if defined(__x86_64__)
constexpr std::size_t kArchitectureChecks = 5;
#else
constexpr std::size_t kArchitectureChecks = 3;
#endif
constexpr std::size_t kFilterSize = kArchitectureChecks + 1 + 2 * std::size(kRefused) +
                                    (4 + std::size(kTerminalInput)) +
                                    (4 + std::size(kSignalCalls)) + 4 + 1;

// A filter being written into a fixed array, so that confining never needs memory. Jumps count
// the instructions they skip.
struct FilterProgram {
  std::array<sock_filter, kFilterSize> code{};
  std::size_t size = 0;

  void statement(std::uint16_t op, std::uint32_t k) { code.at(size++) = sock_filter{op, 0, 0, k}; }
  void jumpIfEqual(std::uint32_t k, std::size_t ifTrue, std::size_t ifFalse) {
    code.at(size++) = sock_filter{BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint8_t>(ifTrue),
                                  static_cast<std::uint8_t>(ifFalse), k};
  }
  void load(std::size_t offset) {
    statement(BPF_LD | BPF_W | BPF_ABS, static_cast<std::uint32_t>(offset));
  }
  void allow() { statement(BPF_RET | BPF_K, SECCOMP_RET_ALLOW); }
  void refuse() { statement(BPF_RET | BPF_K, kRefuse); }
};

// The low word of argument `n`, which is the whole of an int or unsigned int argument: the
// kernel takes only that word of it, on both architectures (little-endian both).
constexpr std::size_t argument(std::size_t n) {
  return offsetof(seccomp_data, args) + n * sizeof(std::uint64_t);
}

// Calls of another architecture (and, on x86-64, of the x32 ABI) are refused outright: their
// numbers mean other calls. Leaves the call's number loaded.
void refuseOtherArchitectures(FilterProgram& program) {
  program.load(offsetof(seccomp_data, arch));
  program.jumpIfEqual(kArchitecture, 1, 0);
  program.refuse();
  program.load(offsetof(seccomp_data, nr));
#if defined(__x86_64__)
  program.code.at(program.size++) = sock_filter{BPF_JMP | BPF_JGE | BPF_K, 0, 1, __X32_SYSCALL_BIT};
  program.refuse();
#endif
}

// ioctl is allowed but for the requests that push terminal input. Ends the check of an ioctl.
void refuseTerminalInput(FilterProgram& program) {
  const std::size_t requests = std::size(kTerminalInput);
  program.jumpIfEqual(SYS_ioctl, 0, requests + 3);
  program.load(argument(1));
  for (std::size_t i = 0; i < requests; ++i)
    program.jumpIfEqual(kTerminalInput[i], requests - i, 0);
  program.allow();
  program.refuse();
}

// A signal is allowed to the process `self` alone. Ends the check of a signal call.
void refuseSignalsToOthers(FilterProgram& program, std::uint32_t self) {
  const std::size_t calls = std::size(kSignalCalls);
  for (std::size_t i = 0; i < calls; ++i) {
    const bool last = i + 1 == calls;
    program.jumpIfEqual(static_cast<std::uint32_t>(kSignalCalls[i]), calls - 1 - i, last ? 4 : 0);
  }
  program.load(argument(0));
  program.jumpIfEqual(self, 0, 1);
  program.allow();
  program.refuse();
}

// clone() is allowed without the flags that make a namespace; the flags are the first argument's
// low word on both architectures. Ends the check of a clone.
void refuseNewNamespaces(FilterProgram& program) {
  program.jumpIfEqual(SYS_clone, 0, 3);
  program.load(argument(0));
  program.code.at(program.size++) = sock_filter{BPF_JMP | BPF_JSET | BPF_K, 0, 1, kNamespaceFlags};
  program.refuse();
}

// The filter for the process `self`: the pid is a constant, since the filter is built inside the
// process it confines.
FilterProgram seccompFilter(std::uint32_t self) {
  FilterProgram program;
  refuseOtherArchitectures(program);
  for (const long call : kRefused) {
    program.jumpIfEqual(static_cast<std::uint32_t>(call), 0, 1);
    program.refuse();
  }
  refuseTerminalInput(program);
  refuseSignalsToOthers(program, self);
  refuseNewNamespaces(program);
  program.allow();
  return program;
}

// Without SPEC_ALLOW the kernel would also turn on its speculative-store-bypass mitigation for
// the process, which slows every run down and guards against nothing this filter is for: the
// process itself is the one confined. Kernels before 4.17 know no such flag.
bool filterCalls() {
  FilterProgram program = seccompFilter(static_cast<std::uint32_t>(getpid()));
  const sock_fprog fprog{static_cast<unsigned short>(program.size), program.code.data()};
  if (syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_SPEC_ALLOW, &fprog) == 0) {
    return true;
  }
  return errno == EINVAL && syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &fprog) == 0;
}

}  // namespace

Confinement confineTo(const FileAt& file) {
  Confinement confinement;
  // Decided while every capability is still there: listing trusted.* attributes takes
  // CAP_SYS_ADMIN.
  const std::uint64_t keep = capabilitiesToKeep(file);
  confinement.noNewPrivileges = prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0;
  confinement.capabilities = dropCapabilities(keep);
  // Landlock and seccomp take no new privileges, or CAP_SYS_ADMIN, to apply. A sanitized build
  // leaves Landlock out: LeakSanitizer reads /proc at exit.
#ifndef QUILLFEN_INSTRUMENTED
  confinement.landlockAbi = confineFiles(file.folder.get());
#endif
  confinement.seccomp = filterCalls();
  return confinement;
}
