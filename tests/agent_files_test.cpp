#include "agent_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "atomic_file.hpp"
#include "file_helpers.hpp"
#include "json_reader.hpp"
#include "layout_writer.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using test_files::entries;
using test_files::readFile;
using test_files::ScratchDirectory;
using test_files::writeFile;

// Everything the code under test prints on standard output while it lives. It lands in memory,
// not in a file of /tmp, which a packager's build chroot may not let the tests write; where
// even that is refused the test fails, saying why.
struct CapturedOutput {
  int saved = -1;
  FILE* sink = nullptr;
  CapturedOutput() {
    const int memory = memfd_create("quillfen-captured-output", MFD_CLOEXEC);
    sink = memory >= 0 ? fdopen(memory, "w+") : nullptr;
    if (sink == nullptr) {
      ADD_FAILURE() << "cannot capture standard output: " << std::strerror(errno);
      if (memory >= 0) close(memory);
      return;
    }
    saved = dup(STDOUT_FILENO);
    dup2(fileno(sink), STDOUT_FILENO);
  }
  std::string text() {
    if (saved < 0) return "";
    dup2(saved, STDOUT_FILENO);
    close(saved);
    saved = -1;
    std::string out;
    rewind(sink);
    for (int c; (c = fgetc(sink)) != EOF;) out += static_cast<char>(c);
    fclose(sink);
    return out;
  }
  ~CapturedOutput() {
    if (saved >= 0) text();
  }
};

TEST(IsPathExists, IsFalseOnlyForAMissingPath) {
  ScratchDirectory dir;
  writeFile(dir.path / "file", "x");
  fs::create_symlink("missing", dir.path / "dangling");
  fs::create_symlink("file", dir.path / "link");
  EXPECT_TRUE(IsPathExists(dir.path / "file"));
  EXPECT_TRUE(IsPathExists(dir.path));
  EXPECT_TRUE(IsPathExists(dir.path / "link"));
  EXPECT_FALSE(IsPathExists(dir.path / "missing"));
  EXPECT_FALSE(IsPathExists(dir.path / "dangling"));
  // A failure other than "no such file" counts as present.
  EXPECT_TRUE(IsPathExists(dir.path / "file" / "below"));
}

TEST(ReadWholeFile, ReadsExactBytesAndRefusesWhatIsNotAFile) {
  ScratchDirectory dir;
  const std::string content = "{\0}\xFF"s + std::string(200000, 'z');
  writeFile(dir.path / "f", content);
  EXPECT_EQ(readWholeFile(dir.path / "f"), content);
  writeFile(dir.path / "empty", "");
  EXPECT_EQ(readWholeFile(dir.path / "empty"), "");
  EXPECT_FALSE(readWholeFile(dir.path / "missing"));
  EXPECT_FALSE(readWholeFile(dir.path));
  // The path is never cut short at a NUL byte, even when the part before it names a file.
  EXPECT_FALSE(readWholeFile((dir.path / "f").string() + "\0tail"s));
}

class SystemDetailsStore : public ::testing::Test {
 protected:
  ScratchDirectory dir;
  fs::path details = dir.path / "SystemDetails.json";
  void SetUp() override {
    runState = RunState{};
    runState.systemDetailsPath = details.string();
    startAgentFileParsers();
  }
  void TearDown() override { stopAgentFileParsers(); }
};

constexpr MemberChange kMarked{"IsImagedComputer", "true"};

TEST_F(SystemDetailsStore, ReadFailuresPrintTheirLines) {
  struct Case {
    std::string content;  // empty: no file at all
    std::string expected;
  };
  const std::string path = details.string();
  const std::vector<Case> cases = {
      {"", "Unable to read the System Details : " + path +
               "\nMake sure agent is installed, before proceeding.\n"},
      {"{\"a\": 1}", "Corrupted System Details File : " + path + "\n"},
      {"{} {}", "Corrupted System Details File : " + path + "\n"},
      {" ", "Corrupted System Details File : " + path + "\n"},
  };
  for (const auto& [content, expected] : cases) {
    fs::remove(details);
    if (!content.empty()) writeFile(details, content);
    CapturedOutput output;
    EXPECT_FALSE(readSystemDetails(kMarked));
    EXPECT_EQ(output.text(), expected) << "content: " << content;
  }
}

