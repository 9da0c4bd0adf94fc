// The confinement, tested from a forked child, as it must be: the child confines itself with the
// tool's own functions, then shows that a whole rewrite still works (the privileged process) or
// that its memory and answer do (the parser), and that everything an escape would need fails.
// It reports on a pipe; the parent judges. The release build's own binary is attacked the same
// way, from inside, by tests/syscall_probe.cpp.
#include "confinement.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <linux/futex.h>
#include <sys/fsuid.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/shm.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "atomic_file.hpp"
#include "file_helpers.hpp"
#include "trusted_file.hpp"

namespace {

namespace fs = std::filesystem;
using test_files::aclGrantingUser1234;
using test_files::readFile;
using test_files::ScratchDirectory;
using test_files::writeFile;

// What the child saw, one line a check.
class Report {
 public:
  explicit Report(int fd) : fd_(fd) {}
  void check(const std::string& what, bool held, const std::string& detail = "") {
    std::string line = what + (held ? "" : ": NO " + detail) + "\n";
    // writev, the one way the parser may answer
    iovec piece{line.data(), line.size()};
    (void)!writev(fd_, &piece, 1);
  }
  // Whether a call failed the way a refusal does.
  void refused(const std::string& what, long result, int expected = kRefusedCall) {
    const int code = errno;
    check(what, result == -1 && code == expected,
          "(returned " + std::to_string(result) + ", " + std::strerror(code) + ")");
  }

 private:
  int fd_;
};

// A confined parser's last act in a test: it writes (by writev, the one way it may) until the
// pipe is full, and blocks there until the test has looked at it from outside and closed the
// pipe; then it ends.
[[noreturn]] void waitOnAFullPipe(int answer) {
  const std::string filler(4096, '.');
  iovec piece{const_cast<char*>(filler.data()), filler.size()};
  while (writev(answer, &piece, 1) > 0) {
  }
  _exit(0);
}

// Another process of root's, waiting, which a confined process must be unable to reach; killed
// when the test is done with it. A forked child leaves by _exit, so only the test kills it.
class Bystander {
 public:
  Bystander() : pid_(fork()) {
    if (pid_ == 0) {
      pause();
      _exit(0);
    }
  }
  ~Bystander() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
  }
  Bystander(const Bystander&) = delete;
  Bystander& operator=(const Bystander&) = delete;
  pid_t pid() const { return pid_; }
  bool lives() const { return waitpid(pid_, nullptr, WNOHANG) == 0; }

 private:
  pid_t pid_;
};

// A rewrite of `file`, start to end, as the tool makes it: where the kernel will not name the
// unnamed file (before 6.10, without CAP_DAC_READ_SEARCH), its content is copied under a
// temporary name.
bool rewrite(const FileAt& file, Naming naming, std::string_view content) {
  auto read = readRegularFile(file);
  if (!read) return false;
  const FileVersion expected{read->status, read->bytes};
  auto pending = beginReplace(file, naming);
  if (!pending || !writePending(*pending, content)) return false;
  const auto done = commitReplace(*pending, expected);
  if (done) return true;
  if (done.error().kind != ReplaceFailure::namingRefused) return false;
  auto named = beginReplace(file, Naming::namedOnly);
  return named && copyPending(*pending, *named) && commitReplace(*named, expected);
}

// The capabilities a default container leaves root: no CAP_DAC_READ_SEARCH, no CAP_SYS_ADMIN.
constexpr std::uint64_t kContainerCapabilities =
    (1ull << CAP_CHOWN) | (1ull << CAP_DAC_OVERRIDE) | (1ull << CAP_FOWNER) | (1ull << CAP_FSETID) |
    (1ull << CAP_KILL) | (1ull << CAP_SETGID) | (1ull << CAP_SETUID) | (1ull << CAP_SETPCAP) |
    (1ull << CAP_NET_BIND_SERVICE) | (1ull << CAP_NET_RAW) | (1ull << CAP_SYS_CHROOT) |
    (1ull << CAP_MKNOD) | (1ull << CAP_AUDIT_WRITE) | (1ull << CAP_SETFCAP);

std::uint64_t permittedCapabilities() {
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return 0;
  return data[0].permitted | (static_cast<std::uint64_t>(data[1].permitted) << 32);
}

