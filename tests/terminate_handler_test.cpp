// The tool's own terminate handler: linked into the test program as into the tool, it prints its
// fixed line and aborts, both with an exception in flight and without one.
#include <gtest/gtest.h>

#include <csignal>
#include <exception>
#include <stdexcept>

namespace {

void throwAnError() {
  throw std::runtime_error("escapes a noexcept function");
}

// Through a pointer, so that the compiler cannot see the throw and warn that it terminates.
void (*volatile thrower)() = throwAnError;

void throwFromNoexcept() noexcept {
  thrower();
}

TEST(TerminateHandlerDeathTest, PrintsItsLineAndAborts) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(std::terminate(), testing::KilledBySignal(SIGABRT),
              "^terminate called without an active exception\n$");
  EXPECT_EXIT(throwFromNoexcept(), testing::KilledBySignal(SIGABRT),
              "^terminate called after throwing an exception\n$");
}

}  // namespace