TEST_F(SystemDetailsStore, WritesTheMarkedLayoutInPlaceOfTheFile) {
  writeFile(details, "{\"b\": \"2\"}");
  ASSERT_TRUE(readSystemDetails(kMarked));
  CapturedOutput output;
  EXPECT_EQ(writeSystemDetails(OnChange::giveUp), WriteOutcome::written);
  EXPECT_EQ(output.text(), "");
  EXPECT_EQ(readFile(details), "{\n\"IsImagedComputer\": \"true\",\n\"b\": \"2\"\n}");
  EXPECT_EQ(entries(dir.path), std::vector<std::string>{"SystemDetails.json"});
}

// Removing the file is another writer's change like any other: it is kept, not undone.
TEST_F(SystemDetailsStore, AFileRemovedAfterTheReadIsNotMadeAgain) {
  writeFile(details, "{}");
  ASSERT_TRUE(readSystemDetails(kMarked));
  fs::remove(details);
  EXPECT_EQ(writeSystemDetails(OnChange::tryAgain), WriteOutcome::changedMeanwhile);
  EXPECT_TRUE(entries(dir.path).empty());
}

TEST_F(SystemDetailsStore, LargeTablesGoToDiskWhole) {
  std::string document = "{";
  for (int i = 0; i < 100000; ++i) {
    document += (i ? ",\"" : "\"") + std::to_string(i) + "\": \"<value>\"";
  }
  document += "}";
  writeFile(details, document);
  ASSERT_TRUE(readSystemDetails(kMarked));
  ASSERT_EQ(writeSystemDetails(OnChange::giveUp), WriteOutcome::written);
  auto table = parseStringTable(std::string(document));
  ASSERT_TRUE(table);
  ASSERT_TRUE(setMember(*table, kMarked.name, kMarked.value));
  EXPECT_EQ(readFile(details), serializeStringTable(*table));
}

TEST_F(SystemDetailsStore, WriteFailureLeavesNoTraceAndPrintsItsLine) {
  writeFile(details, "{}");
  ASSERT_TRUE(readSystemDetails(kMarked));
  // A directory where the file was: nothing can take its place.
  fs::remove(details);
  fs::create_directory(details);
  CapturedOutput output;
  EXPECT_EQ(writeSystemDetails(OnChange::giveUp), WriteOutcome::failed);
  EXPECT_EQ(output.text(),
            "Unable to write the updated System Details File : " + details.string() + "\n");
  EXPECT_TRUE(fs::is_directory(details));
  EXPECT_EQ(entries(dir.path), std::vector<std::string>{"SystemDetails.json"});
}

// Without a table read and marked there is nothing to lay out, and nothing is written.
TEST_F(SystemDetailsStore, NothingUnreadIsEverWritten) {
  writeFile(details, "{\"a\": 1}");
  {
    CapturedOutput quiet;
    ASSERT_FALSE(readSystemDetails(kMarked));
  }
  CapturedOutput output;
  EXPECT_EQ(writeSystemDetails(OnChange::giveUp), WriteOutcome::failed);
  EXPECT_EQ(output.text(), "Unable to Marshal the System Details.\n");
  EXPECT_EQ(readFile(details), "{\"a\": 1}");
}

TEST_F(SystemDetailsStore, AChangeByAnotherWriterIsKeptAndTheMarkingTriedAgain) {
  writeFile(details, "{\"a\": \"1\"}");
  for (const OnChange onChange : {OnChange::tryAgain, OnChange::giveUp}) {
    ASSERT_TRUE(readSystemDetails(kMarked));
    // Another writer replaces the file after it was read.
    const std::string theirs = "{\"b\": \"" + std::to_string(static_cast<int>(onChange)) + "\"}";
    writeFile(dir.path / "theirs", theirs);
    fs::rename(dir.path / "theirs", details);
    CapturedOutput output;
    const WriteOutcome written = writeSystemDetails(onChange);
    if (onChange == OnChange::tryAgain) {
      EXPECT_EQ(written, WriteOutcome::changedMeanwhile);
      EXPECT_EQ(output.text(), "");
    } else {
      EXPECT_EQ(written, WriteOutcome::failed);
      EXPECT_EQ(output.text(),
                "Unable to write the updated System Details File : " + details.string() + "\n");
    }
    EXPECT_EQ(readFile(details), theirs);
    EXPECT_EQ(entries(dir.path), std::vector<std::string>{"SystemDetails.json"});
  }
}

