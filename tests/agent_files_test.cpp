#include "agent_files.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "atomic_file.hpp"
#include "file_helpers.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using test_files::entries;
using test_files::readFile;
using test_files::writeFile;

// A directory that disappears with the test.
struct ScratchDirectory {
  fs::path path;
  ScratchDirectory() {
    std::string pattern = (fs::temp_directory_path() / "quillfen-test-XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~ScratchDirectory() { fs::remove_all(path); }
};

// Everything the code under test prints on standard output while it lives.
struct CapturedOutput {
  int saved = dup(STDOUT_FILENO);
  FILE* sink = tmpfile();
  CapturedOutput() { dup2(fileno(sink), STDOUT_FILENO); }
  std::string text() {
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
  }
};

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
    EXPECT_FALSE(readSystemDetails());
    EXPECT_EQ(output.text(), expected) << "content: " << content;
  }
}

TEST_F(SystemDetailsStore, WritesTheLayoutInPlaceOfTheFile) {
  writeFile(details, "{\"b\": \"2\"}");
  ASSERT_TRUE(readSystemDetails());
  setMember(runState.systemDetails, "IsImagedComputer", "true");
  CapturedOutput output;
  EXPECT_TRUE(writeSystemDetails());
  EXPECT_EQ(output.text(), "");
  EXPECT_EQ(readFile(details), "{\n\"IsImagedComputer\": \"true\",\n\"b\": \"2\"\n}");
  EXPECT_EQ(entries(dir.path), std::vector<std::string>{"SystemDetails.json"});
}

TEST_F(SystemDetailsStore, CreatesAVanishedFileWithTheUmaskMode) {
  setMember(runState.systemDetails, "IsImagedComputer", "false");
  const mode_t previous = umask(027);
  EXPECT_TRUE(writeSystemDetails());
  umask(previous);
  EXPECT_EQ(readFile(details), "{\n\"IsImagedComputer\": \"false\"\n}");
  EXPECT_EQ(fs::status(details).permissions(), fs::perms(0640));
}

TEST_F(SystemDetailsStore, LargeTablesGoToDiskWhole) {
  std::string document = "{";
  for (int i = 0; i < 100000; ++i) {
    document += (i ? ",\"" : "\"") + std::to_string(i) + "\": \"<value>\"";
  }
  document += "}";
  writeFile(details, document);
  ASSERT_TRUE(readSystemDetails());
  ASSERT_TRUE(writeSystemDetails());
  EXPECT_EQ(readFile(details), serializeStringTable(runState.systemDetails));
}

TEST_F(SystemDetailsStore, WriteFailureLeavesNoTraceAndPrintsItsLine) {
  // A directory where the file should be: nothing can take its place.
  fs::create_directory(details);
  setMember(runState.systemDetails, "IsImagedComputer", "true");
  CapturedOutput output;
  EXPECT_FALSE(writeSystemDetails());
  EXPECT_EQ(output.text(),
            "Unable to write the updated System Details File : " + details.string() + "\n");
  EXPECT_TRUE(fs::is_directory(details));
  EXPECT_EQ(entries(dir.path), std::vector<std::string>{"SystemDetails.json"});
}

TEST_F(SystemDetailsStore, AnAbsentTableIsNeverWritten) {
  writeFile(details, "null");
  ASSERT_TRUE(readSystemDetails());
  CapturedOutput output;
  EXPECT_FALSE(writeSystemDetails());
  EXPECT_EQ(output.text(), "Unable to Marshal the System Details.\n");
  EXPECT_EQ(readFile(details), "null");
}

TEST(AtomicReplace, AbandoningLeavesTheTargetAndRemovesTheTemporary) {
  ScratchDirectory dir;
  writeFile(dir.path / "target", "old");
  auto pending = beginReplace((dir.path / "target").string());
  ASSERT_TRUE(pending);
  ASSERT_TRUE(writePending(*pending, "new bytes"));
  EXPECT_EQ(entries(dir.path).size(), 2u);
  abandonReplace(*pending);
  EXPECT_EQ(readFile(dir.path / "target"), "old");
  EXPECT_EQ(entries(dir.path), std::vector<std::string>{"target"});
}

TEST(AtomicReplace, FollowsLinkChainsAndKeepsThemLinks) {
  ScratchDirectory dir;
  fs::create_directory(dir.path / "real");
  writeFile(dir.path / "real" / "target", "old");
  fs::create_symlink("real/target", dir.path / "hop");
  fs::create_symlink(dir.path / "hop", dir.path / "link");
  auto pending = beginReplace((dir.path / "link").string());
  ASSERT_TRUE(pending);
  EXPECT_EQ(pending->targetPath, (dir.path / "real" / "target").string());
  ASSERT_TRUE(writePending(*pending, "new"));
  ASSERT_TRUE(commitReplace(*pending));
  EXPECT_TRUE(fs::is_symlink(dir.path / "link"));
  EXPECT_TRUE(fs::is_symlink(dir.path / "hop"));
  EXPECT_EQ(readFile(dir.path / "real" / "target"), "new");
  EXPECT_EQ(entries(dir.path / "real"), std::vector<std::string>{"target"});
}

TEST(AtomicReplace, RefusesALinkLoopAndAPathWithANul) {
  ScratchDirectory dir;
  fs::create_symlink("b", dir.path / "a");
  fs::create_symlink("a", dir.path / "b");
  EXPECT_FALSE(beginReplace((dir.path / "a").string()));
  EXPECT_FALSE(beginReplace((dir.path / "x").string() + "\0y"s));
  EXPECT_EQ(entries(dir.path), (std::vector<std::string>{"a", "b"}));
}

}  // namespace