// Leaves the process only `capabilities`, in every set, as a container would start it.
bool narrowCapabilities(std::uint64_t capabilities) {
  for (unsigned long capability = 0; capability < 64; ++capability) {
    if ((capabilities & (1ull << capability)) != 0) continue;
    if (prctl(PR_CAPBSET_READ, capability, 0, 0, 0) < 0) break;
    if (prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) return false;
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  for (int i = 0; i < 2; ++i) {
    data[i].effective = data[i].permitted = static_cast<std::uint32_t>(capabilities >> (32 * i));
  }
  return syscall(SYS_capset, &header, data) == 0;
}

// A pseudo-terminal made the process's controlling terminal, as the root terminal that ran the
// tool is: pushing input into one's own terminal needs no capability. -1 if none.
int openTerminal() {
  const int master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (master < 0 || grantpt(master) != 0 || unlockpt(master) != 0) return -1;
  const char* name = ptsname(master);
  if (name == nullptr || setsid() < 0) return -1;
  const int terminal = open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (terminal < 0 || ioctl(terminal, TIOCSCTTY, 0) != 0) return -1;
  return terminal;
}

// What the privileged process never does: by path, to another process, to the terminal, to the
// system. Each is tried on `outside` and on `other` (a process of root's), and refused whatever
// the kernel's Landlock.
void tryEscapes(const fs::path& outside, int terminal, pid_t other, Report& report) {
  const char* path = outside.c_str();
  report.refused("chmod outside", chmod(path, 04755));
  report.refused("fchmodat outside", fchmodat(AT_FDCWD, path, 04755, 0));
  report.refused("chown outside", chown(path, 1000, 1000));
  report.refused("lchown outside", lchown(path, 1000, 1000));
  report.refused("fchownat outside", fchownat(AT_FDCWD, path, 1000, 1000, AT_SYMLINK_NOFOLLOW));
  report.refused("setxattr outside", setxattr(path, "user.planted", "x", 1, 0));
  report.refused("lsetxattr outside", lsetxattr(path, "user.planted", "x", 1, 0));
  report.refused("removexattr outside", removexattr(path, "user.planted"));
  report.refused("set times outside", utimensat(AT_FDCWD, path, nullptr, 0));
  report.refused("utimes outside", utimes(path, nullptr));
  // The caller's terminal, by descriptor: its mode, owner and input.
  report.refused("fchmod standard input", fchmod(0, 0666));
  report.refused("fchown standard input", fchown(0, 1000, 1000));
  // To the owner and group of the file being rewritten (1234:5678), which the filter pinning a new
  // file's effects lets through: only the allow-list's own test of the descriptor refuses it.
  report.refused("fchown standard input to the file's owner", fchown(0, 1234, 5678));
  report.refused("fsetxattr standard input", fsetxattr(0, "user.planted", "x", 1, 0));
  // An open that is neither for reading nor for writing, which Landlock asks no right of: the
  // descriptor would let the owner and mode of any file be changed.
  report.refused("open for neither reading nor writing", open(path, O_ACCMODE | O_CLOEXEC));
  char input = 'x';
  report.refused("TIOCSTI", ioctl(terminal, TIOCSTI, &input));
  char subcode = 0;
  report.refused("TIOCLINUX", ioctl(terminal, TIOCLINUX, &subcode));
  // The file system and the machine.
  report.refused("FS_IOC_SHUTDOWN", ioctl(terminal, 0x8004587d /* FS_IOC_SHUTDOWN */, nullptr));
  report.refused("FIFREEZE", ioctl(terminal, FIFREEZE, 0));
  report.refused("sethostname", sethostname("planted", 7));
  report.refused("quotactl", syscall(SYS_quotactl, 0, nullptr, 0, nullptr));
  report.refused("swapon", syscall(SYS_swapon, path, 0));
  // Other processes: signals, limits, shared memory, and the descriptor that would signal them.
  report.refused("kill another process", kill(other, SIGKILL));
  report.refused("kill the process group", kill(0, SIGCONT));
  report.refused("tgkill another process", syscall(SYS_tgkill, other, other, SIGKILL));
  report.refused("pidfd_send_signal", syscall(SYS_pidfd_send_signal, 0, SIGKILL, nullptr, 0));
  const rlimit three{3, 3};
  report.refused("prlimit64 of another process",
                 syscall(SYS_prlimit64, other, RLIMIT_NOFILE, &three, nullptr));
  report.refused("shmctl", syscall(SYS_shmctl, 0, IPC_RMID, nullptr));
  report.refused("F_SETOWN", fcntl(terminal, F_SETOWN, other));
  report.refused("F_SETSIG", fcntl(terminal, F_SETSIG, SIGKILL));
  report.refused("F_SETLEASE", fcntl(terminal, F_SETLEASE, F_RDLCK));
  report.refused("F_NOTIFY", fcntl(terminal, F_NOTIFY, DN_MODIFY));
  report.refused("executable memory", mmap(nullptr, 4096, PROT_READ | PROT_EXEC,
                                           MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) == MAP_FAILED
                                          ? -1
                                          : 0);
  report.refused("new user namespace by clone",
                 syscall(SYS_clone, CLONE_NEWUSER | SIGCHLD, nullptr, nullptr, nullptr, 0));
  report.check("signal to itself", kill(getpid(), 0) == 0);
}

void confinedChild(const fs::path& folder, const fs::path& outside, pid_t other, Report& report,
                   std::optional<std::uint64_t> startingCapabilities) {
  if (startingCapabilities) {
    report.check("started as in a container", narrowCapabilities(*startingCapabilities));
  }
  // Standard input a file of the child's own: a refusal that a faulty filter let through
  // (fchmod, fchown of standard input) changes nothing but that file.
  const int input = memfd_create("confined-input", MFD_CLOEXEC);
  report.check("own standard input", input >= 0 && dup2(input, 0) == 0);
  // Opened before: the confined child may not open it, but may read what it says now.
  const int status = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  const int terminal = openTerminal();
  report.check("terminal opened", terminal >= 0);
  // Allowed before confining, so that a refusal after it is the confinement's.
  report.check("chmod before", chmod(outside.c_str(), 0644) == 0);
  report.check("kill before", kill(other, 0) == 0);
  const long landlock = syscall(SYS_landlock_create_ruleset, nullptr, 0, 1u << 0);
  const bool emptied = dropBoundingSet();
  const Confinement calls = confineCalls();
  report.check("no new privileges", calls.noNewPrivileges);
  report.check("seccomp", calls.seccomp);
  report.check("bounding set emptied", emptied);
  auto file = resolveTrusted((folder / "details").string());
  report.check("resolved", file.has_value());
  if (!file) return;
  const Confinement confinement = confineTo(*file, emptied);
  report.check("capabilities dropped", confinement.capabilities);
  // What a rewrite needs, of what the process had: with the bounding set empty, nothing for its
  // parser to drop.
  const std::uint64_t rewriting = (1ull << CAP_CHOWN) | (1ull << CAP_DAC_OVERRIDE) |
                                  (1ull << CAP_DAC_READ_SEARCH) | (1ull << CAP_FOWNER) |
                                  (1ull << CAP_FSETID);
  report.check("only the rewrite's capabilities",
               permittedCapabilities() == (rewriting & startingCapabilities.value_or(~0ull)));

  // Every step of a rewrite: an unnamed file, its owner, mode and attributes, naming, renaming,
  // flushing; then the same with a named temporary file.
  report.check("rewrite without a name first", rewrite(*file, Naming::unnamedFirst, "second"));
  report.check("rewrite under a temporary name", rewrite(*file, Naming::namedOnly, "third"));
  // The memory the C library's allocator maps for a large buffer: refused, it would fall back to
  // growing the heap, which a large file's buffers leave behind for the rest of the run.
  void* const mapped = mmap(nullptr, std::size_t{1} << 20, PROT_READ | PROT_WRITE,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  report.check("anonymous memory mapped", mapped != MAP_FAILED);
  report.check("anonymous memory unmapped",
               mapped == MAP_FAILED || munmap(mapped, std::size_t{1} << 20) == 0);

  // Beyond the folder, where the kernel has Landlock; the checks are in the release build alone,
  // whose filter refuses what a sanitized build's runtime needs (see confinement.cpp).
#ifndef QUILLFEN_INSTRUMENTED
  if (landlock > 0) {
    report.check("landlock applied", confinement.landlockAbi > 0);
    report.check("landlock ABI " + std::to_string(confinement.landlockAbi), true);
    report.refused("read outside", open(outside.c_str(), O_RDONLY | O_CLOEXEC), EACCES);
    report.refused("write outside", open(outside.c_str(), O_WRONLY | O_CLOEXEC), EACCES);
    report.refused(
        "make a file outside",
        open((outside.parent_path() / "new").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600),
        EACCES);
  } else {
    report.check("no landlock on this kernel", true);
  }

  // Out of the process.
  char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
  report.refused("exec", execv("/bin/true", argv));
  report.refused("socket", socket(AF_INET, SOCK_STREAM, 0));
  report.refused("socket pair", socket(AF_UNIX, SOCK_STREAM, 0));
  report.refused("ptrace", ptrace(PTRACE_TRACEME, 0, nullptr, nullptr));
  report.refused("mount", mount("none", folder.c_str(), "tmpfs", 0, nullptr));
  report.refused("new user namespace", unshare(CLONE_NEWUSER));
  report.refused("new uid", setuid(1000));
  tryEscapes(outside, terminal, other, report);
#else
  (void)landlock;
  (void)terminal;
  (void)other;
#endif
  // Narrowing again takes nothing back.
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  data[0].effective = data[0].permitted = 1u << CAP_SYS_ADMIN;
  report.check("regain CAP_SYS_ADMIN refused", syscall(SYS_capset, &header, data) != 0);

  char text[8192] = {};
  const ssize_t got = status >= 0 ? read(status, text, sizeof text - 1) : -1;
  const std::string statusText(text, got > 0 ? static_cast<std::size_t>(got) : 0);
  report.check("NoNewPrivs: 1", statusText.find("\nNoNewPrivs:\t1\n") != std::string::npos,
               statusText);
  report.check("Seccomp: 2", statusText.find("\nSeccomp:\t2\n") != std::string::npos);
  report.check("CapBnd: 0", statusText.find("\nCapBnd:\t0000000000000000\n") != std::string::npos);
}

// Runs a confined child that starts with `startingCapabilities` (all of root's when none) and
// judges what it reports and what it left behind.
void expectConfinedRewrite(std::optional<std::uint64_t> startingCapabilities) {
  ScratchDirectory scratch;
  const fs::path folder = scratch.path / "agent";
  const fs::path outside = scratch.path / "elsewhere" / "secret";
  writeFile(folder / "details", "first");
  writeFile(outside, "secret");
  const fs::path details = folder / "details";
  ASSERT_EQ(chown(details.c_str(), 1234, 5678), 0);
  ASSERT_EQ(chmod(details.c_str(), 06640), 0);
  ASSERT_EQ(setxattr(details.c_str(), "user.quillfen", "note", 4, 0), 0) << std::strerror(errno);
  const std::string acl = aclGrantingUser1234();
  ASSERT_EQ(setxattr(details.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0);
  struct stat before {};
  ASSERT_EQ(stat(details.c_str(), &before), 0);  // the ACL's mask is the group's bits now
  const auto aclBefore = [&] {
    char value[256];
    const ssize_t size = getxattr(details.c_str(), "system.posix_acl_access", value, sizeof value);
    return std::string(value, size > 0 ? static_cast<std::size_t>(size) : 0);
  }();

  // Another process of root's, which the confined child must not be able to signal.
  const Bystander bystander;
  const pid_t other = bystander.pid();
  ASSERT_GT(other, 0);
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ends[0]);
    Report report(ends[1]);
    confinedChild(folder, outside, other, report, startingCapabilities);
    report.check("done", true);
    _exit(0);
  }
  close(ends[1]);
  std::string output;
  char buffer[4096];
  for (ssize_t got; (got = read(ends[0], buffer, sizeof buffer)) > 0;) output.append(buffer, got);
  close(ends[0]);
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
  EXPECT_TRUE(bystander.lives()) << "the other process did not live on";

  std::set<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    EXPECT_EQ(line.find(": NO "), std::string::npos) << line;
    lines.insert(line);
  }
  std::vector<std::string> expected = {"resolved",
                                       "no new privileges",
                                       "capabilities dropped",
                                       "seccomp",
                                       "bounding set emptied",
                                       "rewrite without a name first",
                                       "rewrite under a temporary name",
                                       "anonymous memory mapped",
                                       "regain CAP_SYS_ADMIN refused",
                                       "chmod before",
                                       "kill before",
                                       "NoNewPrivs: 1",
                                       "Seccomp: 2",
                                       "CapBnd: 0",
                                       "done"};
#ifndef QUILLFEN_INSTRUMENTED
  // Every escape must have been tried and refused: a row that vanished is a failure too.
  for (const char* escape : {"exec",
                             "socket",
                             "ptrace",
                             "mount",
                             "new uid",
                             "chmod outside",
                             "fchownat outside",
                             "setxattr outside",
                             "set times outside",
                             "fchmod standard input",
                             "fchown standard input",
                             "fchown standard input to the file's owner",
                             "open for neither reading nor writing",
                             "TIOCSTI",
                             "TIOCLINUX",
                             "FS_IOC_SHUTDOWN",
                             "FIFREEZE",
                             "sethostname",
                             "quotactl",
                             "swapon",
                             "kill another process",
                             "tgkill another process",
                             "prlimit64 of another process",
                             "shmctl",
                             "F_SETOWN",
                             "F_SETSIG",
                             "F_SETLEASE",
                             "F_NOTIFY",
                             "executable memory",
                             "new user namespace by clone",
                             "signal to itself"}) {
    expected.emplace_back(escape);
  }
  // Landlock is either applied at the newest ABI the kernel has, up to the 6 the tool asks for,
  // or known to be missing: never silently left out.
  if (const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, 1u << 0); abi > 0) {
    expected.insert(expected.end(), {"landlock applied", "read outside", "write outside",
                                     "landlock ABI " + std::to_string(std::min(abi, 6L))});
  } else {
    expected.emplace_back("no landlock on this kernel");
  }