TEST_F(SystemDetailsStore, ARetryReadsTheFileItResolvedFirst) {
  fs::create_directories(dir.path / "a");
  fs::create_directories(dir.path / "b");
  writeFile(dir.path / "a" / "SystemDetails.json", "{\"in\": \"a\"}");
  writeFile(dir.path / "b" / "SystemDetails.json", "{\"in\": \"b\"}");
  fs::create_directory_symlink("a", dir.path / "current");
  runState.systemDetailsPath = (dir.path / "current" / "SystemDetails.json").string();
  ASSERT_TRUE(readSystemDetails(kMarked));
  // The folder named on the path now leads elsewhere; reading and writing stay with the first.
  fs::remove(dir.path / "current");
  fs::create_directory_symlink("b", dir.path / "current");
  ASSERT_TRUE(readSystemDetails(kMarked));
  ASSERT_EQ(writeSystemDetails(OnChange::giveUp), WriteOutcome::written);
  EXPECT_EQ(readFile(dir.path / "a" / "SystemDetails.json"),
            "{\n\"IsImagedComputer\": \"true\",\n\"in\": \"a\"\n}");
  EXPECT_EQ(readFile(dir.path / "b" / "SystemDetails.json"), "{\"in\": \"b\"}");
}

// Replaces `target` with `bytes` unless it is no longer `expected`, as the tool does: where the
// kernel will not name the unnamed file (before Linux 6.10, root without CAP_DAC_READ_SEARCH, as
// in a default container), it starts again under a temporary name.
std::expected<void, ReplaceError> replaceWith(const FileAt& target, std::string_view bytes,
                                              const std::optional<FileVersion>& expected) {
  std::expected<void, ReplaceError> committed;
  for (const Naming naming : {Naming::unnamedFirst, Naming::namedOnly}) {
    auto pending = beginReplace(target, naming);
    if (!pending) return std::unexpected(ReplaceError{pending.error()});
    if (auto written = writePending(*pending, bytes); !written) {
      return std::unexpected(ReplaceError{written.error()});
    }
    committed = commitReplace(*pending, expected);
    if (committed || committed.error().kind != ReplaceFailure::namingRefused) break;
  }
  return committed;
}

// A file holding "old", resolved for replacing.
std::expected<FileAt, SystemError> oldTarget(const ScratchDirectory& dir) {
  writeFile(dir.path / "target", "old");
  return resolveTrusted((dir.path / "target").string());
}

TEST(AtomicReplace, AbandoningLeavesTheTargetAndNoOtherFile) {
  ScratchDirectory dir;
  auto target = oldTarget(dir);
  ASSERT_TRUE(target);
  auto pending = beginReplace(*target);
  ASSERT_TRUE(pending);
  ASSERT_TRUE(writePending(*pending, "new bytes"));
  // The new file has no name until it is complete, so a kill now would leave nothing behind.
  EXPECT_TRUE(pending->unnamed);
  EXPECT_EQ(entries(dir.path), std::vector<std::string>{"target"});
  pending = std::unexpected(SystemError{});
  EXPECT_EQ(readFile(dir.path / "target"), "old");
  EXPECT_EQ(entries(dir.path), std::vector<std::string>{"target"});
}

