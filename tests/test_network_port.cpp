// Network serial ports end to end: plenk-update through "rfc2217://" to ser2net, which serves
// plenk-devsim's pseudo-terminal, all started here on the loopback addresses.

#ifndef _WIN32

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <thread>
#include <ostream>
#include <string>
#include <vector>

#include "FakeStation.h"
#include "NetRig.h"

namespace plenk::test {
namespace {

// A HEX file over several pages that is full of 0xFF (the telnet escape byte), beside the
// other bytes telnet and terminals treat specially, and the image it leaves in a device
// filled with 0x00.
struct FfHeavyImage {
  std::string hex;
  std::vector<std::uint8_t> device = std::vector<std::uint8_t>(8192, 0x00);

  FfHeavyImage() {
    auto put = [&](std::uint16_t address, const std::vector<std::uint8_t>& data) {
      hex += Record(address, data) + "\r\n";
      for (std::size_t i = 0; i < data.size(); ++i) device[address + i] = data[i];
    };
    const std::uint8_t specials[] = {0xFF, 0xFF, 0xFE, 0xFF, 0xF0, 0x0D, 0xFF, 0x00,
                                     0x0A, 0xFF, 0xFA, 0xFB, 0xFF, 0xFF, 0x11, 0x13};
    for (unsigned address = 0; address < 0x300; address += 16) {
      std::vector<std::uint8_t> data;
      for (unsigned i = 0; i < 16; ++i) {
        // Every third page all 0xFF; the others mix the specials with ordinary bytes.
        const unsigned a = address + i;
        const bool allFf = (a / 64) % 3 == 1;
        data.push_back(allFf ? 0xFF : (i % 2 == 0 ? specials[i] : static_cast<std::uint8_t>(a)));
      }
      put(static_cast<std::uint16_t>(address), data);
    }
    // A page apart from the rest, written in records out of order.
    put(0x1010, std::vector<std::uint8_t>(16, 0xFF));
    put(0x1000, {0xFF, 0x01, 0xFF, 0x02, 0xFF, 0xFF, 0x03, 0xFF});
    hex += EndRecord() + "\r\n";
  }
};

struct Address {
  const char* name;
  const char* listen;   // where ser2net listens
  const char* urlHost;  // how the port names it
};

void PrintTo(const Address& a, std::ostream* os) { *os << a.name; }

class NetworkFlash : public ::testing::TestWithParam<Address> {};

TEST_P(NetworkFlash, FlashAndVerifyAFileFullOf0xFFThroughSer2net) {
  const Address& a = GetParam();
  const FfHeavyImage image;
  TempFile file(image.hex);
  const std::string flash = file.Dir() + "/flash.bin";
  {
    StationDevice device({"--fill", "00"}, flash);
    ASSERT_FALSE(device.Path().empty());
    Ser2net server(device.Path(), a.listen);
    ASSERT_TRUE(server.Ready());
    const std::string port =
        std::string("rfc2217://") + a.urlHost + ":" + std::to_string(server.Port());

    const UpdateRun f = RunUpdateTo("flash " + file.Path() + " --port " + port, file, "flash");
    EXPECT_EQ(f.status, 0) << f.out << f.err;
    EXPECT_EQ(LastLineOf(f.out), "Flash Write OK  ");
    EXPECT_NE(f.out.find("\n0040  FF FF FF FF"), std::string::npos) << f.out;

    const UpdateRun v = RunUpdateTo("verify " + file.Path() + " --port " + port, file, "verify");
    EXPECT_EQ(v.status, 0) << v.out << v.err;
    EXPECT_EQ(LastLineOf(v.out), "Verify OK");
  }
  const std::string saved = ReadFile(flash);
  ASSERT_EQ(saved.size(), 8192u);
  unsigned differing = 0;
  for (std::size_t i = 0; i < saved.size(); ++i) {
    if (static_cast<std::uint8_t>(saved[i]) != image.device[i] && differing++ < 10)
      ADD_FAILURE() << "flash byte " << i << " is " << int(std::uint8_t(saved[i])) << ", expected "
                    << int(image.device[i]);
  }
  EXPECT_EQ(differing, 0u);
}

INSTANTIATE_TEST_SUITE_P(Addresses, NetworkFlash,
                         ::testing::Values(Address{"IPv4", "127.0.0.1", "127.0.0.1"},
                                           Address{"IPv6", "::1", "[::1]"},
                                           Address{"HostName", "127.0.0.1", "localhost"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(NetworkPort, APortThatDoesNotOpenSaysWhy) {
  struct Case {
    const char* name;
    const char* accepter;  // a ser2net to start with this telnet layer, or none
    std::string port;      // PORT: ser2net's port, FREE: a port nothing listens on
    std::vector<std::string> says;
  };
  const Case cases[] = {
      {"nothing listens",
       nullptr,
       "rfc2217://127.0.0.1:FREE",
       {": connection refused", "is the station's server running?", "(Connection refused)"}},
      {"no such host", nullptr, "rfc2217://no-such-station.invalid:3333", {": name not found"}},
      {"a telnet server without RFC 2217",
       "telnet",
       "rfc2217://127.0.0.1:PORT",
       {": the station's server does not set the line"}},
  };
  TempFile file(HexLines(0, 64) + EndRecord() + "\r\n");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StationDevice device({}, file.Dir() + "/flash.bin");
    std::unique_ptr<Ser2net> server;
    std::string port = c.port;
    if (c.accepter != nullptr) {
      server = std::make_unique<Ser2net>(device.Path(), "127.0.0.1", c.accepter);
      ASSERT_TRUE(server->Ready());
      port.replace(port.find("PORT"), 4, std::to_string(server->Port()));
    }
    if (port.find("FREE") != std::string::npos)
      port.replace(port.find("FREE"), 4, std::to_string(FreePort()));
    const UpdateRun r = RunUpdateTo("flash " + file.Path() + " --port " + port, file);
    EXPECT_EQ(r.status, 2) << r.out << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err.rfind("cannot open " + port + ": ", 0), 0u) << r.err;
    for (const std::string& words : c.says)
      EXPECT_NE(r.err.find(words), std::string::npos) << r.err;
  }
}

TEST(NetworkPort, AServerKilledMidRunEndsTheRunSoon) {
  TempFile file(HexLines(0, 640) + EndRecord() + "\r\n");
  const std::string events = file.Dir() + "/events";
  StationDevice device({"--pace", "9600", "--events", events}, file.Dir() + "/flash.bin");
  Ser2net server(device.Path());
  ASSERT_TRUE(server.Ready());
  Update run(
      "flash " + file.Path() + " --port rfc2217://127.0.0.1:" + std::to_string(server.Port()), file,
      "run");
  ASSERT_TRUE(server.WaitForClient());
  ASSERT_TRUE(AppearsIn(events, "\nwrite 1\n", 60)) << ReadAll(events);  // into the pages
  server.Kill(SIGKILL);
  const auto gone = std::chrono::steady_clock::now();
  const UpdateRun r = run.Wait();
  const double seconds =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - gone).count();
  EXPECT_EQ(r.status, 1) << r.err;
  EXPECT_EQ(LastLineOf(r.out), "Flash Write Error");
  // Every read fails at once on a lost connection instead of waiting out its time-out (one
  // page's reads alone would take 20 s that way).
  EXPECT_LT(seconds, 10);
}

TEST(NetworkPort, ASecondClientIsTurnedAwayWhileOneRuns) {
  // ser2net takes one client per port: the second is refused at once, not made to wait.
  TempFile file(HexLines(0, 320) + EndRecord() + "\r\n");
  StationDevice device({"--pace", "9600"}, file.Dir() + "/flash.bin");
  Ser2net server(device.Path());
  ASSERT_TRUE(server.Ready());
  const std::string port = "rfc2217://127.0.0.1:" + std::to_string(server.Port());
  Update first("flash " + file.Path() + " --port " + port, file, "first");
  ASSERT_TRUE(server.WaitForClient());
  const UpdateRun second = RunUpdateTo("verify " + file.Path() + " --port " + port, file, "second");
  EXPECT_EQ(second.status, 2) << second.out << second.err;
  EXPECT_NE(
      second.err.find("cannot open " + port + ": the station's server turned the connection away"),
      std::string::npos)
      << second.err;
  EXPECT_NE(second.err.find("(Port already in use)"), std::string::npos) << second.err;
  const UpdateRun r = first.Wait();
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(LastLineOf(r.out), "Flash Write OK  ");

  // Once the first has let go, the port is free again.
  const UpdateRun third = RunUpdateTo("verify " + file.Path() + " --port " + port, file, "third");
  EXPECT_EQ(third.status, 0) << third.out << third.err;
  EXPECT_EQ(LastLineOf(third.out), "Verify OK");
}

TEST(NetworkPort, AFloodingStationEndsItsOwnRunAndTheOtherDeviceIsFlashedWhole) {
  // One station answers the entry as the boot loader does, then floods as soon as the first
  // command reaches it; the other device, on its own port in the same command, is flashed
  // meanwhile.
  constexpr std::size_t Flood = std::size_t{4} << 30;
  constexpr long BoundKiB = 16 * 1024;
  constexpr unsigned Bytes = 640;
  TempFile file(HexLines(0, Bytes) + EndRecord() + "\r\n");
  const std::string flash = file.Dir() + "/flash.bin";
  Policy flooding;
  flooding.floodAfterData = Flood;
  flooding.answerEntry = 0x69;
  FakeStation station(flooding);
  MeasuredRun run, baseline;
  std::string device;
  {
    DevSim other({"--fill", "00"}, file.Dir() + "/baseline.bin");
    ASSERT_FALSE(other.Path().empty());
    baseline = RunMeasured("flash " + file.Path() + " -p " + other.Path(), file);
    ASSERT_EQ(baseline.outcome.status, 0) << baseline.outcome.err;
  }
  {
    DevSim sim({"--fill", "00"}, flash);
    device = sim.Path();
    ASSERT_FALSE(device.empty());
    run = RunMeasured("flash " + file.Path() + " -p " + station.Url() + " -p " + device, file);
  }
  const UpdateRun& r = run.outcome;
  EXPECT_NE(r.status, -1) << "the process was not killed";
  EXPECT_NE(r.status, 0) << r.err;
  EXPECT_NE(r.err.find(station.Url() +
                       " | " + station.Url() +
                       ": a line fault at the station ended the connection (more than 64 KiB came "
                       "that nothing had read)"),
            std::string::npos)
      << r.err;
  // What the code holds, not what the build around it needs (a sanitizer's shadow memory
  // alone is tens of MiB): measured against the same command without the flooding port.
  EXPECT_LT(run.peakKiB - baseline.peakKiB, BoundKiB) << "memory stays bounded";
  // The device behind the flooding station still got its leave command, after the fault.
  const auto data = station.Data();
  ASSERT_FALSE(data.empty());
  EXPECT_EQ(data.back(), 0xCB) << "the leave command, best effort before the connection closed";
  EXPECT_LT(station.Flooded(), Flood / 64) << "the flood was cut off, not taken in";
  // The other device's run is whole: its result, and its flash byte for byte.
  EXPECT_NE(r.out.find(device + " | Flash Write OK  "), std::string::npos) << r.out;
  const std::string saved = ReadFile(flash);
  ASSERT_EQ(saved.size(), 8192u);
  for (std::size_t i = 0; i < saved.size(); ++i) {
    const auto expected = static_cast<std::uint8_t>(i < Bytes ? 0x10 + i : 0x00);
    ASSERT_EQ(static_cast<std::uint8_t>(saved[i]), expected) << "flash byte " << i;
  }
}

TEST(NetworkPort, CtrlCWhileAPortOpensEndsTheCommandAtOnce) {
  BlackholePort blackhole;  // a connect there waits and waits
  TempFile file(HexLines(0, 64) + EndRecord() + "\r\n");
  const MeasuredRun run = RunMeasured("flash " + file.Path() + " -p " + blackhole.Url(), file,
                                      SIGINT, std::chrono::milliseconds(700));
  EXPECT_EQ(run.outcome.status, 128 + SIGINT) << run.outcome.err;
  EXPECT_LT(run.seconds, 1.0) << "not the 5 s of the opening's time-out";
  EXPECT_NE(run.outcome.err.find("cannot open " + blackhole.Url() + ": interrupted"),
            std::string::npos)
      << run.outcome.err;
}

// The sockets a process holds, by inode.
std::set<std::string> SocketsOf(const std::string& process) {
  std::set<std::string> sockets;
  std::error_code ec;
  for (const auto& fd : std::filesystem::directory_iterator("/proc/" + process + "/fd", ec)) {
    const std::string target = std::filesystem::read_symlink(fd.path(), ec).string();
    if (target.rfind("socket:[", 0) == 0) sockets.insert(target.substr(8, target.size() - 9));
  }
  return sockets;
}

// Whether the process pid has a TCP connection of its own under way (its SYN sent, no answer
// yet); the ones it inherited from this test (a black hole's fillers) are not its own.
bool Connecting(pid_t pid) {
  std::set<std::string> sockets = SocketsOf(std::to_string(pid));
  for (const std::string& inherited : SocketsOf("self")) sockets.erase(inherited);
  std::ifstream tcp("/proc/net/tcp");
  std::string line;
  std::getline(tcp, line);
  while (std::getline(tcp, line)) {
    std::istringstream fields(line);
    std::string f[10];
    for (auto& each : f) fields >> each;
    if (f[3] == "02" && sockets.count(f[9]) > 0) return true;  // SYN_SENT
  }
  return false;
}

// A stop while a network port opens, at the connect or at a station that never answers its
// negotiation, is an interruption in every output: the exit status and --json's.
TEST(NetworkPort, AStopWhileAPortOpensIsAnInterruption) {
  TempFile file(HexLines(0, 64) + EndRecord() + "\r\n");
  BlackholePort blackhole;
  Policy mute;
  mute.binary = Policy::Binary::Silent;
  FakeStation station(mute);
  const struct {
    std::string url;
    std::function<bool(pid_t)> opening;
  } cases[] = {
      {blackhole.Url(), Connecting},
      {station.Url(), [&station](pid_t) { return station.Connected(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    Background run("flash --json " + file.Path() + " -p " + c.url, file, "stopped");
    bool opening = false;
    for (int i = 0; i < 2000 && !(opening = c.opening(run.Pid())); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_TRUE(opening);
    kill(run.Pid(), SIGTERM);
    const Outcome o = run.Wait();
    EXPECT_EQ(o.status, 128 + SIGTERM) << o.err;
    const auto json = nlohmann::json::parse(o.out.substr(0, o.out.find('\n')));
    EXPECT_EQ(json["interrupted"], true) << o.out;
    EXPECT_EQ(json["exit"], 128 + SIGTERM) << o.out;
    EXPECT_NE(o.err.find(": interrupted"), std::string::npos) << o.err;
  }
}

}  // namespace
}  // namespace plenk::test

#endif  // _WIN32