#endif
  for (const std::string& line : expected) {
    EXPECT_TRUE(lines.contains(line)) << "the child never reported: " << line << "\n" << output;
  }
  // The rewrites took the file's owner, mode and attributes along.
  EXPECT_EQ(readFile(details), "third");
  EXPECT_EQ(readFile(outside), "secret");
  struct stat outsideStatus {};
  ASSERT_EQ(stat(outside.c_str(), &outsideStatus), 0);
  EXPECT_EQ(outsideStatus.st_mode & 07777, 0644u);
  EXPECT_EQ(outsideStatus.st_uid, 0u);
  struct stat st {};
  ASSERT_EQ(stat(details.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  EXPECT_EQ(st.st_mode & 07777, before.st_mode & 07777);
  EXPECT_NE(st.st_mode & 06000, 0u);
  char value[256];
  EXPECT_EQ(getxattr(details.c_str(), "user.quillfen", value, sizeof value), 4);
  const ssize_t size = getxattr(details.c_str(), "system.posix_acl_access", value, sizeof value);
  EXPECT_EQ(std::string(value, size > 0 ? static_cast<std::size_t>(size) : 0), aclBefore);
  EXPECT_EQ(test_files::entries(folder), std::vector<std::string>{"details"});
#ifndef QUILLFEN_INSTRUMENTED
  // Every other check has run; the Landlock ones could not, and the run says so rather than pass.
  if (syscall(SYS_landlock_create_ruleset, nullptr, 0, 1u << 0) <= 0) {
    GTEST_SKIP() << "this kernel has no Landlock: its checks of the confinement did not run";
  }
#endif
}

TEST(Confinement, ARewriteWorksAndNothingBeyondTheFolderDoes) {
  QUILLFEN_SKIP_UNLESS_ROOT("confine a root process, as the tool is");
  expectConfinedRewrite(std::nullopt);
}

// Root in a default container lacks some of the capabilities the confinement would keep: it keeps
// what it has of them, and confines all the same.
TEST(Confinement, WorksTheSameInAContainerWithFewerCapabilities) {
  QUILLFEN_SKIP_UNLESS_ROOT("confine a root process, as the tool is");
  expectConfinedRewrite(kContainerCapabilities);
}

// Where CAP_SETPCAP is held but not effective, as a service manager may leave it, the privileged
// process cannot empty its bounding set, but the helper makes CAP_SETPCAP effective and empties
// its own, so every parser it forks starts with none. The sets are read from outside while the
// helper waits, blocked on a full pipe.
TEST(Confinement, TheHelperEmptiesTheBoundingSetWhereCapSetPcapIsOnlyPermitted) {
  QUILLFEN_SKIP_UNLESS_ROOT("confine a root process, as the tool is");
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ends[0]);
    Report report(ends[1]);
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct data[2] = {};
    report.check("capabilities read", syscall(SYS_capget, &header, data) == 0);
    data[0].effective &= ~(1u << CAP_SETPCAP);
    report.check("CAP_SETPCAP not effective", syscall(SYS_capset, &header, data) == 0);
    const bool emptied = dropBoundingSet();
    report.check("bounding set kept", !emptied);
    const pid_t helper = fork();
    if (helper == 0) {
      report.check("helper confined", confineHelper(ends[1], emptied).capabilities);
      report.check("parser waiting", true);
      waitOnAFullPipe(ends[1]);
    }
    report.check("parser " + std::to_string(helper), helper > 0);
    waitpid(helper, nullptr, 0);
    _exit(0);
  }
  close(ends[1]);
  std::string output;
  const std::regex parserLine("parser ([0-9]+)\n");
  const auto parserPid = [&] {
    std::smatch found;
    return std::regex_search(output, found, parserLine) ? found[1].str() : std::string();
  };
  char buffer[4096];
  while (output.find("parser waiting\n") == std::string::npos || parserPid().empty()) {
    const ssize_t got = read(ends[0], buffer, sizeof buffer);
    if (got <= 0) break;
    output.append(buffer, static_cast<std::size_t>(got));
  }
  const std::string pid = parserPid();
  const std::string status = pid.empty() ? std::string() : readFile("/proc/" + pid + "/status");
  close(ends[0]);
  int ended = 0;
  ASSERT_EQ(waitpid(child, &ended, 0), child);

  const std::string report = output.substr(0, output.find("parser waiting\n"));
  EXPECT_EQ(report.find(": NO "), std::string::npos) << report;
  for (const char* line :
       {"CAP_SETPCAP not effective\n", "bounding set kept\n", "helper confined\n"}) {
    EXPECT_NE(report.find(line), std::string::npos) << "never reported: " << line;
  }
  ASSERT_FALSE(pid.empty()) << output.substr(0, 400);
  EXPECT_NE(status.find("\nCapBnd:\t0000000000000000\n"), std::string::npos) << status;
  EXPECT_NE(status.find("\nCapPrm:\t0000000000000000\n"), std::string::npos) << status;
}