// A file made where none was gets the mode the umask gives, as a shell's redirection would; the
// umask is looked at, never left changed, so a later file does not come out world-writable.
TEST(AtomicReplace, ANewFileGetsTheModeTheUmaskGivesEveryTime) {
  ScratchDirectory dir;
  const mode_t before = umask(022);
  for (const char* name : {"first", "second"}) {
    auto target = resolveTrusted((dir.path / name).string());
    ASSERT_TRUE(target) << name;
    ASSERT_TRUE(replaceWith(*target, "new", std::nullopt)) << name;
    struct stat made {};
    ASSERT_EQ(stat((dir.path / name).c_str(), &made), 0);
    EXPECT_EQ(made.st_mode & 07777, 0644u) << name;
  }
  EXPECT_EQ(umask(before), 022u);
}

TEST(AtomicReplace, FollowsLinkChainsAndKeepsThemLinks) {
  ScratchDirectory dir;
  fs::create_directory(dir.path / "real");
  writeFile(dir.path / "real" / "target", "old");
  fs::create_symlink("real/target", dir.path / "hop");
  fs::create_symlink(dir.path / "hop", dir.path / "link");
  auto target = resolveTrusted((dir.path / "link").string());
  ASSERT_TRUE(target);
  EXPECT_EQ(target->name, "target");
  struct stat folder {};
  ASSERT_EQ(fstat(target->folder.get(), &folder), 0);
  struct stat real {};
  ASSERT_EQ(stat((dir.path / "real").c_str(), &real), 0);
  EXPECT_EQ(folder.st_ino, real.st_ino);
  ASSERT_TRUE(replaceWith(*target, "new", std::nullopt));
  EXPECT_TRUE(fs::is_symlink(dir.path / "link"));
  EXPECT_TRUE(fs::is_symlink(dir.path / "hop"));
  EXPECT_EQ(readFile(dir.path / "real" / "target"), "new");
  EXPECT_EQ(entries(dir.path / "real"), std::vector<std::string>{"target"});
}

TEST(AtomicReplace, RefusesALinkLoopAndAPathWithANul) {
  ScratchDirectory dir;
  fs::create_symlink("b", dir.path / "a");
  fs::create_symlink("a", dir.path / "b");
  EXPECT_FALSE(resolveTrusted((dir.path / "a").string()));
  EXPECT_FALSE(resolveTrusted((dir.path / "x").string() + "\0y"s));
  EXPECT_EQ(entries(dir.path), (std::vector<std::string>{"a", "b"}));
}

TEST(AtomicReplace, NeverReplacesAVersionOtherThanTheOneRead) {
  ScratchDirectory dir;
  auto target = oldTarget(dir);
  ASSERT_TRUE(target);
  auto read = readRegularFile(*target);
  ASSERT_TRUE(read);
  writeFile(dir.path / "target", "theirs, written in place");
  const auto committed = replaceWith(*target, "new", FileVersion{read->status, read->bytes});
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().kind, ReplaceFailure::changed);
  EXPECT_EQ(readFile(dir.path / "target"), "theirs, written in place");
  EXPECT_EQ(entries(dir.path), std::vector<std::string>{"target"});
}

// On a file system with coarse times, a change of the same size made in the tick of the read
// leaves the status as it was: the bytes tell.
TEST(AtomicReplace, SeesAChangeTheFileTimesMissed) {
  ScratchDirectory dir;
  auto target = oldTarget(dir);
  ASSERT_TRUE(target);
  auto read = readRegularFile(*target);
  ASSERT_TRUE(read);
  {
    std::fstream inPlace(dir.path / "target", std::ios::in | std::ios::out | std::ios::binary);
    inPlace << "new";
  }
  struct stat sameStatus {};
  ASSERT_EQ(stat((dir.path / "target").c_str(), &sameStatus), 0);
  const auto committed = replaceWith(*target, "ours", FileVersion{sameStatus, read->bytes});
  ASSERT_FALSE(committed);
  EXPECT_EQ(committed.error().kind, ReplaceFailure::changed);
  EXPECT_EQ(readFile(dir.path / "target"), "new");
  EXPECT_EQ(entries(dir.path), std::vector<std::string>{"target"});
}

