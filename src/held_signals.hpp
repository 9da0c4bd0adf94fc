// Holding back the signals that would end the process, while a rewrite and the line that reports
// it are under way.
#pragma once

#include <csignal>
#include <cstdint>

// While it lives, every signal that can be held waits: from before the new file gets a name until
// the line that reports the outcome is printed. A signal that ends the process could otherwise
// leave the new file's temporary name in the agent's folder, or end the process with the file
// rewritten and no line printed, so that a caller going by the line counts a marked machine as
// failed. One that arrives meanwhile takes effect once it goes. A real fault of the process's
// own is delivered all the same: the kernel does not let it wait.
class HeldSignals {
 public:
  HeldSignals();
  ~HeldSignals();
  HeldSignals(const HeldSignals&) = delete;
  HeldSignals& operator=(const HeldSignals&) = delete;

 private:
  std::uint64_t previous_ = 0;  // the kernel's signal set, as it was
};