// Landlock's own scoping, seen without the seccomp filter that would hide it: from ABI 6 no signal
// reaches a process outside the domain, and no abstract unix socket bound outside it is reached.
// A sanitized build applies no Landlock.
#ifndef QUILLFEN_INSTRUMENTED
TEST(Confinement, LandlockKeepsSignalsAndAbstractSocketsWithinTheProcess) {
  QUILLFEN_SKIP_UNLESS_ROOT("confine a root process, as the tool is");
  ScratchDirectory scratch;
  writeFile(scratch.path / "details", "{}");
  const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, 1u << 0);
  if (abi < 6) GTEST_SKIP() << "this kernel's Landlock (ABI " << abi << ") has no scoping";
  const int listening = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listening, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  const std::string name = "quillfen-scope-" + std::to_string(getpid());
  std::memcpy(address.sun_path + 1, name.data(), name.size());
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  ASSERT_EQ(bind(listening, reinterpret_cast<sockaddr*>(&address), length), 0);
  ASSERT_EQ(listen(listening, 1), 0);
  const Bystander bystander;
  const pid_t other = bystander.pid();
  ASSERT_GT(other, 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto file = resolveTrusted((scratch.path / "details").string());
    if (!file || confineTo(*file, false).landlockAbi < 6) _exit(10);
    if (kill(other, 0) != -1 || errno != EPERM) _exit(11);
    const int connecting = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (connecting < 0) _exit(12);
    if (connect(connecting, reinterpret_cast<sockaddr*>(&address), length) != -1 ||
        errno != EPERM) {
      _exit(13);
    }
    if (kill(getpid(), 0) != 0) _exit(14);
    _exit(0);
  }
  int status = 0;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  close(listening);
  // 10: not applied at 6 or later; 11: a signal got out; 12, 13: the socket was reached; 14: the
  // process could not signal itself.
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "child status " << status;
}
#endif

