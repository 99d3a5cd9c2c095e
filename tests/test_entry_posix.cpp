// The program's entry on POSIX: every signal whose default would end the process and that
// may be caught only asks for a stop, the real-time ones included, up to SIGRTMAX.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "RSCOM/StopRequest.h"
#include "shell/Entry.h"

namespace plenk {
namespace {

struct Stop {
  std::string name;
  int signal;
};

// Written out here, not taken from the entry: a signal the entry leaves out must show.
std::vector<Stop> TerminatingSignals() {
  std::vector<Stop> all = {{"SIGINT", SIGINT},     {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP},
                           {"SIGQUIT", SIGQUIT},   {"SIGUSR1", SIGUSR1}, {"SIGUSR2", SIGUSR2},
                           {"SIGALRM", SIGALRM},   {"SIGVTALRM", SIGVTALRM},
                           {"SIGPROF", SIGPROF},   {"SIGXCPU", SIGXCPU}, {"SIGIO", SIGIO}};
#ifdef SIGPWR
  all.push_back({"SIGPWR", SIGPWR});
#endif
#ifdef SIGSTKFLT
  all.push_back({"SIGSTKFLT", SIGSTKFLT});
#endif
  for (int s = SIGRTMIN; s <= SIGRTMAX; ++s)
    all.push_back({"SIGRTMIN+" + std::to_string(s - SIGRTMIN), s});
  return all;
}

// Each signal is raised in a child that has been through the entry's preparation: it must
// live on and hold the signal as its stop request. A signal left at its default ends the
// child, which names it.
TEST(Entry, EveryCatchableTerminatingSignalOnlyAsksForAStop) {
  const auto signals = TerminatingSignals();
  ASSERT_GT(signals.size(), 40u) << "the real-time signals are in the table";
  for (const Stop& s : signals) {
    SCOPED_TRACE(s.name);
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      PrepareProcess();
      ProcessStop().Reset();
      raise(s.signal);
      _exit(ProcessStop().Signal() == s.signal ? 0 : 3);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status))
        << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    if (WIFEXITED(status)) {
      EXPECT_EQ(WEXITSTATUS(status), 0) << "the stop request holds another signal";
    }
  }
}

}  // namespace
}  // namespace plenk