TEST(TrustedFile, AVersionDiffersInAnyPartOfItsStatus) {
  struct stat then {};
  then.st_dev = 1;
  then.st_ino = 2;
  then.st_size = 3;
  then.st_mtim = {4, 5};
  then.st_ctim = {6, 7};
  EXPECT_TRUE(isSameFileVersion(then, then));
  const std::vector<std::pair<const char*, void (*)(struct stat&)>> changes = {
      {"device", [](struct stat& st) { ++st.st_dev; }},
      {"inode", [](struct stat& st) { ++st.st_ino; }},
      {"size", [](struct stat& st) { ++st.st_size; }},
      {"mtime seconds", [](struct stat& st) { ++st.st_mtim.tv_sec; }},
      {"mtime nanoseconds", [](struct stat& st) { ++st.st_mtim.tv_nsec; }},
      {"ctime seconds", [](struct stat& st) { ++st.st_ctim.tv_sec; }},
      {"ctime nanoseconds", [](struct stat& st) { ++st.st_ctim.tv_nsec; }},
  };
  for (const auto& [part, change] : changes) {
    struct stat now = then;
    change(now);
    EXPECT_FALSE(isSameFileVersion(then, now)) << part;
  }
}

// A link is followed only when its owner owns the folder that holds it and, unless it is root's,
// what it leads to: only then could the owner make the same change without root. Root's link in
// someone else's folder may have been moved or hard-linked there by that folder's owner.
TEST(TrustedFile, FollowsALinkOnlyWhenItsOwnerCouldMakeTheChangeAnyway) {
  QUILLFEN_SKIP_UNLESS_ROOT("give links and folders other owners");
  struct Case {
    uid_t folderOwner;
    uid_t linkOwner;
    uid_t targetOwner;
    bool followed;
  };
  const std::vector<Case> cases = {
      {0, 0, 1000, true},     {0, 0, 0, true},           {1000, 1000, 1000, true},
      {1000, 0, 0, false},    {1000, 0, 1000, false},    {0, 1000, 1000, false},
      {1000, 1000, 0, false}, {1000, 2000, 2000, false}, {1000, 1000, 2000, false},
  };
  for (const auto& [folderOwner, linkOwner, targetOwner, followed] : cases) {
    ScratchDirectory dir;
    writeFile(dir.path / "real", "{}");
    ASSERT_EQ(chown((dir.path / "real").c_str(), targetOwner, targetOwner), 0);
    fs::create_directory(dir.path / "shared");
    ASSERT_EQ(chown((dir.path / "shared").c_str(), folderOwner, folderOwner), 0);
    fs::permissions(dir.path / "shared", fs::perms(01777));
    fs::create_symlink(dir.path / "real", dir.path / "shared" / "details");
    ASSERT_EQ(lchown((dir.path / "shared" / "details").c_str(), linkOwner, linkOwner), 0);
    const auto content = readWholeFile((dir.path / "shared" / "details").string());
    EXPECT_EQ(content.has_value(), followed)
        << "folder " << folderOwner << ", link " << linkOwner << ", target " << targetOwner;
    if (content) {
      EXPECT_EQ(*content, "{}");
    }
  }
}

