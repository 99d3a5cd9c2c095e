// What the Windows entry and waits promise: console events only ask the run to stop, and
// precise waits never end early.

#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <ostream>
#include <string>

#include "shell/Entry.h"
#include "RSCOM/PreciseWait.h"
#include "RSCOM/StopRequest.h"

namespace plenk {
namespace {

bool StopArrives() {
  for (int i = 0; i < 300 && !ProcessStop().Requested(); ++i) Sleep(10);
  return ProcessStop().Requested();
}

struct ConsoleEvent {
  const char* name;
  DWORD event;
  int signal;
  int exitStatus;
};

void PrintTo(const ConsoleEvent& e, std::ostream* os) { *os << e.name; }

class ConsoleEvents : public ::testing::TestWithParam<ConsoleEvent> {};

TEST_P(ConsoleEvents, OnlyRequestAStopWithTheirSignal) {
  const ConsoleEvent& k = GetParam();
  // A console of the process's own, so that the event reaches this process only (the suite
  // may also run without a console).
  FreeConsole();
  ASSERT_TRUE(AllocConsole());
  PrepareProcess();
  ProcessStop().Reset();
  if (!GenerateConsoleCtrlEvent(k.event, 0)) {
    const DWORD error = GetLastError();
    ProcessStop().Reset();
    // Wine delivers Ctrl-C but not Ctrl-Break.
    GTEST_SKIP() << "this system does not generate the event here, error " << error;
  }
  // The process is still here to check: the handler took the event.
  ASSERT_TRUE(StopArrives());
  EXPECT_EQ(ProcessStop().Signal(), k.signal);
  EXPECT_EQ(InterruptedExitStatus(ProcessStop().Signal()), k.exitStatus);
  // A second Ctrl-C does not replace the first request.
  ASSERT_TRUE(GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0));
  Sleep(100);
  EXPECT_EQ(ProcessStop().Signal(), k.signal);
  ProcessStop().Reset();
}

INSTANTIATE_TEST_SUITE_P(Entry, ConsoleEvents,
                         ::testing::Values(ConsoleEvent{"CtrlC", CTRL_C_EVENT, 2, 130},
                                           ConsoleEvent{"CtrlBreak", CTRL_BREAK_EVENT, 21, 149}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Entry, ExitStatusIsThatOfTheSignal) {
  EXPECT_EQ(InterruptedExitStatus(2), 130);
  EXPECT_EQ(InterruptedExitStatus(1), 129);  // the console closed
  EXPECT_EQ(InterruptedExitStatus(21), 149);
  // A stop requested without a signal counts as Ctrl-C.
  EXPECT_EQ(InterruptedExitStatus(-1), 130);
}

TEST(Entry, StandardHandlesArePresentAfterwards) {
  PrepareProcess();
  for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
    const HANDLE h = GetStdHandle(which);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_NE(h, nullptr);
  }
}

TEST(PreciseWait, NeverEndsBeforeItsDeadlineAndNotLongAfter) {
  using namespace std::chrono;
  const microseconds waits[] = {microseconds(-100), microseconds(0),    microseconds(300),
                                microseconds(1500), microseconds(4000), microseconds(25000)};
  for (const auto w : waits) {
    SCOPED_TRACE(w.count());
    for (int i = 0; i < 5; ++i) {
      const auto deadline = WaitClock::now() + w;
      WaitUntil(deadline);
      const auto now = WaitClock::now();
      EXPECT_GE(now, deadline);
      // Generous: a loaded machine may take the processor away; a wait that sleeps a whole
      // scheduler tick too long would not show here, the benchmark measures that.
      EXPECT_LT(now - deadline, milliseconds(50));
    }
  }
  EXPECT_GT(SpinMargin(), WaitClock::duration::zero());
}

}  // namespace
}  // namespace plenk
