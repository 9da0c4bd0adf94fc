// Holding back the signals that would end the process.
#include "held_signals.hpp"

#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The kernel's signal set: one bit per signal, signal n at bit n - 1.
constexpr std::uint64_t bit(int signal) {
  return std::uint64_t{1} << (signal - 1);
}

// Every signal but those a fault raises. The kernel itself leaves SIGKILL and SIGSTOP out.
constexpr std::uint64_t kHeld = ~(bit(SIGSEGV) | bit(SIGBUS) | bit(SIGILL) | bit(SIGFPE));

}  // namespace

// The kernel's call, not the C library's sigprocmask: that one quietly leaves out the two
// real-time signals the library keeps for itself (32 and 33), and either would end the process
// as surely as any other.
HeldSignals::HeldSignals() {
  syscall(SYS_rt_sigprocmask, SIG_BLOCK, &kHeld, &previous_, sizeof previous_);
}

HeldSignals::~HeldSignals() {
  syscall(SYS_rt_sigprocmask, SIG_SETMASK, &previous_, nullptr, sizeof previous_);
}
