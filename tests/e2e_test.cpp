// End-to-end tests: the built binary, run as it runs on a real machine, against the real /etc
// locations. The whole test process lives in a private mount namespace in which /etc is an
// overlay whose changes land in a throwaway tmpfs, so the host's /etc never changes.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <linux/fs.h>
#include <poll.h>
#include <sched.h>
#include <sys/inotify.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "file_helpers.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using test_files::aclGrantingUser1234;
using test_files::entries;
using test_files::readFile;
using test_files::writeFile;

constexpr std::array<const char*, 3> kLocations = {
    "/etc/vorn_agent/vornagentsettings.json",
    "/etc/brimvale/vorn_agent/vornagentsettings.json",
    "/etc/marrowgateagent/mgagentsettings.json",
};
constexpr const char* kHint = "Make sure agent is installed, before proceeding.\n";
constexpr const char* kUsage = "Usage : ./Quillfen set|reset\n";

fs::path scratchRoot;

std::string errnoText(const std::string& what) {
  return what + ": " + std::strerror(errno);
}

// Enters the namespace, once for the whole test process; returns why it could not.
std::string enterSandbox() {
  if (geteuid() != 0) return "the end-to-end tests run as root, as the tool does";
  if (unshare(CLONE_NEWNS) != 0) return errnoText("unshare");
  if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errnoText("mount");
  std::string pattern = (fs::temp_directory_path() / "quillfen-e2e-XXXXXX").string();
  if (mkdtemp(pattern.data()) == nullptr) return errnoText("mkdtemp");
  scratchRoot = pattern;
  if (mount("quillfen", pattern.c_str(), "tmpfs", 0, "mode=0755") != 0) return errnoText("tmpfs");
  fs::create_directories(scratchRoot / "upper");
  fs::create_directories(scratchRoot / "work");
  const std::string options = "lowerdir=/etc,upperdir=" + (scratchRoot / "upper").string() +
                              ",workdir=" + (scratchRoot / "work").string();
  if (mount("quillfen", "/etc", "overlay", 0, options.c_str()) != 0) return errnoText("overlay");
  return "";
}

// Removes the scratch directory's mount point from the host's /tmp once the tests are done.
class LeaveSandbox : public ::testing::Environment {
 public:
  void TearDown() override {
    if (scratchRoot.empty()) return;
    umount2("/etc", MNT_DETACH);
    umount2(scratchRoot.c_str(), MNT_DETACH);
    rmdir(scratchRoot.c_str());
  }
};

const auto* const kLeaveSandbox = ::testing::AddGlobalTestEnvironment(new LeaveSandbox);

enum class Stdout { Captured, Closed, Broken, AllClosed };

struct Launch {
  std::vector<std::string> args;
  uid_t realUid = 0;
  uid_t effectiveUid = 0;
  Stdout stdoutMode = Stdout::Captured;
  fs::path workingDirectory = "/";
  std::vector<std::string> prefix = {};               // a program that runs the tool, strace say
  std::optional<rlim_t> addressSpace = std::nullopt;  // a limit on the tool's memory
  std::vector<int> withoutCapabilities = {};  // out of the bounding set, as a container drops them
};

// Long enough for the slowest run (a 64 MiB file under the sanitizers); a tool that hangs is
// killed, and the test fails, instead of stalling the suite.
constexpr unsigned kTimeLimitSeconds = 120;

// The tool under test: the binary of this build, or the one QUILLFEN_TEST_BINARY names (a build
// for another architecture, say).
std::string toolBinary() {
  const char* named = std::getenv("QUILLFEN_TEST_BINARY");
  return named != nullptr && *named != '\0' ? named : QUILLFEN_BINARY;
}

// What runs the tool when it was built for another architecture: QUILLFEN_TEST_EMULATOR, such as
// qemu-aarch64-static. It is run directly, not through a shell, so that the real and effective
// user ids of a run reach the tool unchanged.
std::string emulator() {
  const char* named = std::getenv("QUILLFEN_TEST_EMULATOR");
  return named != nullptr ? named : "";
}

// The binary as a user other than root can reach it: the build tree may lie in a folder only
// root may enter (root's home, mode 0700), so such runs use a copy in the scratch area.
std::string binaryFor(const Launch& launch) {
  if (launch.realUid == 0 && launch.effectiveUid == 0) return toolBinary();
  static const std::string copy = [] {
    const fs::path path = scratchRoot / "bin" / "Quillfen";
    fs::create_directories(path.parent_path());
    fs::copy_file(toolBinary(), path, fs::copy_options::overwrite_existing);
    fs::permissions(path, fs::perms(0755));
    return path.string();
  }();
  return copy;
}

// Calls every run of the tool is made to fail, as strace's inject= specifications separated by
// "|" in QUILLFEN_TEST_INJECT: a kernel without what the confinement uses, say. A run under an
// strace of its own gets them added to it; one that traces a single path (-P) gets them only
// where the call touches that path.
std::vector<std::string> withInjections(std::vector<std::string> prefix) {
  const char* named = std::getenv("QUILLFEN_TEST_INJECT");
  if (named == nullptr || *named == '\0') return prefix;
  std::vector<std::string> injections;
  std::string calls;
  std::stringstream specs(named);
  for (std::string spec; std::getline(specs, spec, '|');) {
    injections.insert(injections.end(), {"-e", "inject=" + spec});
    calls += (calls.empty() ? "" : ",") + spec.substr(0, spec.find(':'));
  }
  if (prefix.empty() || prefix.front() != "strace") {
    std::vector<std::string> traced = {"strace",    "-f", "-qq",           "-o",
                                       "/dev/null", "-e", "trace=" + calls};
    traced.insert(traced.end(), injections.begin(), injections.end());
    traced.insert(traced.end(), prefix.begin(), prefix.end());
    return traced;
  }
  for (std::string& word : prefix) {
    if (word.starts_with("trace=")) word += "," + calls;
  }
  prefix.insert(prefix.begin() + 1, injections.begin(), injections.end());
  return prefix;
}

