// Holding back the signals that would end the process.
#include "held_signals.hpp"

#include <sys/syscall.h>
#include <unistd.h>

namespace {

// The kernel's signal set: one bit per signal, signal n at bit n - 1.
// Every signal. The kernel itself leaves SIGKILL and SIGSTOP out, and a real fault (SIGSEGV,
// SIGBUS, SIGILL, SIGFPE raised by the process's own instruction) is delivered whatever the mask;
// the same signals sent by another process wait like the rest.
constexpr std::uint64_t kHeld = ~std::uint64_t{0};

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
