// Runs a program as root runs in a default container: without CAP_DAC_READ_SEARCH and
// CAP_SYS_ADMIN (and the rest a container leaves out), in the bounding set too, so that the
// program cannot gain them back by executing anything. Usage: drop_capabilities PROGRAM [ARGS]
//
// A process that is not root has nothing to drop, and is run as it is.
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace {

// What a default container leaves root.
constexpr std::uint64_t kContainerCapabilities =
    (1ull << CAP_CHOWN) | (1ull << CAP_DAC_OVERRIDE) | (1ull << CAP_FOWNER) | (1ull << CAP_FSETID) |
    (1ull << CAP_KILL) | (1ull << CAP_SETGID) | (1ull << CAP_SETUID) | (1ull << CAP_SETPCAP) |
    (1ull << CAP_NET_BIND_SERVICE) | (1ull << CAP_NET_RAW) | (1ull << CAP_SYS_CHROOT) |
    (1ull << CAP_MKNOD) | (1ull << CAP_AUDIT_WRITE) | (1ull << CAP_SETFCAP);

bool narrow() {
  // Only a process with CAP_SETPCAP may drop from the bounding set; one without it is not root
  // and gains nothing from the bounding set when it executes the program.
  if (prctl(PR_CAPBSET_READ, CAP_SETPCAP, 0, 0, 0) == 1 && geteuid() == 0) {
    for (unsigned long capability = 0; capability < 64; ++capability) {
      if ((kContainerCapabilities & (1ull << capability)) != 0) continue;
      if (prctl(PR_CAPBSET_READ, capability, 0, 0, 0) < 0) break;
      if (prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0) return false;
    }
  }
  __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  for (int i = 0; i < 2; ++i) {
    const auto kept = static_cast<std::uint32_t>(kContainerCapabilities >> (32 * i));
    data[i].effective &= kept;
    data[i].permitted &= kept;
    data[i].inheritable &= kept;
  }
  return syscall(SYS_capset, &header, data) == 0 &&
         prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fputs("usage: drop_capabilities PROGRAM [ARGS]\n", stderr);
    return 2;
  }
  if (!narrow()) {
    std::fprintf(stderr, "drop_capabilities: %s\n", std::strerror(errno));
    return 125;
  }
  execv(argv[1], argv + 1);
  std::fprintf(stderr, "drop_capabilities: %s: %s\n", argv[1], std::strerror(errno));
  return 127;
}
