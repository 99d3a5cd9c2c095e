#pragma once
// plenk-update and plenk-devsim as processes, for tests of the program as a user runs it.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "SimRig.h"
#include "TestPaths.h"

namespace plenk::test {

inline std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::ostringstream s;
  s << f.rdbuf();
  return s.str();
}

// Whether text appears in the file at path within the given seconds: what a test waits on
// instead of sleeping for something to have happened.
inline bool AppearsIn(const std::string& path, const std::string& text, double seconds) {
  const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (std::chrono::steady_clock::now() < until) {
    if (ReadAll(path).find(text) != std::string::npos) return true;
    usleep(10 * 1000);
  }
  return false;
}

// plenk-devsim in the background, for one test. With "--events FILE" among the options, FILE
// gets a line as each command is served ("read 1") and when the device falls silent.
class DevSim {
 public:
  DevSim(const std::vector<std::string>& options, const std::string& flashFile) {
    int out[2];
    EXPECT_EQ(pipe(out), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      close(out[0]);
      std::vector<std::string> args = {DevsimExe, "--save", flashFile};
      args.insert(args.end(), options.begin(), options.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(argv[0], argv.data());
      _exit(127);
    }
    close(out[1]);
    char c;
    while (read(out[0], &c, 1) == 1 && c != '\n') path_ += c;
    close(out[0]);
  }
  ~DevSim() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int status = 0;
    waitpid(pid_, &status, 0);
  }
  // Whether plenk-devsim ends by itself within seconds (a replay whose trace has ended).
  bool EndsWithin(double seconds) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (std::chrono::steady_clock::now() < until) {
      int status = 0;
      if (waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }
  const std::string& Path() const { return path_; }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string path_;
};

struct Outcome {
  int status;
  std::string out, err;
};

inline Outcome RunUpdate(const std::string& args, const TempFile& dir) {
  const std::string out = dir.Dir() + "/stdout", err = dir.Dir() + "/stderr";
  const std::string cmd =
      std::string(UpdateExe) + " " + args + " >" + out + " 2>" + err + " </dev/null";
  const int raw = std::system(cmd.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadAll(out), ReadAll(err)};
}

inline std::string LastLine(const std::string& text) {
  std::string t = text;
  while (!t.empty() && t.back() == '\n') t.pop_back();
  return t.substr(t.rfind('\n') == std::string::npos ? 0 : t.rfind('\n') + 1);
}

// plenk-update as another user (runuser, so the test runs as root). That user runs a copy
// in the test's own folder: the build may lie where nobody else may enter (a clone in
// root's home, mode 0700), and the folder is opened to everyone for it.
inline std::string ProgramFor(const TempFile& dir) {
  const std::string copy = dir.Dir() + "/plenk-update";
  std::error_code ec;
  if (!std::filesystem::exists(copy, ec))
    std::filesystem::copy_file(UpdateExe, copy, ec);
  EXPECT_FALSE(ec) << "copying " << UpdateExe << ": " << ec.message();
  chmod(copy.c_str(), 0755);
  chmod(dir.Dir().c_str(), 0755);
  return copy;
}

inline Outcome RunUpdateAs(const std::string& user, const std::string& args,
                           const TempFile& dir) {
  const std::string out = dir.Dir() + "/stdout", err = dir.Dir() + "/stderr";
  const std::string cmd = "runuser -u " + user + " -- " + ProgramFor(dir) + " " + args + " >" +
                          out + " 2>" + err + " </dev/null";
  const int raw = std::system(cmd.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadAll(out), ReadAll(err)};
}

// plenk-update started in the background; Wait() gives its outcome.
class Background {
 public:
  Background(const std::string& args, const TempFile& dir, const std::string& tag)
      : out_(dir.Dir() + "/" + tag + ".out"), err_(dir.Dir() + "/" + tag + ".err") {
    pid_ = fork();
    if (pid_ == 0) {
      const std::string cmd = std::string("exec ") + UpdateExe + " " + args + " >" + out_ +
                              " 2>" + err_ + " </dev/null";
      execl("/bin/sh", "sh", "-c", cmd.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
  }
  // A test that fails before it waits still leaves no process behind.
  ~Background() {
    if (pid_ > 0) Wait();
  }
  Background(const Background&) = delete;
  Background& operator=(const Background&) = delete;

  Outcome Wait() {
    int status = 0;
    waitpid(pid_, &status, 0);
    pid_ = -1;
    return {WIFEXITED(status) ? WEXITSTATUS(status) : -1, ReadAll(out_), ReadAll(err_)};
  }
  pid_t Pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  std::string out_, err_;
};

}  // namespace plenk::test
