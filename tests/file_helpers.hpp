// Small file helpers shared by the tests.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

// Skips the test, saying why, unless it runs as root: a packager's build runs the tests as an
// ordinary user. As root (CI, and the machines the tool runs on) it always runs.
#define QUILLFEN_SKIP_UNLESS_ROOT(why) \
  if (geteuid() != 0) GTEST_SKIP() << "needs root, to " << (why)

namespace test_files {

// Writes `content` to `path`, creating the directories above it.
inline void writeFile(const std::filesystem::path& path, const std::string& content) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary) << content;
}

inline std::string readFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

// The names in a directory, sorted.
inline std::vector<std::string> entries(const std::filesystem::path& directory) {
  std::vector<std::string> names;
  for (const auto& entry : std::filesystem::directory_iterator(directory)) {
    names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

// A directory that disappears with the test, in TMPDIR (else /tmp). Where none can be made (a
// build chroot whose /tmp is read-only, say) it throws, as the std::filesystem calls of these
// helpers do: GoogleTest then fails the test with the reason, instead of the test going on with
// no folder to work in.
struct ScratchDirectory {
  std::filesystem::path path;
  ScratchDirectory() {
    std::string pattern =
        (std::filesystem::temp_directory_path() / "quillfen-test-XXXXXX").string();
    if (mkdtemp(pattern.data()) == nullptr) {
      throw std::filesystem::filesystem_error("no scratch folder (set TMPDIR to a writable folder)",
                                              pattern,
                                              std::error_code(errno, std::generic_category()));
    }
    path = pattern;
  }
  ~ScratchDirectory() { std::filesystem::remove_all(path); }
  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
};

// A POSIX ACL in its extended-attribute form, granting user 1234 read and write.
inline std::string aclGrantingUser1234() {
  std::string acl = {2, 0, 0, 0};
  const auto entry = [&](std::uint32_t tag, std::uint32_t perm, std::uint32_t id) {
    const auto little = [&](std::uint32_t value, int bytes) {
      for (int i = 0; i < bytes; ++i) acl += static_cast<char>((value >> (8 * i)) & 0xFF);
    };
    little(tag, 2);
    little(perm, 2);
    little(id, 4);
  };
  entry(0x01, 6, ~0u);   // owner
  entry(0x02, 6, 1234);  // user 1234
  entry(0x04, 4, ~0u);   // group
  entry(0x10, 6, ~0u);   // mask
  entry(0x20, 4, ~0u);   // others
  return acl;
}

}  // namespace test_files