// Runs the binary and returns what it printed. Every run must end with status 0.
std::string runWith(const Launch& launch) {
  const std::string binary = binaryFor(launch);
  const std::vector<std::string> prefix = withInjections(launch.prefix);
  int ends[2];
  if (pipe(ends) != 0) return "pipe failed";
  if (launch.stdoutMode == Stdout::Broken) close(ends[0]);
  const pid_t child = fork();
  if (child == 0) {
    std::vector<std::string> words = prefix;
    if (!emulator().empty()) words.push_back(emulator());
    const bool direct = words.empty();
    words.push_back(direct ? "Quillfen" : binary);
    words.insert(words.end(), launch.args.begin(), launch.args.end());
    std::vector<char*> argv;
    for (auto& word : words) argv.push_back(word.data());
    argv.push_back(nullptr);
    if (chdir(launch.workingDirectory.c_str()) != 0) _exit(125);
    if (launch.stdoutMode == Stdout::Closed || launch.stdoutMode == Stdout::AllClosed) {
      close(STDOUT_FILENO);
    } else {
      dup2(ends[1], STDOUT_FILENO);
    }
    if (launch.stdoutMode == Stdout::AllClosed) {
      close(STDIN_FILENO);
      close(STDERR_FILENO);
    }
    if (launch.stdoutMode != Stdout::Broken) close(ends[0]);
    close(ends[1]);
    if (launch.addressSpace) {
      const rlimit limit{*launch.addressSpace, *launch.addressSpace};
      if (setrlimit(RLIMIT_AS, &limit) != 0) _exit(124);
    }
    // Root's capabilities after exec are those of the bounding set.
    for (const int capability : launch.withoutCapabilities) {
      if (prctl(PR_CAPBSET_DROP, capability) != 0) _exit(123);
    }
    // LeakSanitizer cannot work under ptrace; the other runs of a sanitized build look for leaks.
    if (!prefix.empty() && prefix.front() == "strace") {
      const char* options = std::getenv("ASAN_OPTIONS");
      const std::string withoutLeaks = std::string(options ? options : "") + ":detect_leaks=0";
      setenv("ASAN_OPTIONS", withoutLeaks.c_str(), 1);
    }
    alarm(kTimeLimitSeconds);
    if (setresuid(launch.realUid, launch.effectiveUid, launch.effectiveUid) != 0) _exit(126);
    if (direct) {
      execv(binary.c_str(), argv.data());
    } else {
      execvp(argv[0], argv.data());
    }
    _exit(127);
  }
  close(ends[1]);
  std::string output;
  if (launch.stdoutMode != Stdout::Broken) {
    char buffer[4096];
    for (ssize_t got; (got = read(ends[0], buffer, sizeof buffer)) > 0;) output.append(buffer, got);
    close(ends[0]);
  }
  int status = 0;
  waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status)) << "killed by signal " << WTERMSIG(status);
  EXPECT_EQ(WEXITSTATUS(status), 0);
  return output;
}

std::string run(std::vector<std::string> args) {
  return runWith(Launch{std::move(args)});
}

// A compact object of members "0": "x", "1": "x", ... of at least `size` bytes.
std::string membersOfAtLeast(std::size_t size) {
  std::string content = "{";
  for (int i = 0; content.size() < size; ++i)
    content += (i ? ",\"" : "\"") + std::to_string(i) + "\":\"x\"";
  return content + "}";
}

std::string repeated(const std::string& text, std::size_t times) {
  std::string out;
  for (std::size_t i = 0; i < times; ++i) out += text;
  return out;
}

