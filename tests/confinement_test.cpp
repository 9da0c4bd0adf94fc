// The confinement, tested from a forked child, as it must be: the child confines itself with the
// tool's own function, then shows that a whole rewrite still works and that everything an
// escape would need fails. It reports on a pipe; the parent judges.
#include "confinement.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/time.h>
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
    (void)!write(fd_, line.data(), line.size());
  }
  // Whether a call failed the way a refusal does.
  void refused(const std::string& what, int result, int expected = EPERM) {
    const int code = errno;
    check(what, result == -1 && code == expected,
          "(returned " + std::to_string(result) + ", " + std::strerror(code) + ")");
  }

 private:
  int fd_;
};

// A rewrite of `file`, start to end, as the tool makes it: where the kernel will not name the
// unnamed file (before 6.10, without CAP_DAC_READ_SEARCH), again under a temporary name.
bool rewrite(const FileAt& file, Naming naming, std::string_view content) {
  auto read = readRegularFile(file);
  if (!read) return false;
  bool namingRefused = false;
  {
    auto pending = beginReplace(file, naming);
    if (!pending || !writePending(*pending, content)) return false;
    const auto done = commitReplace(*pending, FileVersion{read->status, read->bytes});
    if (done) return true;
    namingRefused = done.error().kind == ReplaceFailure::namingRefused;
  }
  return namingRefused && naming == Naming::unnamedFirst &&
         rewrite(file, Naming::namedOnly, content);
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

// What the rewrite never does by path, nor to another process, each tried on `outside` and on
// `other` (a process of root's), and refused whatever the kernel's Landlock.
void tryMetadataTerminalAndSignals(const fs::path& outside, int terminal, pid_t other,
                                   Report& report) {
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
  char input = 'x';
  report.refused("TIOCSTI", ioctl(terminal, TIOCSTI, &input));
  char subcode = 0;
  report.refused("TIOCLINUX", ioctl(terminal, TIOCLINUX, &subcode));
  report.refused("kill another process", kill(other, SIGKILL));
  report.refused("kill the process group", kill(0, SIGCONT));
  report.refused("tgkill another process",
                 static_cast<int>(syscall(SYS_tgkill, other, other, SIGKILL)));
  report.refused("pidfd_send_signal",
                 static_cast<int>(syscall(SYS_pidfd_send_signal, 0, SIGKILL, nullptr, 0)));
  report.check("signal to itself", kill(getpid(), 0) == 0);
}

void confinedChild(const fs::path& folder, const fs::path& outside, pid_t other, Report& report,
                   std::optional<std::uint64_t> startingCapabilities) {
  if (startingCapabilities) {
    report.check("started as in a container", narrowCapabilities(*startingCapabilities));
  }
  // Opened before: the confined child may not open it, but may read what it says now.
  const int status = open("/proc/self/status", O_RDONLY | O_CLOEXEC);
  const int terminal = openTerminal();
  report.check("terminal opened", terminal >= 0);
  // Allowed before confining, so that a refusal after it is the confinement's.
  report.check("chmod before", chmod(outside.c_str(), 0644) == 0);
  report.check("kill before", kill(other, 0) == 0);
  const long landlock = syscall(SYS_landlock_create_ruleset, nullptr, 0, 1u << 0);
  auto file = resolveTrusted((folder / "details").string());
  report.check("resolved", file.has_value());
  if (!file) return;
  const Confinement confinement = confineTo(*file);
  report.check("no new privileges", confinement.noNewPrivileges);
  report.check("capabilities dropped", confinement.capabilities);
  // What a rewrite needs, of what the process had.
  const std::uint64_t rewriting = (1ull << CAP_CHOWN) | (1ull << CAP_DAC_OVERRIDE) |
                                  (1ull << CAP_DAC_READ_SEARCH) | (1ull << CAP_FOWNER) |
                                  (1ull << CAP_FSETID);
  report.check("only the rewrite's capabilities",
               permittedCapabilities() == (rewriting & startingCapabilities.value_or(~0ull)));
  report.check("seccomp", confinement.seccomp);

  // Every step of a rewrite: an unnamed file, its owner, mode and attributes, naming, renaming,
  // flushing; then the same with a named temporary file.
  report.check("rewrite without a name first", rewrite(*file, Naming::unnamedFirst, "second"));
  report.check("rewrite under a temporary name", rewrite(*file, Naming::namedOnly, "third"));

  // Beyond the folder, where the kernel has Landlock.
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
  }
#else
  (void)landlock;
  (void)outside;
#endif

  // Out of the process.
  char* const argv[] = {const_cast<char*>("/bin/true"), nullptr};
  report.refused("exec", execv("/bin/true", argv));
  report.refused("socket", socket(AF_INET, SOCK_STREAM, 0));
  report.refused("socket pair", socket(AF_UNIX, SOCK_STREAM, 0));
#ifndef QUILLFEN_INSTRUMENTED
  report.refused("ptrace", static_cast<int>(ptrace(PTRACE_TRACEME, 0, nullptr, nullptr)));
#endif
  report.refused("mount", mount("none", folder.c_str(), "tmpfs", 0, nullptr));
  report.refused("new user namespace", unshare(CLONE_NEWUSER));
  report.refused("new uid", setuid(1000));
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  data[0].effective = data[0].permitted = 1u << CAP_SYS_ADMIN;
  report.refused("regain CAP_SYS_ADMIN", static_cast<int>(syscall(SYS_capset, &header, data)));
  tryMetadataTerminalAndSignals(outside, terminal, other, report);

  char text[8192] = {};
  const ssize_t got = status >= 0 ? read(status, text, sizeof text - 1) : -1;
  const std::string statusText(text, got > 0 ? static_cast<std::size_t>(got) : 0);
  report.check("NoNewPrivs: 1", statusText.find("\nNoNewPrivs:\t1\n") != std::string::npos,
               statusText);
  report.check("Seccomp: 2", statusText.find("\nSeccomp:\t2\n") != std::string::npos);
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
  const pid_t other = fork();
  ASSERT_GE(other, 0);
  if (other == 0) {
    pause();
    _exit(0);
  }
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
  EXPECT_EQ(waitpid(other, nullptr, WNOHANG), 0) << "the other process did not live on";
  kill(other, SIGKILL);
  waitpid(other, nullptr, 0);

  std::set<std::string> lines;
  std::istringstream in(output);
  for (std::string line; std::getline(in, line);) {
    EXPECT_EQ(line.find(": NO "), std::string::npos) << line;
    lines.insert(line);
  }
  for (const char* expected : {"resolved",
                               "no new privileges",
                               "capabilities dropped",
                               "seccomp",
                               "rewrite without a name first",
                               "rewrite under a temporary name",
                               "exec",
                               "socket",
                               "mount",
                               "regain CAP_SYS_ADMIN",
                               "chmod before",
                               "kill before",
                               "chmod outside",
                               "fchownat outside",
                               "setxattr outside",
                               "set times outside",
                               "TIOCSTI",
                               "TIOCLINUX",
                               "kill another process",
                               "tgkill another process",
                               "signal to itself",
                               "NoNewPrivs: 1",
                               "Seccomp: 2",
                               "done"}) {
    EXPECT_TRUE(lines.contains(expected)) << "the child never reported: " << expected << "\n"
                                          << output;
  }
#ifndef QUILLFEN_INSTRUMENTED
  // These machines have Landlock: a confinement that silently left it out is the regression.
  if (const long abi = syscall(SYS_landlock_create_ruleset, nullptr, 0, 1u << 0); abi > 0) {
    EXPECT_TRUE(lines.contains("landlock applied") && lines.contains("read outside")) << output;
    // The newest ABI whose rights the tool asks for is 6 (signal and abstract-socket scoping).
    EXPECT_TRUE(lines.contains("landlock ABI " + std::to_string(std::min(abi, 6L)))) << output;
  }
#endif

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

}  // namespace