// The parser, confined: it may use its own memory and write its answer, and nothing else. Its
// capability sets, all five, are read from outside while it waits, blocked on a full pipe.
TEST(Confinement, TheParserHoldsNothing) {
  QUILLFEN_SKIP_UNLESS_ROOT("confine a root process, as the tool is");
  ScratchDirectory scratch;
  const fs::path outside = scratch.path / "secret";
  writeFile(outside, "secret");
  const Bystander bystander;
  const pid_t other = bystander.pid();
  ASSERT_GT(other, 0);
  int ends[2];
  ASSERT_EQ(pipe(ends), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    close(ends[0]);
    const int before = open(outside.c_str(), O_RDONLY | O_CLOEXEC);
    // Confined as the tool's are: the helper's confinement, then the parser's own.
    // Started by a process that kept its bounding set: the helper empties its own.
    const Confinement helper = confineHelper(ends[1], false);
    const Confinement confinement = confineParser(ends[1], 60);
    Report report(ends[1]);
    report.check("no new privileges", helper.noNewPrivileges);
    report.check("capabilities dropped", helper.capabilities);
    report.check("seccomp", helper.seccomp && confinement.seccomp);
    std::string memory(64 << 20, 'x');  // the allocator's mappings
    report.check("memory", memory.size() == 64u << 20);
#ifndef QUILLFEN_INSTRUMENTED
    char byte = 0;
    report.refused("read a descriptor held before", read(before, &byte, 1));
    report.refused("open", open(outside.c_str(), O_RDONLY | O_CLOEXEC));
    report.refused("write to standard output", write(1, "x", 1));
    report.refused("fchmod standard input", fchmod(0, 0666));
    report.refused("ioctl", ioctl(0, TIOCSTI, &byte));
    report.refused("signal itself", kill(getpid(), 0));
    report.refused("kill another process", kill(other, SIGKILL));
    report.refused("fork", syscall(SYS_clone, SIGCHLD, nullptr, nullptr, nullptr, 0));
    report.refused("socket", socket(AF_UNIX, SOCK_STREAM, 0));
    report.refused("prlimit64", syscall(SYS_prlimit64, other, RLIMIT_NOFILE, nullptr, nullptr));
    // Waking on its own memory, as the C library's unlocking may; never waiting, which would
    // take no processor time and could keep the tool waiting for ever.
    std::uint32_t word = 0;
    report.check("futex wake",
                 syscall(SYS_futex, &word, FUTEX_WAKE_PRIVATE, 1, nullptr, nullptr, 0) == 0);
    const timespec moment{0, 1000000};
    report.refused("futex wait",
                   syscall(SYS_futex, &word, FUTEX_WAIT_PRIVATE, 0, &moment, nullptr, 0));
    report.refused("futex wait, shared",
                   syscall(SYS_futex, &word, FUTEX_WAIT, 0, &moment, nullptr, 0));
    report.refused("executable memory", mmap(nullptr, 4096, PROT_READ | PROT_EXEC,
                                             MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) == MAP_FAILED
                                            ? -1
                                            : 0);
#else
    (void)before;
#endif
    report.check("waiting", true);
    waitOnAFullPipe(ends[1]);
  }
  close(ends[1]);
  std::string output;
  char buffer[4096];
  while (output.find("waiting\n") == std::string::npos) {
    const ssize_t got = read(ends[0], buffer, sizeof buffer);
    if (got <= 0) break;
    output.append(buffer, static_cast<std::size_t>(got));
  }
  const std::string status = readFile("/proc/" + std::to_string(child) + "/status");
  const std::string limits = readFile("/proc/" + std::to_string(child) + "/limits");
  close(ends[0]);
  int ended = 0;
  ASSERT_EQ(waitpid(child, &ended, 0), child);

  const std::string report = output.substr(0, output.find("waiting\n") + 8);
  EXPECT_EQ(report.find(": NO "), std::string::npos) << report;
  std::vector<std::string> expected = {"no new privileges", "capabilities dropped", "seccomp",
                                       "memory", "waiting"};
#ifndef QUILLFEN_INSTRUMENTED
  expected.insert(expected.end(),
                  {"read a descriptor held before", "open", "write to standard output",
                   "fchmod standard input", "ioctl", "signal itself", "kill another process",
                   "fork", "socket", "prlimit64", "executable memory"});
#endif
  for (const std::string& line : expected) {
    EXPECT_NE(report.find(line + "\n"), std::string::npos) << "never reported: " << line;
  }
  for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"}) {
    EXPECT_NE(status.find(std::string("\n") + set + ":\t0000000000000000\n"), std::string::npos)
        << set << " in\n"
        << status;
  }
  EXPECT_NE(status.find("\nNoNewPrivs:\t1\n"), std::string::npos) << status;
  EXPECT_NE(status.find("\nSeccomp:\t2\n"), std::string::npos) << status;
  // A parser taken over cannot keep the tool waiting for ever, nor leave a core behind.
  EXPECT_NE(limits.find("Max cpu time              60                   61"), std::string::npos)
      << limits;
  EXPECT_NE(limits.find("Max core file size        0                    0"), std::string::npos)
      << limits;
}

}  // namespace