// The rule holds for links in the folders on the way, not only at the end, and for every link of
// a chain.
TEST(TrustedFile, JudgesEveryLinkOnThePath) {
  QUILLFEN_SKIP_UNLESS_ROOT("give links and folders other owners");
  ScratchDirectory dir;
  const fs::path user = dir.path / "user";  // a folder of uid 1000, holding its own files
  writeFile(user / "own" / "conf" / "file", "{}");
  writeFile(dir.path / "root" / "conf" / "file", "{}");
  for (const fs::path& path :
       {user, user / "own", user / "own" / "conf", user / "own" / "conf" / "file"}) {
    ASSERT_EQ(chown(path.c_str(), 1000, 1000), 0);
  }
  fs::create_directory(dir.path / "tmp");
  fs::permissions(dir.path / "tmp", fs::perms(01777));
  const auto link = [](const fs::path& target, const fs::path& at, uid_t owner) {
    fs::create_symlink(target, at);
    return lchown(at.c_str(), owner, owner) == 0;
  };
  ASSERT_TRUE(link(user / "own", dir.path / "tmp" / "planted", 1000));
  ASSERT_TRUE(link(dir.path / "root", user / "to-root", 1000));
  ASSERT_TRUE(link("own", user / "to-own", 1000));
  ASSERT_TRUE(link("to-own", user / "chain", 1000));
  ASSERT_TRUE(link("../root", user / "own" / "up", 1000));
  ASSERT_TRUE(link(dir.path / "root", dir.path / "by-root", 0));
  // Two links reached at once: uid 2000's, in its own folder, leads to uid 1000's link to uid
  // 1000's file. The second is sound; the first still leads to what its owner does not own.
  const fs::path other = dir.path / "other";
  fs::create_directory(other);
  ASSERT_EQ(chown(other.c_str(), 2000, 2000), 0);
  ASSERT_TRUE(link(user / "own" / "conf" / "file", user / "to-file", 1000));
  ASSERT_TRUE(link(user / "to-file", other / "to-link", 2000));
  struct Case {
    fs::path path;
    bool followed;
  };
  const std::vector<Case> cases = {
      {dir.path / "tmp" / "planted" / "conf" / "file", false},  // planted in a shared folder
      {user / "to-root" / "conf" / "file", false},              // to a folder of root's
      {user / "own" / "up" / "conf" / "file", false},           // the same, by way of ".."
      {user / "to-own" / "conf" / "file", true},
      {user / "chain" / "conf" / "file", true},
      {user / "to-own" / ".." / "own" / "conf" / "file", true},
      {dir.path / "by-root" / "conf" / "file", true},
      {user / "to-file", true},
      {other / "to-link", false},  // both links judged, not only the last one
  };
  for (const auto& [path, followed] : cases) {
    EXPECT_EQ(readWholeFile(path.string()).has_value(), followed) << path;
  }
}

// The kernel's own limit (MAXSYMLINKS), written out: a chain built from the tool's constant
// would follow that constant wherever it went.
TEST(TrustedFile, FollowsAsManyLinksAsTheKernelAndNoMore) {
  constexpr int kKernelLimit = 40;
  ScratchDirectory dir;
  writeFile(dir.path / "real", "{}");
  std::string previous = "real";
  for (int i = 1; i <= kKernelLimit + 1; ++i) {
    const std::string name = "hop" + std::to_string(i);
    fs::create_symlink(previous, dir.path / name);
    previous = name;
  }
  EXPECT_TRUE(readWholeFile((dir.path / ("hop" + std::to_string(kKernelLimit))).string()));
  const auto tooMany =
      resolveTrusted((dir.path / ("hop" + std::to_string(kKernelLimit + 1))).string());
  ASSERT_FALSE(tooMany);
  EXPECT_EQ(tooMany.error().code, ELOOP);
  // A path that names a folder never names the file.
  for (const std::string tail : {"/", "/.", "/.."}) {
    const auto folder = resolveTrusted(dir.path.string() + tail);
    ASSERT_FALSE(folder) << tail;
    EXPECT_EQ(folder.error().code, EISDIR) << tail;
  }
  EXPECT_FALSE(readWholeFile((dir.path / "real").string() + "/"));
}

// Refused before any open: opening a FIFO can wait for a writer, and opening a device can itself
// do something (a tape rewinds).
TEST(TrustedFile, RefusesWhatIsNotARegularFileWithoutWaiting) {
  ScratchDirectory dir;
  ASSERT_EQ(mkfifo((dir.path / "fifo").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir.path / "zero");
  fs::create_symlink("/dev/null", dir.path / "null");
  const int watch = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  ASSERT_GE(inotify_add_watch(watch, (dir.path / "fifo").c_str(), IN_OPEN), 0);
  for (const char* name : {"fifo", "zero", "null"}) {
    EXPECT_FALSE(readWholeFile((dir.path / name).string())) << name;
  }
  inotify_event event{};
  EXPECT_EQ(read(watch, &event, sizeof event), -1) << "the FIFO was opened";
  close(watch);
}

}  // namespace
