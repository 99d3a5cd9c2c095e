// The files a command writes, against the files it reads and against each other: the same
// file by any name is refused before a port opens, OUT is only ever replaced whole, and what
// OUT is (a link, a FIFO, a device node, a file with its mode) is kept.

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <csignal>
#include <filesystem>
#include <thread>

#include "CliRig.h"
#include "cli/OutputFiles.h"

namespace plenk::test {
namespace {

namespace fs = std::filesystem;

const std::string Firmware = Record(0x0100, {1, 2, 3, 4, 5, 6, 7, 8}) + "\n" + EndRecord() + "\n";

// The program run in the folder, so that the names in its messages are the short ones given.
Outcome RunIn(const TempFile& dir, const std::string& args) {
  const std::string out = dir.Dir() + "/stdout", err = dir.Dir() + "/stderr";
  const std::string cmd = "cd '" + dir.Dir() + "' && " + std::string(UpdateExe) + " " + args +
                          " >" + out + " 2>" + err + " </dev/null";
  const int raw = std::system(cmd.c_str());
  return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, ReadAll(out), ReadAll(err)};
}

bool NoTemporaryLeft(const std::string& dir) {
  for (const auto& entry : fs::directory_iterator(dir))
    if (entry.path().string().find(".tmp") != std::string::npos) return false;
  return true;
}

TEST(OutputFiles, OneFileByAnyNameIsTheSameFile) {
  TempFile dir("a", "a.hex");
  const std::string d = dir.Dir();
  std::ofstream(d + "/b.hex") << "a";
  fs::create_symlink("a.hex", d + "/link.hex");
  fs::create_hard_link(d + "/a.hex", d + "/hard.hex");
  fs::create_directories(d + "/sub");
  const struct {
    std::string x, y;
    bool same;
  } cases[] = {
      {d + "/a.hex", d + "/a.hex", true},
      {d + "/a.hex", d + "/link.hex", true},
      {d + "/a.hex", d + "/hard.hex", true},
      {d + "/a.hex", d + "/sub/../a.hex", true},
      {d + "/a.hex", d + "/b.hex", false},
      {d + "/new.hex", d + "/sub/../new.hex", true},
      {d + "/new.hex", d + "/other.hex", false},
      {d + "/new.hex", d + "/a.hex", false},
  };
  for (const auto& c : cases) EXPECT_EQ(SameFile(c.x, c.y), c.same) << c.x << " " << c.y;
}

TEST(OutputFiles, WriteFileWholeKeepsWhatTheNameIs) {
  TempFile dir("old", "out.hex");
  const std::string d = dir.Dir();
  // A file keeps its mode.
  ::chmod(dir.Path().c_str(), 0640);
  EXPECT_EQ(WriteFileWhole(dir.Path(), "new"), "");
  EXPECT_EQ(ReadAll(dir.Path()), "new");
  struct stat st {};
  ASSERT_EQ(::stat(dir.Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  // A link stays a link; its target is written.
  fs::create_symlink("out.hex", d + "/link.hex");
  EXPECT_EQ(WriteFileWhole(d + "/link.hex", "through the link"), "");
  EXPECT_TRUE(fs::is_symlink(d + "/link.hex"));
  EXPECT_EQ(ReadAll(dir.Path()), "through the link");
  // A dangling link makes its target.
  fs::create_symlink("made.hex", d + "/dangling.hex");
  EXPECT_EQ(WriteFileWhole(d + "/dangling.hex", "made"), "");
  EXPECT_EQ(ReadAll(d + "/made.hex"), "made");
  // A FIFO is written through to its reader.
  ASSERT_EQ(::mkfifo((d + "/fifo").c_str(), 0600), 0);
  std::string got;
  std::thread reader([&] { got = ReadAll(d + "/fifo"); });
  EXPECT_EQ(WriteFileWhole(d + "/fifo", "piped"), "");
  reader.join();
  EXPECT_EQ(got, "piped");
  EXPECT_TRUE(fs::is_fifo(d + "/fifo"));
  // What cannot be replaced whole is refused and left as it was.
  fs::create_hard_link(dir.Path(), d + "/hard.hex");
  fs::create_directories(d + "/folder");
  const struct {
    std::string name, fault;
  } refused[] = {
      {"/dev/null", "/dev/null is not a regular file"},
      {d + "/folder", "is a directory"},
      {d + "/hard.hex", "has other hard links"},
      {d + "/missing/x.hex", "missing/x.hex"},
      {"/dev/stdout", "is a descriptor of this process"},
      {"/proc/self/fd/1", "is a descriptor of this process"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    const std::string checked = CheckOutputFile(r.name);
    EXPECT_NE(checked.find(r.fault), std::string::npos) << checked;
    const std::string written = WriteFileWhole(r.name, "x");
    EXPECT_NE(written.find(r.fault), std::string::npos) << written;
  }
  EXPECT_EQ(ReadAll(d + "/hard.hex"), "through the link");
  EXPECT_TRUE(fs::is_character_file("/dev/null"));
  EXPECT_TRUE(NoTemporaryLeft(d));
}

TEST(OutputFiles, AWriteThatFailsHalfwayLeavesTheEarlierFile) {
  TempFile dir("the earlier read", "out.hex");
  // A size limit stands in for a full disk: the write stops part way.
  std::signal(SIGXFSZ, SIG_IGN);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &old), 0);
  rlimit small = old;
  small.rlim_cur = 4096;
  ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
  const std::string problem = WriteFileWhole(dir.Path(), std::string(100000, 'x'));
  ::setrlimit(RLIMIT_FSIZE, &old);
  std::signal(SIGXFSZ, SIG_DFL);
  EXPECT_NE(problem.find("cannot write " + dir.Path()), std::string::npos) << problem;
  EXPECT_EQ(ReadAll(dir.Path()), "the earlier read");
  EXPECT_TRUE(NoTemporaryLeft(dir.Dir()));
}

// Every way of naming one of the command's own files twice, refused before a port opens:
// the simulated device's flash file is never made, and every file stays as it was.
TEST(OutputFiles, AnOutputThatIsAnInputOrAnotherOutputIsRefusedBeforeAnyPortOpens) {
  TempFile dir(Firmware, "fw.hex");
  const std::string d = dir.Dir();
  std::ofstream(d + "/fw.bin") << "binary";
  std::ofstream(d + "/run.trace") << "# a trace to replay\n";
  fs::create_symlink("fw.hex", d + "/link.hex");
  fs::create_hard_link(d + "/fw.hex", d + "/hard.hex");
  ASSERT_EQ(::mkfifo((d + "/fifo").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((d + "/fifo.hex").c_str(), 0600), 0);
  const std::string sim = " -p sim:" + d + "/dev.bin --no-record";
  const struct {
    std::string args, says;
  } cases[] = {
      {"flash fw.hex --backup fw.hex" + sim, "the backup fw.hex is the file fw.hex"},
      {"flash fw.hex --backup ./link.hex" + sim, "the backup ./link.hex is the file fw.hex"},
      {"flash fw.hex --backup hard.hex" + sim, "the backup hard.hex is the file fw.hex"},
      {"flash fw.hex --trace fw.hex" + sim, "the trace fw.hex is the file fw.hex"},
      {"verify link.hex --trace fw.hex" + sim, "the trace fw.hex is the file link.hex"},
      {"flash fw.hex --trace run.trace -p replay:run.trace --no-record",
       "the trace run.trace is the replayed trace run.trace"},
      {"read run.trace -p replay:" + d + "/run.trace --no-record",
       "OUT run.trace is the replayed trace"},
      {"flash --format bin fw.bin -p sim:fw.bin --no-record",
       "the simulated device's flash fw.bin is the file fw.bin"},
      {"read x.hex --trace x.hex" + sim, "OUT x.hex and the trace x.hex are one file"},
      {"flash fw.hex --backup old.hex --trace ./old.hex" + sim,
       "the backup old.hex and the trace ./old.hex are one file"},
      {"read dev.bin" + sim, "OUT dev.bin and the simulated device's flash"},
      {"read '{port}.hex' -p sim:a.b -p sim:a_b --no-record",
       "OUT sim_a_b.hex of sim:a.b and OUT sim_a_b.hex of sim:a_b are one file"},
      {"read x.hex --out-dir out -p sim:a.b -p sim:a_b --no-record",
       "OUT out/sim_a_b-x.hex of sim:a.b and OUT out/sim_a_b-x.hex of sim:a_b are one file"},
      {"flash fw.hex --backup 'old-{port}.hex' -p sim:a.b -p sim:a_b --no-record",
       "the backup old-sim_a_b.hex of sim:a.b and the backup old-sim_a_b.hex of sim:a_b"},
      // The run records' store and a simulated device's lock are the command's own files too.
      {"flash fw.hex --trace runs.sqlite --record runs.sqlite -p sim:dev.bin",
       "the trace runs.sqlite is the run records' store runs.sqlite"},
      {"read runs.sqlite --record runs.sqlite -p sim:dev.bin",
       "OUT runs.sqlite is the run records' store runs.sqlite"},
      // SQLite's files beside the store hold records not yet in it.
      {"flash fw.hex --trace runs.sqlite-wal --record runs.sqlite -p sim:dev.bin",
       "the trace runs.sqlite-wal is the run records' store runs.sqlite-wal"},
      {"read runs.sqlite-shm --record runs.sqlite -p sim:dev.bin",
       "OUT runs.sqlite-shm is the run records' store runs.sqlite-shm"},
      {"verify fw.hex --trace ./runs.sqlite-journal --record runs.sqlite -p sim:dev.bin",
       "the trace ./runs.sqlite-journal is the run records' store runs.sqlite-journal"},
      {"flash fw.hex --backup runs.hex --record runs.hex -p sim:dev.bin",
       "the backup runs.hex is the run records' store runs.hex"},
      {"read dev.bin.lock" + sim, "OUT dev.bin.lock is the lock of the simulated device"},
      {"read fw.bin.lock -p sim:other.bin --no-record",
       "OUT fw.bin.lock would replace the lock of the simulated device fw.bin"},
      // Opened as they are, a FIFO would hold the command where no stop reaches it.
      {"flash fw.hex --trace fifo" + sim, "the trace fifo is not a regular file"},
      {"flash fw.hex -p sim:fifo --no-record",
       "the simulated device's flash fifo is not a regular file"},
      {"flash fw.hex --backup fifo.hex" + sim,
       "the backup fifo.hex is not a regular file: a backup goes"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    const Outcome o = RunIn(dir, c.args);
    EXPECT_EQ(o.status, 64) << o.err;
    EXPECT_NE(o.err.find(c.says), std::string::npos) << o.err;
    EXPECT_FALSE(fs::exists(d + "/dev.bin"));
    EXPECT_FALSE(fs::exists(d + "/sim_a_b.hex"));
    EXPECT_EQ(ReadAll(d + "/fw.hex"), Firmware);
    EXPECT_EQ(ReadAll(d + "/fw.bin"), "binary");
    EXPECT_EQ(ReadAll(d + "/run.trace"), "# a trace to replay\n");
    EXPECT_FALSE(fs::exists(d + "/runs.sqlite"));
  }
  // The same names apart are no clash.
  const Outcome apart = RunIn(dir, "flash -q fw.hex --backup old.hex --trace fw.trace" + sim);
  EXPECT_EQ(apart.status, 0) << apart.err;
}

// A link another user owns is never followed, whichever output it stands for: it would make
// this command write into a file of its own choosing that the other user cannot.
TEST(OutputFiles, ALinkAnotherUserOwnsIsNotFollowed) {
  TempFile dir(Firmware, "fw.hex");
  const std::string d = dir.Dir();
  const std::string victim = d + "/mine.txt";
  std::ofstream(victim) << "this user's own";
  ::chmod(victim.c_str(), 0600);
  const passwd* nobody = ::getpwnam("nobody");
  ASSERT_NE(nobody, nullptr);
  fs::create_symlink(victim, d + "/theirs.hex");
  ASSERT_EQ(::lchown((d + "/theirs.hex").c_str(), nobody->pw_uid, nobody->pw_gid), 0);
  const std::string sim = " -p sim:" + d + "/dev.bin --no-record";
  const std::vector<std::string> commands = {"flash -q fw.hex --trace theirs.hex" + sim,
                                             "flash -q fw.hex --backup theirs.hex" + sim,
                                             "read theirs.hex" + sim};
  for (const auto& args : commands) {
    SCOPED_TRACE(args);
    const Outcome o = RunIn(dir, args);
    EXPECT_EQ(o.status, 64) << o.err;
    EXPECT_NE(o.err.find("theirs.hex is a link another user owns"), std::string::npos) << o.err;
    EXPECT_EQ(ReadAll(victim), "this user's own");
    EXPECT_FALSE(fs::exists(d + "/dev.bin")) << "no device touched";
  }
  // The user's own link is followed, as ever.
  fs::create_symlink(victim, d + "/own");
  EXPECT_EQ(RunIn(dir, "read own" + sim).status, 0);
  EXPECT_EQ(ReadAll(victim).substr(0, 1), ":");
}

TEST(OutputFiles, ReadOutIsCheckedBeforeTheDeviceAndWrittenAsWhatItIs) {
  TempFile dir("the earlier read", "out.hex");
  const std::string d = dir.Dir();
  const std::string sim = " -p sim:" + d + "/dev.bin --no-record -q";
  fs::create_directories(d + "/folder");
  for (const char* out : {"/dev/null", "folder", "none/x.hex"}) {
    SCOPED_TRACE(out);
    const Outcome o = RunIn(dir, std::string("read ") + out + sim);
    EXPECT_EQ(o.status, 73) << o.err;
    EXPECT_NE(o.err.find("no device was touched"), std::string::npos) << o.err;
    EXPECT_FALSE(fs::exists(d + "/dev.bin")) << "the device was reached";
  }
  ::chmod(dir.Path().c_str(), 0640);
  fs::create_symlink("out.hex", d + "/link.hex");
  const Outcome linked = RunIn(dir, "read link.hex" + sim);
  ASSERT_EQ(linked.status, 0) << linked.err;
  EXPECT_TRUE(fs::is_symlink(d + "/link.hex"));
  EXPECT_EQ(ReadAll(dir.Path()).substr(0, 9), ":10000000");
  struct stat st {};
  ASSERT_EQ(::stat(dir.Path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_EQ(::mkfifo((d + "/fifo").c_str(), 0600), 0);
  std::string got;
  std::thread reader([&] { got = ReadAll(d + "/fifo"); });
  const Outcome piped = RunIn(dir, "read fifo --range 0x0000-0x003F" + sim);
  reader.join();
  EXPECT_EQ(piped.status, 0) << piped.err;
  EXPECT_EQ(got.substr(got.size() - 12), ":00000001FF\n");
  EXPECT_TRUE(fs::is_fifo(d + "/fifo"));
}

}  // namespace
}  // namespace plenk::test