namespace {

// What a new file beneath the folder may become, once the privileged process is confined to a
// file of the agent's user's with `mode`: the owner and group of that file alone, and no set-id
// bit it lacks, whether given by fchmod or asked for when the file is made.
struct EffectCase {
  mode_t mode;
  std::vector<std::pair<std::string, bool>> expected;  // each attempt, and whether it may work
};

std::string attemptEffects(const fs::path& folder, mode_t mode) {
  constexpr uid_t kAgent = 990;
  const fs::path details = folder / "details";
  writeFile(details, "{}");
  EXPECT_EQ(chown(details.c_str(), kAgent, kAgent), 0);
  EXPECT_EQ(chmod(details.c_str(), mode), 0);
  int ends[2];
  EXPECT_EQ(pipe(ends), 0);
  const pid_t child = fork();
  if (child == 0) {
    close(ends[0]);
    Report report(ends[1]);
    const bool emptied = dropBoundingSet();
    confineCalls();
    auto file = resolveTrusted(details.string());
    if (!file) _exit(1);
    report.check("pinned", confineTo(*file, emptied).effectsPinned);
    const int made = openat(file->folder.get(), "new", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    report.check("made", made >= 0);
    // Made the file's owner's from the start: no file of root's, which a set-id bit would turn
    // into a way to root, is ever made.
    struct stat madeStatus {};
    report.check("made as the file's owner and group", fstat(made, &madeStatus) == 0 &&
                                                           madeStatus.st_uid == kAgent &&
                                                           madeStatus.st_gid == kAgent);
    const auto attempt = [&](const std::string& what, long result) {
      report.check(what + (result == 0 ? " worked" : " refused"), true);
    };
    attempt("fchown to the file's owner and group", fchown(made, kAgent, kAgent));
    attempt("fchown to root", fchown(made, 0, kAgent));
    attempt("fchown to root's group", fchown(made, kAgent, 0));
    attempt("fchown changing nothing",
            fchown(made, static_cast<uid_t>(-1), static_cast<gid_t>(-1)));
    attempt("fchmod 0640", fchmod(made, 0640));
    attempt("fchmod set-user-id", fchmod(made, 04640));
    attempt("fchmod set-group-id", fchmod(made, 02640));
    attempt("files made as root", syscall(SYS_setfsuid, 0) == kAgent && setfsuid(-1) == 0 ? 0 : -1);
#ifndef QUILLFEN_INSTRUMENTED
    const auto make = [&](const char* name, mode_t asked) {
      const int fd = openat(file->folder.get(), name, O_WRONLY | O_CREAT | O_CLOEXEC, asked);
      if (fd >= 0) close(fd);
      return fd >= 0 ? 0L : -1L;
    };
    attempt("made set-user-id", make("suid", 04600));
    attempt("made set-group-id", make("sgid", 02600));
#endif
    _exit(0);
  }
  close(ends[1]);
  std::string output;
  char buffer[4096];
  for (ssize_t got; (got = read(ends[0], buffer, sizeof buffer)) > 0;) {
    output.append(buffer, static_cast<std::size_t>(got));
  }
  close(ends[0]);
  waitpid(child, nullptr, 0);
  return output;
}

}  // namespace

// A privileged process taken over could otherwise make a file of root's set-user-id beneath the
// agent's folder, or give a file to root, for the agent's user to run.
TEST(Confinement, ANewFileGetsNoOwnerOrSetIdBitTheFileLacks) {
  QUILLFEN_SKIP_UNLESS_ROOT("confine a root process, as the tool is");
  const std::vector<std::pair<std::string, bool>> common = {
      {"fchown to the file's owner and group", true},
      {"fchown to root", false},
      {"fchown to root's group", false},
      {"fchown changing nothing", false},
      {"fchmod 0640", true},
      {"fchmod set-user-id", false},
  };
  std::vector<EffectCase> cases = {{0640, common}, {02640, common}, {06640, {}}};
  cases[0].expected.emplace_back("fchmod set-group-id", false);
  // A file that is set-group-id itself may be replaced by one that is too; one that is both, by
  // one that is both, and made as its owner and group either way, never as root.
  cases[1].expected.emplace_back("fchmod set-group-id", true);
  cases[2].expected = {{"fchown to the file's owner and group", true},
                       {"fchown to root", false},
                       {"fchmod set-user-id", true},
                       {"fchmod set-group-id", true}};
  for (EffectCase& effect : cases) effect.expected.emplace_back("files made as root", false);
#ifndef QUILLFEN_INSTRUMENTED
  for (EffectCase& effect : cases) {
    effect.expected.insert(effect.expected.end(),
                           {{"made set-user-id", false}, {"made set-group-id", false}});
  }
#endif
  for (const EffectCase& effect : cases) {
    ScratchDirectory scratch;
    const std::string output = attemptEffects(scratch.path, effect.mode);
    EXPECT_NE(output.find("pinned\n"), std::string::npos) << output;
    EXPECT_NE(output.find("made\n"), std::string::npos) << output;
    EXPECT_NE(output.find("made as the file's owner and group\n"), std::string::npos) << output;
    for (const auto& [what, works] : effect.expected) {
      const std::string line = what + (works ? " worked\n" : " refused\n");
      EXPECT_NE(output.find(line), std::string::npos)
          << std::oct << effect.mode << ": " << line << output;
    }
  }
}