std::string jsonString(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

constexpr const char* kIndented =
    "{\n  \"b\": \"2\",\n  \"a\": null,\n  \"IsImagedComputer\": \"false\"\n}\n";
constexpr const char* kMarked = "{\n\"IsImagedComputer\": \"true\",\n\"a\": \"\",\n\"b\": \"2\"\n}";

// Each test starts with no agent settings at any location and an empty agent directory.
class EndToEnd : public ::testing::Test {
 protected:
  fs::path agent;
  fs::path conf;
  fs::path details;
  std::vector<fs::path> mounts;

  void SetUp() override {
    // A packager's build, as an ordinary user or in a chroot without namespaces, skips saying
    // why; CI runs as root and fails on any skip (.ci/check-skips).
    static const std::string sandboxFailure = enterSandbox();
    if (!sandboxFailure.empty()) GTEST_SKIP() << "no sandbox: " << sandboxFailure;
    for (const char* top : {"/etc/vorn_agent", "/etc/brimvale", "/etc/marrowgateagent"}) {
      fs::remove_all(top);
    }
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    agent = scratchRoot / (std::string(info->name()) + "-agent");
    fs::remove_all(agent);
    conf = agent / "conf";
    details = conf / "SystemDetails.json";
    fs::create_directories(conf);
  }
  void TearDown() override {
    for (auto it = mounts.rbegin(); it != mounts.rend(); ++it) umount2(it->c_str(), MNT_DETACH);
  }

  void settingsAt(int location, const std::string& content) {
    writeFile(kLocations[location], content);
  }
  void pointAgentAt(int location, const std::string& directory) {
    settingsAt(location, "{\"DIRECTORY_PATH\": " + jsonString(directory) + "}");
  }
  void installAgent(const std::string& detailsContent = kIndented) {
    pointAgentAt(0, agent.string());
    writeFile(details, detailsContent);
  }
  std::string writeFailure() const {
    return "Unable to write the updated System Details File : " + details.string() + "\n";
  }
  // Another writer replaces the file at once, as an agent would.
  void replaceDetails(const std::string& content) {
    writeFile(agent / "theirs.json", content);
    fs::rename(agent / "theirs.json", details);
  }
  void mountTmpfs(const fs::path& where, const std::string& options) {
    ASSERT_EQ(mount("quillfen", where.c_str(), "tmpfs", 0, options.c_str()), 0)
        << errnoText("mount");
    mounts.push_back(where);
  }
};

TEST_F(EndToEnd, RefusesAnyoneWhoseRealUserIsNotRoot) {
  installAgent();
  for (const uid_t effective : {1000u, 0u}) {
    for (const auto& args : std::vector<std::vector<std::string>>{{}, {"set"}, {"reset"}, {"x"}}) {
      Launch launch{args, 1000, effective};
      EXPECT_EQ(runWith(launch), "Please run with Super User privileges\n") << "euid " << effective;
    }
  }
  EXPECT_EQ(readFile(details), kIndented);
}

TEST_F(EndToEnd, AnswersAMissingOrWrongCommandWordWithTheUsage) {
  installAgent();
  EXPECT_EQ(run({}), "Insufficient arguments to call.\n"s + kUsage);
  for (const std::string word : {"Set", "SET", "resets", "set ", " set", "", "RESET", "sett"}) {
    EXPECT_EQ(run({word}), "Incorrect argument\n"s + kUsage) << "word: [" << word << "]";
  }
  EXPECT_EQ(readFile(details), kIndented);
}

TEST_F(EndToEnd, SetAndResetRewriteTheFileInTheFixedLayout) {
  installAgent();
  EXPECT_EQ(run({"set"}), "Machine Marked as Image\n");
  EXPECT_EQ(readFile(details), kMarked);
  EXPECT_EQ(run({"set", "ignored", "words"}), "Machine Marked as Image\n");
  EXPECT_EQ(readFile(details), kMarked);
  EXPECT_EQ(run({"reset"}), "Machine Marked as Not Image\n");
  EXPECT_EQ(readFile(details),
            "{\n\"IsImagedComputer\": \"false\",\n\"a\": \"\",\n\"b\": \"2\"\n}");
  EXPECT_EQ(entries(conf), std::vector<std::string>{"SystemDetails.json"});
}

TEST_F(EndToEnd, WritesWhateverTheFileHeldInTheFixedLayout) {
  struct Case {
    std::string before;
    std::string word;
    std::string after;
  };
  const std::vector<Case> cases = {
      {"{}", "reset", "{\n\"IsImagedComputer\": \"false\"\n}"},
      {"{\"z\": \"1\"}", "reset", "{\n\"IsImagedComputer\": \"false\",\n\"z\": \"1\"\n}"},
      // A file holding only null is taken as an empty table.
      {"null", "set", "{\n\"IsImagedComputer\": \"true\"\n}"},
      {"{\"IsImagedComputer\": \"x\", \"IsImagedComputer\": \"y\", \"isImagedComputer\": \"z\"}",
       "set", "{\n\"IsImagedComputer\": \"true\",\n\"isImagedComputer\": \"z\"\n}"},
      {"{\"k\": \"a\\/b\\u0041<\xFF\"}", "set",
       "{\n\"IsImagedComputer\": \"true\",\n\"k\": \"a/bA\\u003c\xEF\xBF\xBD\"\n}"},
      {"{\"d\": \"x\", \"d\": \"y\"}", "reset",
       "{\n\"IsImagedComputer\": \"false\",\n\"d\": \"y\"\n}"},
      // Each '<' is written in six bytes: as much as any byte of a file can grow.
      {"{\"v\":\"" + std::string(400, '<') + "\"}", "set",
       "{\n\"IsImagedComputer\": \"true\",\n\"v\": \"" + repeated("\\u003c", 400) + "\"\n}"},
  };
  for (const auto& [before, word, after] : cases) {
    installAgent(before);
    EXPECT_EQ(run({word}),
              word == "set" ? "Machine Marked as Image\n" : "Machine Marked as Not Image\n");
    EXPECT_EQ(readFile(details), after) << "before: " << before;
  }
}

TEST_F(EndToEnd, LeavesACorruptedFileByteIdentical) {
  const std::vector<std::string> corrupted = {
      "",
      "{\"a\": 1}",
      "{\"a\": true}",
      "{\"IsImagedComputer\": false}",
      "{\"a\": {}}",
      "\xEF\xBB\xBF{}",
      "{} trailing",
      "{\"a\": \"\0\"}"s,
      "{\"a\": \"1\"",
      "[]",
      "{\"a\": " + std::string(1'000'000, '[') + std::string(1'000'000, ']') + "}",
  };
  for (const auto& content : corrupted) {
    installAgent(content);
    EXPECT_EQ(run({"set"}), "Corrupted System Details File : " + details.string() + "\n");
    EXPECT_EQ(readFile(details), content);
    EXPECT_EQ(entries(conf), std::vector<std::string>{"SystemDetails.json"});
  }
}

TEST_F(EndToEnd, ChoosesTheFirstPresentSettingsLocation) {
  writeFile(details, kIndented);
  const std::string corrupted = "{\"DIRECTORY_PATH\": 7}";
  const std::string unable = "Unable to determine Agent Installed Directory.\n"s + kHint;
  const auto corruptedAt = [](int location) {
    return "Corrupted Agent Settings File : "s + kLocations[location] + "\n";
  };

  // Location 2 is read when it alone exists, and a fault there names it.
  settingsAt(1, corrupted);
  EXPECT_EQ(run({"set"}), corruptedAt(1));
  pointAgentAt(1, agent.string());
  EXPECT_EQ(run({"set"}), "Machine Marked as Image\n");

  // Location 1 wins over location 2.
  settingsAt(0, corrupted);
  EXPECT_EQ(run({"set"}), corruptedAt(0));

  // A dangling link at location 1 counts as absent.
  fs::remove(kLocations[0]);
  fs::create_symlink("/nowhere/settings.json", kLocations[0]);
  EXPECT_EQ(run({"set"}), "Machine Marked as Image\n");

  // A directory at location 1 counts as present, and its read fails.
  fs::remove(kLocations[0]);
  fs::create_directory(kLocations[0]);
  EXPECT_EQ(run({"set"}), unable);

  // With none of the three, location 3 is read and missing.
  fs::remove_all("/etc/vorn_agent");
  fs::remove_all("/etc/brimvale");
  EXPECT_EQ(run({"set"}), unable);

  // Location 3 is used when it exists.
  settingsAt(2, corrupted);
  EXPECT_EQ(run({"set"}), corruptedAt(2));
  pointAgentAt(2, agent.string());
  writeFile(details, "{}");
  EXPECT_EQ(run({"reset"}), "Machine Marked as Not Image\n");
  EXPECT_EQ(readFile(details), "{\n\"IsImagedComputer\": \"false\"\n}");
}

TEST_F(EndToEnd, BuildsTheDetailsPathFromTheDirectoryAsWritten) {
  writeFile(details, "{}");
  const auto unreadable = [](const std::string& path) {
    return "Unable to read the System Details : " + path + "\n" + kHint;
  };
  struct Case {
    std::string settings;
    std::string output;
  };
  const std::string missing = (agent / "missing").string();
  const std::vector<Case> cases = {
      {"null", unreadable("/conf/SystemDetails.json")},
      {"{}", unreadable("/conf/SystemDetails.json")},
      {"{\"directory_path\": " + jsonString(agent.string()) + "}",
       unreadable("/conf/SystemDetails.json")},
      {"{\"DIRECTORY_PATH\": null}", unreadable("/conf/SystemDetails.json")},
      {"{\"DIRECTORY_PATH\": " + jsonString(missing + "/") + "}",
       unreadable(missing + "//conf/SystemDetails.json")},
      // A NUL byte in the directory never cuts the path short.
      {"{\"DIRECTORY_PATH\": \"" + agent.string() + "\\u0000\"}",
       unreadable(agent.string() + "\0/conf/SystemDetails.json"s)},
      {"{\"DIRECTORY_PATH\": \"" + agent.string() + "/\", \"Other\": 3}",
       "Corrupted Agent Settings File : "s + kLocations[0] + "\n"},
      {"", "Corrupted Agent Settings File : "s + kLocations[0] + "\n"},
      {"{\"DIRECTORY_PATH\": " + jsonString(agent.string() + "/") + "}",
       "Machine Marked as Image\n"},
  };
  for (const auto& [settings, output] : cases) {
    settingsAt(0, settings);
    EXPECT_EQ(run({"set"}), output) << "settings: " << settings;
  }
  EXPECT_EQ(readFile(details), "{\n\"IsImagedComputer\": \"true\"\n}");

  // A relative directory is taken from the working directory.
  pointAgentAt(0, agent.filename().string());
  writeFile(details, "{}");
  EXPECT_EQ(runWith(Launch{{"reset"}, 0, 0, Stdout::Captured, scratchRoot}),
            "Machine Marked as Not Image\n");
  EXPECT_EQ(readFile(details), "{\n\"IsImagedComputer\": \"false\"\n}");
}

TEST_F(EndToEnd, ADirectoryAtTheDetailsPathIsUnreadable) {
  pointAgentAt(0, agent.string());
  fs::create_directory(details);
  EXPECT_EQ(run({"set"}), "Unable to read the System Details : " + details.string() + "\n" + kHint);
  EXPECT_TRUE(fs::is_directory(details));
}

// User attributes need a file system that takes them, which the scratch tmpfs is not before
// Linux 6.6: the agent lives on the temporary directory's file system instead.
TEST_F(EndToEnd, KeepsOwnerGroupModeAndExtendedAttributes) {
  const test_files::ScratchDirectory elsewhere;
  agent = elsewhere.path / "agent";
  conf = agent / "conf";
  details = conf / "SystemDetails.json";
  fs::create_directories(conf);
  installAgent();
  ASSERT_EQ(chown(details.c_str(), 1234, 5678), 0);
  ASSERT_EQ(chmod(details.c_str(), 06640), 0);
  ASSERT_EQ(setxattr(details.c_str(), "trusted.quillfen", "label", 5, 0), 0)
      << errnoText("setxattr");
  ASSERT_EQ(setxattr(details.c_str(), "user.quillfen", "note", 4, 0), 0) << errnoText("setxattr");
  // A name as long as the kernel allows: the names no longer fit the list's buffer on the stack.
  const std::string longName = "user." + std::string(250, 'q');
  ASSERT_EQ(setxattr(details.c_str(), longName.c_str(), "long", 4, 0), 0) << errnoText("setxattr");
  EXPECT_EQ(run({"set"}), "Machine Marked as Image\n");
  EXPECT_EQ(readFile(details), kMarked);
  struct stat st {};
  ASSERT_EQ(stat(details.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 5678u);
  EXPECT_EQ(st.st_mode & 07777, 06640u);
  char value[16] = {};
  EXPECT_EQ(getxattr(details.c_str(), "trusted.quillfen", value, sizeof value), 5);
  EXPECT_STREQ(value, "label");
  EXPECT_EQ(getxattr(details.c_str(), "user.quillfen", value, sizeof value), 4);
  EXPECT_EQ(getxattr(details.c_str(), longName.c_str(), value, sizeof value), 4);
}

std::optional<std::string> attribute(const fs::path& path, const char* name) {
  char value[256];
  const ssize_t size = getxattr(path.c_str(), name, value, sizeof value);
  if (size < 0) return std::nullopt;
  return std::string(value, static_cast<std::size_t>(size));
}

TEST_F(EndToEnd, CarriesTheAclOverExactly) {
  const std::string acl = aclGrantingUser1234();
  installAgent();
  ASSERT_EQ(setxattr(details.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0)
      << errnoText("setxattr");
  const auto before = attribute(details, "system.posix_acl_access");
  EXPECT_EQ(run({"set"}), "Machine Marked as Image\n");
  EXPECT_EQ(attribute(details, "system.posix_acl_access"), before);

  // A default ACL on the directory must not give the new file an ACL the old one never had.
  installAgent();
  ASSERT_EQ(removexattr(details.c_str(), "system.posix_acl_access"), 0);
  ASSERT_EQ(setxattr(conf.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0), 0);
  EXPECT_EQ(run({"reset"}), "Machine Marked as Not Image\n");
  EXPECT_EQ(attribute(details, "system.posix_acl_access"), std::nullopt);
}

TEST_F(EndToEnd, FollowsASymbolicLinkAndKeepsIt) {
  pointAgentAt(0, agent.string());
  writeFile(agent / "real" / "details.json", kIndented);
  fs::create_symlink("../real/details.json", details);
  EXPECT_EQ(run({"set"}), "Machine Marked as Image\n");
  EXPECT_TRUE(fs::is_symlink(details));
  EXPECT_EQ(fs::read_symlink(details), "../real/details.json");
  EXPECT_EQ(readFile(agent / "real" / "details.json"), kMarked);
  EXPECT_EQ(entries(agent / "real"), std::vector<std::string>{"details.json"});
  EXPECT_EQ(entries(conf), std::vector<std::string>{"SystemDetails.json"});
}

TEST_F(EndToEnd, AFullFileSystemLeavesTheFileAsItWas) {
  pointAgentAt(0, agent.string());
  mountTmpfs(conf, "size=8k");
  // Two pages of members fill the file system: there is no room for the new copy.
  const std::string content = membersOfAtLeast(7000);
  writeFile(details, content);
  ASSERT_EQ(readFile(details), content) << "the fixture itself did not fit";
  EXPECT_EQ(run({"set"}), writeFailure());
  EXPECT_EQ(readFile(details), content);
  EXPECT_EQ(entries(conf), std::vector<std::string>{"SystemDetails.json"});
}

// A parser whose layout is never taken, because writing it failed, is stopped and waited for
// before the tool exits: none is left behind for whoever started the tool to reap.
TEST_F(EndToEnd, LeavesNoParserBehindWhenTheWriteFails) {
  pointAgentAt(0, agent.string());
  mountTmpfs(conf, "size=192k");
  // The file takes 40 of the file system's 48 pages, so the first piece of the new copy already
  // fails, with about 120 KB of the layout still to come: more than the pipe holds, so the
  // parser is still sending when the tool gives up.
  const std::string content = membersOfAtLeast(160000);
  writeFile(details, content);
  ASSERT_EQ(readFile(details), content) << "the fixture itself did not fit";
  // Whatever the tool leaves behind becomes this process's child. One still running is given a
  // few seconds to end, so that the test fails on it instead of waiting for ever.
  ASSERT_EQ(prctl(PR_SET_CHILD_SUBREAPER, 1), 0) << errnoText("prctl");
  EXPECT_EQ(run({"set"}), writeFailure());
  pid_t leftBehind = 0;
  int error = 0;
  for (int tries = 0; leftBehind == 0 && tries < 50; ++tries) {
    if (tries > 0) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    leftBehind = waitpid(-1, nullptr, WNOHANG | __WALL);
    error = errno;
  }
  prctl(PR_SET_CHILD_SUBREAPER, 0);
  EXPECT_EQ(leftBehind, -1) << "a process the tool started outlived it";
  EXPECT_EQ(error, ECHILD);
  EXPECT_EQ(readFile(details), content);
}

// A set-group-id bit is carried over whatever root lacks: the new file is made as the file's own
// group, which may keep the bit without CAP_FSETID. Where the group cannot be taken either (no
// CAP_SETGID), the file is made root's and given its group, and then the kernel drops the bit
// without CAP_FSETID and says nothing: the tool leaves the file as it was and says the write
// failed, rather than mark a file that lost the bit.
TEST_F(EndToEnd, ASetGroupIdBitIsCarriedOverOrTheWriteFails) {
  // Where capset is refused, the capabilities a change of file system ids takes away cannot be
  // made effective again, so files are made as root there, as without CAP_SETGID.
  const char* injected = std::getenv("QUILLFEN_TEST_INJECT");
  const bool capsetRefused =
      injected != nullptr && std::string_view(injected).find("capset") != std::string_view::npos;
  const std::vector<std::pair<std::vector<int>, bool>> cases = {
      {{}, true}, {{CAP_FSETID}, !capsetRefused}, {{CAP_FSETID, CAP_SETGID}, false}};
  for (const auto& [without, marked] : cases) {
    installAgent();
    ASSERT_EQ(chown(details.c_str(), 990, 990), 0) << errnoText("chown");
    ASSERT_EQ(chmod(details.c_str(), 02640), 0) << errnoText("chmod");
    Launch launch{{"set"}};
    launch.withoutCapabilities = without;
    EXPECT_EQ(runWith(launch), marked ? "Machine Marked as Image\n" : writeFailure());
    EXPECT_EQ(readFile(details), marked ? kMarked : kIndented) << without.size();
    struct stat st {};
    ASSERT_EQ(stat(details.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 02640u) << without.size();
    EXPECT_EQ(st.st_uid, 990u);
    EXPECT_EQ(st.st_gid, 990u);
    EXPECT_EQ(entries(conf), std::vector<std::string>{"SystemDetails.json"});
  }
}

TEST_F(EndToEnd, AReadOnlyFileSystemLeavesTheFileAsItWas) {
  installAgent();
  ASSERT_EQ(mount(conf.c_str(), conf.c_str(), nullptr, MS_BIND, nullptr), 0) << errnoText("bind");
  mounts.push_back(conf);
  ASSERT_EQ(mount(nullptr, conf.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr), 0)
      << errnoText("remount");
  EXPECT_EQ(run({"set"}), writeFailure());
  EXPECT_EQ(readFile(details), kIndented);
  EXPECT_EQ(entries(conf), std::vector<std::string>{"SystemDetails.json"});
}

TEST_F(EndToEnd, WorksOnWithStandardOutputClosedOrBroken) {
  for (const Stdout mode : {Stdout::Closed, Stdout::Broken, Stdout::AllClosed}) {
    installAgent();
    EXPECT_EQ(runWith(Launch{{"set"}, 0, 0, mode}), "");
    EXPECT_EQ(readFile(details), kMarked) << "mode " << static_cast<int>(mode);
    EXPECT_EQ(entries(conf), std::vector<std::string>{"SystemDetails.json"});
  }
}

TEST_F(EndToEnd, HandlesA64MiBFile) {
  const std::string blob(64 << 20, 'q');
  installAgent("{\"IsImagedComputer\": \"false\", \"blob\": \"" + blob + "\"}");
  EXPECT_EQ(run({"set"}), "Machine Marked as Image\n");
  EXPECT_TRUE(readFile(details) ==
              "{\n\"IsImagedComputer\": \"true\",\n\"blob\": \"" + blob + "\"\n}");
}

std::string unreadableDetails(const fs::path& path) {
  return "Unable to read the System Details : " + path.string() + "\n" + kHint;
}

// A link root did not make is followed only when its owner owns the folder that holds it and
// what it leads to, anywhere on the path: otherwise whoever could write a folder on the way could
// have root read or rewrite a file of someone else's.
TEST_F(EndToEnd, FollowsOnlyLinksWhoseOwnerCouldMakeTheChangeAnyway) {
  const fs::path victim = "/etc/victim.json";
  const std::string secret = "{\"token\": \"s3cret\"}";
  const fs::path shared = scratchRoot / "shared-tmp";
  const fs::path rootConf = "/etc/root-conf";
  const auto owned = [](const fs::path& path, uid_t owner) {
    ASSERT_EQ(lchown(path.c_str(), owner, owner), 0) << path;
  };
  struct Case {
    std::string what;
    std::function<void()> place;  // the links, once the agent is installed as root's
    fs::path directory;           // DIRECTORY_PATH
    fs::path untouched;           // a file the run must leave as it was, if any
    std::string untouchedContent;
  };
  const std::vector<Case> cases = {
      {"the folder owner's link to a root-only file elsewhere",
       [&] {
         owned(conf, 1000);
         fs::remove(details);
         fs::create_symlink(victim, details);
         owned(details, 1000);
       },
       agent, victim, secret},
      {"root's link to a root-only file, moved into the folder owner's conf",
       [&] {
         owned(conf, 1000);
         fs::remove(details);
         fs::create_symlink(victim, details);
       },
       agent, victim, secret},
      {"a link planted in a world-writable folder on the agent directory's path",
       [&] {
         fs::create_directories(shared);
         fs::permissions(shared, fs::perms(01777));
         fs::remove(shared / "agent");
         fs::create_symlink(agent, shared / "agent");
         owned(shared / "agent", 1000);
       },
       shared / "agent", "", ""},
      {"a conf link by the agent folder's owner to a folder of root's",
       [&] {
         owned(agent, 1000);
         writeFile(rootConf / "SystemDetails.json", secret);
         fs::remove_all(conf);
         fs::create_symlink(rootConf, conf);
         owned(conf, 1000);
       },
       agent, rootConf / "SystemDetails.json", secret},
      {"a link by someone other than the folder's owner",
       [&] {
         fs::permissions(conf, fs::perms(01777));
         writeFile(agent / "elsewhere.json", kIndented);
         fs::remove(details);
         fs::create_symlink(agent / "elsewhere.json", details);
         owned(details, 1000);
       },
       agent, agent / "elsewhere.json", kIndented},
  };
  for (const auto& [what, place, directory, untouched, untouchedContent] : cases) {
    writeFile(victim, secret);
    ASSERT_EQ(chmod(victim.c_str(), 0600), 0);
    installAgent();
    place();
    pointAgentAt(0, directory.string());
    EXPECT_EQ(run({"set"}), unreadableDetails(directory / "conf" / "SystemDetails.json")) << what;
    if (!untouched.empty()) {
      EXPECT_EQ(readFile(untouched), untouchedContent) << what;
    }
    EXPECT_EQ(readFile(victim), secret) << what;
    fs::remove_all(rootConf);
    fs::remove_all(agent);
    fs::create_directories(conf);
  }

  // The same rule at the settings file: an untrusted link there leaves it unreadable.
  ASSERT_EQ(chown("/etc/vorn_agent", 1000, 1000), 0);
  writeFile(agent / "settings.json", "{\"DIRECTORY_PATH\": " + jsonString(agent.string()) + "}");
  fs::remove(kLocations[0]);
  fs::create_symlink(agent / "settings.json", kLocations[0]);
  ASSERT_EQ(lchown(kLocations[0], 2000, 2000), 0);
  EXPECT_EQ(run({"set"}), "Unable to determine Agent Installed Directory.\n"s + kHint);
}

// The folder owner's link to a file of its own is followed, and the file keeps its owner; so is
// root's link in root's folder.
TEST_F(EndToEnd, FollowsTheOwnersLinkToItsOwnFileAndRootsLinks) {
  for (const uid_t linkOwner : {1000u, 0u}) {
    installAgent();
    ASSERT_EQ(chown(conf.c_str(), linkOwner, 1000), 0);
    const fs::path own = conf / "own.json";
    writeFile(own, kIndented);
    ASSERT_EQ(chown(own.c_str(), linkOwner, 1000), 0);
    fs::remove(details);
    fs::create_symlink("own.json", details);
    ASSERT_EQ(lchown(details.c_str(), linkOwner, linkOwner), 0);
    EXPECT_EQ(run({"set"}), "Machine Marked as Image\n") << "link of " << linkOwner;
    EXPECT_EQ(readFile(own), kMarked);
    struct stat st {};
    ASSERT_EQ(stat(own.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, linkOwner == 0 ? 0u : 1000u);
    EXPECT_TRUE(fs::is_symlink(details));
    EXPECT_EQ(entries(conf), (std::vector<std::string>{"SystemDetails.json", "own.json"}));
  }
}

// Only regular files are read: a FIFO would block the read for ever, and a device has no end.
TEST_F(EndToEnd, RefusesAFifoOrADeviceAtOnce) {
  const std::string unableSettings = "Unable to determine Agent Installed Directory.\n"s + kHint;
  struct Case {
    std::string what;
    std::function<void()> place;
    std::string output;
  };
  const std::vector<Case> cases = {
      {"FIFO at the details path", [&] { ASSERT_EQ(mkfifo(details.c_str(), 0600), 0); },
       unreadableDetails(details)},
      {"link to /dev/zero", [&] { fs::create_symlink("/dev/zero", details); },
       unreadableDetails(details)},
      {"FIFO at the first settings location",
       [&] {
         fs::remove(kLocations[0]);
         ASSERT_EQ(mkfifo(kLocations[0], 0600), 0);
       },
       unableSettings},
  };
  for (const auto& [what, place, output] : cases) {
    pointAgentAt(0, agent.string());
    fs::remove(details);
    place();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(run({"set"}), output) << what;
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5)) << what;
  }
}

// The tool takes nothing from its environment and never reaches for the network: a run with no
// environment, and one with a hostile one, do exactly what any run does, and a traced run makes
// no network call at all.
TEST_F(EndToEnd, TakesNothingFromTheEnvironmentAndNoNetwork) {
  const fs::path trace = scratchRoot / "network.trace";
  // A sanitized build's runtime still needs its own settings, which are the sanitizer's, not the
  // tool's: it cannot look for leaks when the suite runs it under strace.
  std::vector<std::string> empty = {"env", "-i"};
#ifdef QUILLFEN_INSTRUMENTED
  empty.push_back("ASAN_OPTIONS=detect_leaks=0");
#endif
  const std::vector<std::vector<std::string>> prefixes = {
      empty,
      {"env", "TMPDIR=/nonexistent", "HOME=/proc", "PATH=/nonexistent", "LANG=xx_XX.bogus",
       "LC_ALL=tr_TR.UTF-8", "POSIXLY_CORRECT=1", "PWD=/etc", "MALLOC_PERTURB_=165",
       "TZ=/dev/zero"},
      {"strace", "-f", "-qq", "-o", trace.string(), "-e", "trace=%network", "-e", "signal=none"},
  };
  for (const auto& prefix : prefixes) {
    installAgent();
    Launch launch{{"set"}};
    launch.prefix = prefix;
    EXPECT_EQ(runWith(launch), "Machine Marked as Image\n") << prefix[1];
    EXPECT_EQ(readFile(details), kMarked) << prefix[1];
  }
  // The calls the confinement suite refuses are traced too, and marked so. The one socket is the
  // local pair on which the helper takes its jobs: no other is ever made, so every message
  // sent or received goes on it.
  std::istringstream traced(readFile(trace));
  // A call interrupted by another process's is judged where it resumes, with its result.
  const std::regex local(
      R"(^[0-9]+ +(socketpair\(AF_UNIX, SOCK_SEQPACKET\|SOCK_CLOEXEC, 0, |(sendmsg|recvmsg)\(|<\.\.\. (sendmsg|recvmsg) resumed>))");
  for (std::string line; std::getline(traced, line);) {
    if (line.ends_with("<unfinished ...>")) continue;
    EXPECT_TRUE(line.ends_with("(INJECTED)") || std::regex_search(line, local)) << line;
  }
}

// A link on procfs leads where the kernel says, not where its text does: the working folder of a
// process, once hidden under another mount, is still where /proc/PID/cwd leads, while its text
// names whatever now covers it. Such a link is never followed.
TEST_F(EndToEnd, NeverFollowsALinkOnProcfs) {
  installAgent();
  const pid_t inside = fork();
  ASSERT_GE(inside, 0);
  if (inside == 0) {
    if (chdir(agent.c_str()) == 0) pause();
    _exit(0);
  }
  const fs::path cwd = "/proc/" + std::to_string(inside) + "/cwd";
  for (int i = 0; i < 500 && fs::read_symlink(cwd) != agent; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  ASSERT_EQ(fs::read_symlink(cwd), agent);
  mountTmpfs(agent, "mode=0755");
  const std::string decoy = "{\"Decoy\": \"yes\"}";
  writeFile(details, decoy);
  pointAgentAt(0, cwd.string());
  EXPECT_EQ(run({"set"}), unreadableDetails(cwd / "conf" / "SystemDetails.json"));
  EXPECT_EQ(readFile(details), decoy);
  kill(inside, SIGKILL);
  waitpid(inside, nullptr, 0);
  ASSERT_EQ(umount2(agent.c_str(), MNT_DETACH), 0);
  mounts.pop_back();
  EXPECT_EQ(readFile(details), kIndented);

  // The same for the tool's own /proc/self, whose text is a number.
  Launch launch{{"set"}};
  launch.workingDirectory = agent;
  pointAgentAt(0, "/proc/self/cwd");
  EXPECT_EQ(runWith(launch), unreadableDetails("/proc/self/cwd/conf/SystemDetails.json"));
  EXPECT_EQ(readFile(details), kIndented);
}

bool setFolderFlags(const fs::path& folder, int flags) {
  const int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return false;
  const bool set = ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  close(fd);
  return set;
}

// In an append-only folder a new file could be named but neither renamed over the file nor
// removed again; an immutable one takes no new file. Either way the file is left as it was, and
// nothing else.
TEST_F(EndToEnd, AnAppendOnlyOrImmutableFolderIsLeftAsItWas) {
  for (const int flag : {FS_APPEND_FL, FS_IMMUTABLE_FL}) {
    fs::remove_all(conf);
    installAgent();
    ASSERT_TRUE(setFolderFlags(conf, flag)) << errnoText("FS_IOC_SETFLAGS");
    EXPECT_EQ(run({"set"}), writeFailure()) << flag;
    const std::vector<std::string> left = entries(conf);
    ASSERT_TRUE(setFolderFlags(conf, 0));
    EXPECT_EQ(left, std::vector<std::string>{"SystemDetails.json"}) << flag;
    EXPECT_EQ(readFile(details), kIndented) << flag;
  }
}

#ifndef QUILLFEN_INSTRUMENTED
// Not built with the sanitizers: they reserve terabytes of address space at start-up, so no
// sanitized process runs under a limit on it.
TEST_F(EndToEnd, AFileTooLargeForMemoryIsUnreadable) {
  // An emulator needs room of its own: qemu-user takes 128 MiB for translated code alone.
  const std::size_t room = emulator().empty() ? 0 : std::size_t{256} << 20;
  const std::size_t blob = (std::size_t{96} << 20) + room;
  installAgent("{\"blob\": \"" + std::string(blob, 'q') + "\"}");
  Launch launch{{"set"}};
  launch.addressSpace = static_cast<rlim_t>((std::size_t{64} << 20) + room);
  // Standard error joins the output: nothing may appear there either.
  launch.prefix = {"/bin/sh", "-c", "exec \"$0\" \"$@\" 2>&1"};
  EXPECT_EQ(runWith(launch), unreadableDetails(details));
  EXPECT_EQ(fs::file_size(details), blob + 12);
}
#endif

// Runs the tool under strace, which delays its calls of fchown, the first call of its write, as
// `injection` says, and logs the calls it traces to `log`.
std::vector<std::string> pausedAtFchown(const std::string& injection,
                                        const fs::path& log = "/dev/null") {
  return {"strace",       "-f",         "-qq",
          "-o",           log.string(), "-e",
          "trace=fchown", "-e",         "inject=fchown:" + injection};
}

// Runs the tool under strace tracing only the calls `calls` that touch `file` (-P), with the
// inject= specifications `injections`.
std::vector<std::string> tracedOnFile(const fs::path& file, const std::string& calls,
                                      const std::vector<std::string>& injections) {
  std::vector<std::string> prefix = {"strace",      "-f", "-qq",           "-o", "/dev/null", "-P",
                                     file.string(), "-e", "trace=" + calls};
  for (const std::string& injection : injections) {
    prefix.insert(prefix.end(), {"-e", "inject=" + injection});
  }
  return prefix;
}

// The next inotify event on `watch`, a watch on one file, whose events carry no name, so they
// are read one at a time; 0 after `seconds` without one.
std::uint32_t nextEvent(int watch, int seconds = 10) {
  pollfd ready{watch, POLLIN, 0};
  if (poll(&ready, 1, seconds * 1000) != 1) return 0;
  inotify_event event{};
  if (read(watch, &event, sizeof event) != static_cast<ssize_t>(sizeof event)) return 0;
  return event.mask;
}

// Waits for the next inotify event of one of `kinds` on `watch`; false after a minute without one
// (a traced tool in an emulated machine, with other work on its cores, can take more than ten
// seconds to start).
bool awaitEvent(int watch, std::uint32_t kinds) {
  for (std::uint32_t mask; (mask = nextEvent(watch, 60)) != 0;) {
    if ((mask & kinds) != 0) return true;
  }
  return false;
}

// Another writer changes the file once the tool has read it (at the first read of its bytes, so
// never before), while the tool, paused by strace at the start of its write, holds what it read.
// The writer's change is kept and the tool marks the file as it now is.
TEST_F(EndToEnd, KeepsAChangeAnotherWriterMadeMeanwhile) {
  installAgent();
  const int watch = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(inotify_add_watch(watch, details.c_str(), IN_ACCESS), 0) << errnoText("inotify");
  bool changed = false;
  std::thread writer([&] {
    if (!awaitEvent(watch, IN_ACCESS)) return;
    replaceDetails("{\"IsImagedComputer\": \"false\", \"Added\": \"yes\"}");
    changed = true;
  });
  Launch launch{{"set"}};
  launch.prefix = pausedAtFchown("delay_enter=500000:when=1");
  EXPECT_EQ(runWith(launch), "Machine Marked as Image\n");
  writer.join();
  close(watch);
  EXPECT_TRUE(changed) << "the tool never read the file";
  EXPECT_EQ(readFile(details), "{\n\"Added\": \"yes\",\n\"IsImagedComputer\": \"true\"\n}");
  EXPECT_EQ(entries(conf), std::vector<std::string>{"SystemDetails.json"});
}

// A change in place of the same size can leave the file's status as the tool saw it: where file
// times are coarse (every file system before Linux 6.13; ramfs still), when it falls in the clock
// tick of the one before; and on every kernel when it is a store through a shared mapping, which
// changes the file's times only at the first store to a page, when it faults, and never again
// while the page stays writable. The second makes the case certain: the writer's mapping takes
// its first store before the tool looks, and its second once the tool has read the file. The tool
// still sees the change, by the bytes, and keeps it. The file system is ramfs, or the one
// QUILLFEN_TEST_MAPPED_FS names: a type to mount (tmpfs) or an empty folder on one already
// mounted (ext4, say), bound in place of the agent's folder.
TEST_F(EndToEnd, KeepsAChangeInPlaceThatTheFileTimesMiss) {
  pointAgentAt(0, agent.string());
  const char* named = std::getenv("QUILLFEN_TEST_MAPPED_FS");
  const std::string fileSystem = named != nullptr && *named != '\0' ? named : "ramfs";
  if (fileSystem.starts_with('/')) {
    ASSERT_EQ(mount(fileSystem.c_str(), conf.c_str(), nullptr, MS_BIND, nullptr), 0)
        << errnoText("bind " + fileSystem);
  } else {
    ASSERT_EQ(mount("quillfen", conf.c_str(), fileSystem.c_str(), 0, "mode=0755"), 0)
        << errnoText(fileSystem);
  }
  mounts.push_back(conf);
  const auto member = [](char c) {
    return "{\"Writer\": \"" + std::string(4, c) + "\", \"IsImagedComputer\": \"false\"}";
  };
  const std::size_t size = member('a').size();
  // Writeback between the two stores (a disk's flusher) would protect the page again, so that
  // the second store faults and changes the times: such a run is made again.
  bool unseenByStatus = false;
  for (int run = 0; run < 3 && !unseenByStatus; ++run) {
    writeFile(details, member('a'));
    const int fd = open(details.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0) << errnoText("open");
    void* mapped = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
    ASSERT_NE(mapped, MAP_FAILED) << errnoText("mmap");
    std::memcpy(mapped, member('b').data(), size);
    struct stat seen {};
    ASSERT_EQ(fstat(fd, &seen), 0);
    const int watch = inotify_init1(IN_CLOEXEC);
    ASSERT_GE(inotify_add_watch(watch, details.c_str(), IN_ACCESS), 0) << errnoText("inotify");
    std::thread writer([&] {
      if (!awaitEvent(watch, IN_ACCESS)) return;
      std::memcpy(mapped, member('c').data(), size);
      struct stat now {};
      fstat(fd, &now);
      unseenByStatus = seen.st_mtim.tv_nsec == now.st_mtim.tv_nsec &&
                       seen.st_mtim.tv_sec == now.st_mtim.tv_sec &&
                       seen.st_ctim.tv_nsec == now.st_ctim.tv_nsec &&
                       seen.st_ctim.tv_sec == now.st_ctim.tv_sec && seen.st_size == now.st_size;
    });
    // The check that reads the file again before the rename (its third read, after the read and
    // its end) waits half a second, long after the second store, even in a loaded emulator.
    Launch launch{{"set"}};
    launch.prefix = tracedOnFile(details, "read", {"read:delay_enter=500000:when=3"});
    EXPECT_EQ(runWith(launch), "Machine Marked as Image\n");
    writer.join();
    close(watch);
    munmap(mapped, size);
    close(fd);
    EXPECT_EQ(readFile(details), "{\n\"IsImagedComputer\": \"true\",\n\"Writer\": \"cccc\"\n}");
    EXPECT_EQ(entries(conf), std::vector<std::string>{"SystemDetails.json"});
  }
  EXPECT_TRUE(unseenByStatus) << "the second store changed the file's status in 3 runs";
}

// A change in place that lands in bytes the check before the rename has already compared, while
// it reads the rest, shows in the file's status, which is looked at once more after the last
// byte: the change is kept.
TEST_F(EndToEnd, KeepsAChangeInPlaceMadeWhileTheBytesAreCompared) {
  // Over a MiB, so that the check reads it in two pieces.
  const std::string padding(std::size_t{3} << 19, 'p');
  const auto document = [&](char writer) {
    return "{\"Writer\": \"" + std::string(4, writer) + "\", \"Padding\": \"" + padding + "\"}";
  };
  installAgent(document('a'));
  // Well past the file's last change, even where file times are coarse.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // Opens and closes are watched too, though not waited for: the kernel merges an event into the
  // one before it when that is the same and still unread, so two reads in a row could show as
  // one, while the opening and closing between them keep them apart.
  const int watch = inotify_init1(IN_CLOEXEC);
  ASSERT_GE(inotify_add_watch(watch, details.c_str(), IN_ACCESS | IN_OPEN | IN_CLOSE_NOWRITE), 0)
      << errnoText("inotify");
  bool changed = false;
  std::thread writer([&] {
    // The first access is the read, the second the check's first piece.
    if (!awaitEvent(watch, IN_ACCESS) || !awaitEvent(watch, IN_ACCESS)) return;
    const int fd = open(details.c_str(), O_WRONLY | O_CLOEXEC);
    const std::string changedDocument = document('b');
    changed = pwrite(fd, changedDocument.data(), changedDocument.size(), 0) ==
              static_cast<ssize_t>(changedDocument.size());
    close(fd);
  });
  // The check's first read (the third of the file, after the read and its end) waits a while
  // once it has read, so that the change lands between its pieces: two seconds, as the writer's
  // wake-up, open and write can take over half of one in an emulated machine whose host is busy.
  Launch launch{{"set"}};
  launch.prefix = tracedOnFile(details, "read", {"read:delay_exit=2000000:when=3"});
  EXPECT_EQ(runWith(launch), "Machine Marked as Image\n");
  writer.join();
  close(watch);
  EXPECT_TRUE(changed) << "the writer never saw the check read";
  // The padding is left out of what a failure prints.
  std::string after = readFile(details);
  if (const auto at = after.find(padding); at != std::string::npos) {
    after.replace(at, padding.size(), "<padding>");
  }
  EXPECT_EQ(after,
            "{\n\"IsImagedComputer\": \"true\",\n\"Padding\": \"<padding>\",\n\"Writer\": "
            "\"bbbb\"\n}");
  EXPECT_EQ(entries(conf), std::vector<std::string>{"SystemDetails.json"});
}

// A writer that keeps changing the file wins: after three attempts, each the write of a new file
// whose owner is set once (fchown), the tool gives up and leaves the file as the writer made it.
TEST_F(EndToEnd, GivesUpToAWriterThatKeepsChangingTheFile) {
  const fs::path trace = scratchRoot / "attempts.trace";
  installAgent();
  std::atomic<bool> done = false;
  std::string last;
  std::thread writer([&] {
    for (int i = 0; !done; ++i) {
      last = "{\"Writer\": \"" + std::to_string(i) + "\"}";
      replaceDetails(last);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  Launch launch{{"set"}};
  launch.prefix = pausedAtFchown("delay_enter=400000", trace);
  // linkat too: where the kernel will not name the unnamed file (before 6.10 in a container),
  // an attempt sets the owner of a second, named file, after the refused naming.
  launch.prefix.at(6) = "trace=fchown,linkat";
  EXPECT_EQ(runWith(launch), writeFailure());
  done = true;
  writer.join();
  EXPECT_EQ(readFile(details), last);
  EXPECT_EQ(entries(conf), std::vector<std::string>{"SystemDetails.json"});
  std::istringstream traced(readFile(trace));
  int attempts = 0;
  for (std::string line; std::getline(traced, line);) {
    if (line.find("fchown(") != std::string::npos) ++attempts;
    if (line.find("linkat(") != std::string::npos && line.find("= -1") != std::string::npos) {
      --attempts;
    }
  }
  EXPECT_EQ(attempts, 3) << readFile(trace);
}

}  // namespace
