// The Win32 serial backend against a pair of joined ports: the test opens one with the backend
// and plays the device on the other with the plain Win32 calls. scripts/windows.sh provides
// the pair under Wine (two pseudo-terminals joined, reached as COM11 and COM12); on Windows a
// null-modem emulator such as com0com does. PLENK_TEST_PORT and PLENK_TEST_PEER name others.

#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "RSCOM/PortList.h"
#include "RSCOM/PortProblem.h"
#include "RSCOM/Win32SerialPort.h"
#include "TestPaths.h"

namespace plenk {
namespace {

using std::chrono::milliseconds;
using Bytes = std::vector<std::uint8_t>;

constexpr const char* StandardMode = "COM1:9600,N,8,1";

std::string Env(const char* name, const char* fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != 0 ? v : fallback;
}

std::string PortName() { return Env("PLENK_TEST_PORT", "COM11"); }
std::string PeerName() { return Env("PLENK_TEST_PEER", "COM12"); }

template <typename F>
milliseconds TimeOf(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
}

bool StartsWith(const std::string& text, const std::string& start) {
  return text.rfind(start, 0) == 0;
}

// The device's end of the line, on the plain API.
class Peer {
 public:
  Peer() {
    h_ = CreateFileA(("\\\\.\\" + PeerName()).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                     OPEN_EXISTING, 0, nullptr);
    if (h_ == INVALID_HANDLE_VALUE) {
      ADD_FAILURE() << "cannot open the peer port " << PeerName() << ", error " << GetLastError();
      return;
    }
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    GetCommState(h_, &dcb);
    BuildCommDCBA("9600,N,8,1", &dcb);
    dcb.fBinary = TRUE;
    dcb.fOutxCtsFlow = dcb.fOutxDsrFlow = dcb.fOutX = dcb.fInX = FALSE;
    dcb.fDtrControl = DTR_CONTROL_DISABLE;
    dcb.fRtsControl = RTS_CONTROL_DISABLE;
    EXPECT_TRUE(SetCommState(h_, &dcb));
    Drain();
  }
  ~Peer() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  void Write(const Bytes& bytes) {
    SetTimeouts(0, 5000);
    DWORD n = 0;
    ASSERT_TRUE(WriteFile(h_, bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr));
    ASSERT_EQ(n, bytes.size());
  }

  // Up to count bytes; stops early when nothing arrives for quiet.
  Bytes Read(std::size_t count, milliseconds quiet = milliseconds(1000)) {
    SetTimeouts(static_cast<DWORD>(quiet.count()), 5000);
    Bytes out;
    while (out.size() < count) {
      std::uint8_t buffer[4096];
      DWORD n = 0;
      const DWORD want =
          static_cast<DWORD>(std::min<std::size_t>(sizeof buffer, count - out.size()));
      if (!ReadFile(h_, buffer, want, &n, nullptr) || n == 0) break;
      out.insert(out.end(), buffer, buffer + n);
    }
    return out;
  }

  Bytes Drain() { return Read(SIZE_MAX, milliseconds(100)); }

 private:
  // Reads return what has come once the line is quiet for the interval, or after quiet.
  void SetTimeouts(DWORD quiet, DWORD write) {
    COMMTIMEOUTS t{};
    t.ReadIntervalTimeout = 50;
    t.ReadTotalTimeoutConstant = quiet;
    t.WriteTotalTimeoutConstant = write;
    SetCommTimeouts(h_, &t);
  }

  HANDLE h_ = INVALID_HANDLE_VALUE;
};

// Waits until the port reports waiting input, as a sign that the peer's bytes have arrived.
bool ArrivesAt(Win32SerialPort& port) {
  for (int i = 0; i < 200; ++i) {
    if (port.InputWaiting()) return true;
    Sleep(10);
  }
  return false;
}

// Exchanges one byte each way; a port that is open and undisturbed passes both.
void ExpectWorking(Win32SerialPort& port, Peer& peer, std::uint8_t b) {
  port.SetTimeouts(1000);
  peer.Write({b});
  EXPECT_EQ(port.ReadByte(), b);
  port.SendByte(static_cast<std::uint8_t>(~b));
  EXPECT_EQ(peer.Read(1), Bytes{static_cast<std::uint8_t>(~b)});
}

class Win32SerialPortTest : public ::testing::Test {
 protected:
  Peer peer;
};

TEST_F(Win32SerialPortTest, EveryByteValuePassesUnchangedAndInOrder) {
  Win32SerialPort port;
  ASSERT_TRUE(port.OpenDevice(PortName(), StandardMode)) << port.Problem();
  EXPECT_EQ(port.Problem(), "");
  // The start-up sequence; a pseudo-terminal has no modem lines, which must not matter.
  port.SetRts(true);
  port.SetDtr(true);
  port.SetTxd(true);
  port.SetTxd(false);
  port.SetTimeouts(300);

  Bytes all;
  for (int v = 0; v < 256; ++v) all.push_back(static_cast<std::uint8_t>(v));
  peer.Write(all);
  for (int v = 0; v < 256; ++v) ASSERT_EQ(port.ReadByte(), v) << "byte " << v;
  EXPECT_EQ(port.ReadByte(), -1);
  EXPECT_FALSE(port.InputWaiting());
  const Bytes reversed(all.rbegin(), all.rend());
  for (std::uint8_t b : reversed) port.SendByte(b);
  EXPECT_EQ(peer.Read(256), reversed);
  EXPECT_EQ(peer.Read(1, milliseconds(50)), Bytes{});
}

TEST_F(Win32SerialPortTest, InputWaitingIsReturnedAtOnceAndSurvivesReopening) {
  Win32SerialPort port;
  ASSERT_TRUE(port.OpenDevice(PortName(), StandardMode)) << port.Problem();
  port.SetTimeouts(300);
  EXPECT_FALSE(port.InputWaiting());
  peer.Write({0xFF});
  ASSERT_TRUE(ArrivesAt(port));
  int got = -2;
  EXPECT_LT(TimeOf([&] { got = port.ReadByte(); }), milliseconds(150));
  EXPECT_EQ(got, 0xFF) << "0xFF is a byte, not the end of input";

  // Opening again closes the port first and must not discard what is waiting.
  peer.Write({0xA5});
  ASSERT_TRUE(ArrivesAt(port));
  ASSERT_TRUE(port.OpenDevice(PortName(), StandardMode)) << port.Problem();
  port.SetTimeouts(300);
  EXPECT_EQ(port.ReadByte(), 0xA5);
  EXPECT_EQ(port.ReadByte(), -1);
}

TEST_F(Win32SerialPortTest, ReadTimeOutIsNeverShorterThanOnePlusC) {
  struct Case {
    const char* name;
    bool set;  // SetTimeouts(setTo) after opening
    std::uint32_t setTo;
    bool reopen;
    std::uint32_t c;
  };
  const Case cases[] = {
      {"right after opening", false, 0, false, 10},
      {"c set to 300", true, 300, false, 300},
      {"c set to 0", true, 0, false, 0},
      {"opening again resets c to 10", true, 2000, true, 10},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Win32SerialPort port;
    ASSERT_TRUE(port.OpenDevice(PortName(), StandardMode)) << port.Problem();
    if (k.set) port.SetTimeouts(k.setTo);
    if (k.reopen) {
      ASSERT_TRUE(port.OpenDevice(PortName(), StandardMode));
    }
    for (int i = 0; i < 3; ++i) {
      int got = -2;
      const auto start = std::chrono::steady_clock::now();
      got = port.ReadByte();
      const auto took = std::chrono::steady_clock::now() - start;
      EXPECT_EQ(got, -1);
      EXPECT_GE(took, milliseconds(1 + k.c));
      EXPECT_LT(took, milliseconds(1 + k.c + 500));
    }
  }
}

TEST_F(Win32SerialPortTest, ByteFindingNoRoomIsDroppedAfterTheWriteTimeOutThenTheLineWorks) {
  Win32SerialPort port;
  ASSERT_TRUE(port.OpenDevice(PortName(), StandardMode)) << port.Problem();
  // The peer reads nothing, so the line backs up until a byte finds no room.
  port.SetTimeouts(0);
  // A byte that takes the whole write time-out found no room; three in a row leave no doubt
  // (a single slow one may be the scheduler's doing).
  std::size_t sent = 0;
  int slow = 0;
  while (sent < 2'000'000 && slow < 3) {
    if (TimeOf([&] { port.SendByte('A'); }) >= milliseconds(9)) {
      ++slow;
    } else {
      slow = 0;
    }
    ++sent;
  }
  ASSERT_LT(sent, 2'000'000u) << "the line never backed up";

  port.SetTimeouts(50);
  for (int i = 0; i < 2; ++i) {
    const auto elapsed = TimeOf([&] { port.SendByte('Z'); });
    EXPECT_GE(elapsed, milliseconds(60));
    EXPECT_LT(elapsed, milliseconds(60 + 500));
  }
  // The bytes that timed out are lost; everything before them arrives, in order.
  const Bytes drained = peer.Drain();
  EXPECT_EQ(std::count(drained.begin(), drained.end(), 'A'),
            static_cast<std::ptrdiff_t>(drained.size()));
  EXPECT_GE(drained.size() + 3, sent);
  EXPECT_LT(drained.size(), sent);
  ExpectWorking(port, peer, 0x42);
}

// Runs plenk-update.exe with the arguments; gives its exit status and standard error.
std::pair<DWORD, std::string> RunProgram(const std::string& args) {
  std::string exe = test::UpdateExe;
  if (StartsWith(exe, "/")) {  // built on Linux, run under Wine: the Unix root is drive Z:
    std::replace(exe.begin(), exe.end(), '/', '\\');
    exe = "Z:" + exe;
  }
  char temp[MAX_PATH];
  GetTempPathA(MAX_PATH, temp);
  const std::string errPath =
      std::string(temp) + "plenk-test-" + std::to_string(GetCurrentProcessId()) + ".err";
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  const HANDLE err = CreateFileA(errPath.c_str(), GENERIC_WRITE, FILE_SHARE_READ, &inherit,
                                 CREATE_ALWAYS, 0, nullptr);
  const HANDLE nul =
      CreateFileA("NUL", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit,
                  OPEN_EXISTING, 0, nullptr);
  STARTUPINFOA si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdInput = nul;
  si.hStdOutput = nul;
  si.hStdError = err;
  PROCESS_INFORMATION pi{};
  std::string command = "\"" + exe + "\" " + args;
  DWORD status = 9999;
  if (CreateProcessA(nullptr, command.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si,
                     &pi)) {
    if (WaitForSingleObject(pi.hProcess, 60000) == WAIT_OBJECT_0)
      GetExitCodeProcess(pi.hProcess, &status);
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
  } else {
    ADD_FAILURE() << "cannot start " << exe << ", error " << GetLastError();
  }
  CloseHandle(err);
  CloseHandle(nul);
  std::ifstream f(errPath, std::ios::binary);
  std::ostringstream text;
  text << f.rdbuf();
  f.close();
  DeleteFileA(errPath.c_str());
  return {status, text.str()};
}

TEST_F(Win32SerialPortTest, HeldPortRefusesEveryOtherOpenUntilReleased) {
  Win32SerialPort first;
  ASSERT_TRUE(first.OpenDevice(PortName(), StandardMode)) << first.Problem();

  // The same port under another spelling is the same port.
  std::string lower = PortName();
  std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
  for (const std::string& name : {PortName(), lower, "\\\\.\\" + PortName()}) {
    SCOPED_TRACE(name);
    Win32SerialPort second;
    EXPECT_FALSE(second.OpenDevice(name, StandardMode));
    EXPECT_EQ(second.GetState(), Win32SerialPort::State::Failed);
    EXPECT_TRUE(StartsWith(second.Problem(), port_problem::Busy)) << second.Problem();
  }
  // Another instance of the program.
  // A good file, so that the port is what it stops at.
  const std::string hex = "plenk-busy-port.hex";
  std::ofstream(hex, std::ios::binary) << ":0100000000FF\r\n:00000001FF\r\n";
  const auto [status, err] = RunProgram("verify " + hex + " --port " + PortName());
  std::remove(hex.c_str());
  EXPECT_EQ(status, 2u) << err;
  EXPECT_NE(err.find("cannot open " + PortName() + ": " + port_problem::Busy), std::string::npos)
      << err;

  // The refused opens left the holder alone.
  ExpectWorking(first, peer, 0x11);
  first.Close();
  EXPECT_EQ(first.GetState(), Win32SerialPort::State::None);
  Win32SerialPort second;
  EXPECT_TRUE(second.OpenDevice(PortName(), StandardMode)) << second.Problem();
  ExpectWorking(second, peer, 0x13);
}

TEST_F(Win32SerialPortTest, OpeningReleasesThePortHeldBefore) {
  Win32SerialPort other;
  {
    Win32SerialPort port;
    ASSERT_TRUE(port.OpenDevice(PortName(), StandardMode));
    // A failed open also lets go of what was open.
    EXPECT_FALSE(port.OpenDevice("COM199", StandardMode));
    EXPECT_TRUE(other.OpenDevice(PortName(), StandardMode)) << other.Problem();
    other.Close();
    ASSERT_TRUE(port.OpenDevice(PortName(), StandardMode));
  }
  // The destructor closes.
  EXPECT_TRUE(other.OpenDevice(PortName(), StandardMode)) << other.Problem();
}

// Real Windows refuses a second open of a port itself, also to a program that knows nothing
// of this one's claim; Wine lets it through, so there the claim is all that keeps two
// instances apart (the test above).
TEST_F(Win32SerialPortTest, PortHeldByAnotherProgramIsBusy) {
  const HANDLE holder = CreateFileA(("\\\\.\\" + PortName()).c_str(), GENERIC_READ | GENERIC_WRITE,
                                    0, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(holder, INVALID_HANDLE_VALUE);
  const HANDLE probe = CreateFileA(("\\\\.\\" + PortName()).c_str(), GENERIC_READ | GENERIC_WRITE,
                                   0, nullptr, OPEN_EXISTING, 0, nullptr);
  if (probe != INVALID_HANDLE_VALUE) {
    CloseHandle(probe);
    CloseHandle(holder);
    GTEST_SKIP() << "this system lets a second program open a port that is in use (Wine)";
  }
  Win32SerialPort port;
  EXPECT_FALSE(port.OpenDevice(PortName(), StandardMode));
  EXPECT_EQ(port.GetState(), Win32SerialPort::State::Failed);
  EXPECT_TRUE(StartsWith(port.Problem(), port_problem::Busy)) << port.Problem();
  CloseHandle(holder);
}

TEST_F(Win32SerialPortTest, PortThatCannotBeOpenedFailsQuietlyWithItsReason) {
  struct Case {
    std::string path;
    const std::string& problem;
  };
  char windows[MAX_PATH];
  GetWindowsDirectoryA(windows, MAX_PATH);
  const Case cases[] = {
      {"COM199", port_problem::NoSuchDevice},
      {"\\\\.\\COM198", port_problem::NoSuchDevice},
      {"C:\\plenk-no-such-file", port_problem::NoSuchFile},
      {windows, port_problem::IsDirectory},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.path);
    Win32SerialPort port;
    EXPECT_FALSE(port.OpenDevice(k.path, StandardMode));
    EXPECT_EQ(port.GetState(), Win32SerialPort::State::Failed);
    EXPECT_TRUE(StartsWith(port.Problem(), k.problem + " (")) << port.Problem();
    port.SetTimeouts(300);
    int got = -2;
    EXPECT_LT(TimeOf([&] { got = port.ReadByte(); }), milliseconds(100));
    EXPECT_EQ(got, -1);
    EXPECT_LT(TimeOf([&] { port.SendByte(0x55); }), milliseconds(100));
    EXPECT_FALSE(port.InputWaiting());
    port.SetDtr(true);
    port.SetRts(true);
    port.SetTxd(true);

    ASSERT_TRUE(port.OpenDevice(PortName(), StandardMode)) << port.Problem();
    EXPECT_EQ(port.GetState(), Win32SerialPort::State::Open);
    EXPECT_EQ(port.Problem(), "");
    ExpectWorking(port, peer, 0xFF);
  }
}

TEST_F(Win32SerialPortTest, ModeTextSetsTheLineAndCloseRestoresTheEarlierSettings) {
  const std::string device = "\\\\.\\" + PortName();
  auto settings = [&] {
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    const HANDLE h = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    EXPECT_NE(h, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(GetCommState(h, &dcb));
    CloseHandle(h);
    return dcb;
  };
  {
    // Earlier settings another program left: 38400 baud, two stop bits, hardware handshake.
    const HANDLE h = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                 OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(h, INVALID_HANDLE_VALUE);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    GetCommState(h, &dcb);
    BuildCommDCBA("38400,N,8,2", &dcb);
    dcb.fOutxCtsFlow = TRUE;
    dcb.fRtsControl = RTS_CONTROL_HANDSHAKE;
    ASSERT_TRUE(SetCommState(h, &dcb));
    CloseHandle(h);
  }
  struct Case {
    const char* mode;
    DWORD baud;
    BYTE stopBits;
  };
  const Case cases[] = {
      {"COM1:9600,N,8,1", 9600, ONESTOPBIT},
      {"COM2:115200,N,8,2", 115200, TWOSTOPBITS},
      {"COM3:1200,N,8,1", 1200, ONESTOPBIT},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.mode);
    Win32SerialPort port;
    ASSERT_TRUE(port.OpenDevice(PortName(), k.mode)) << port.Problem();
    // Wine lets a second handle look at the open port; Windows refuses it.
    const HANDLE look = CreateFileA(device.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                                    OPEN_EXISTING, 0, nullptr);
    if (look != INVALID_HANDLE_VALUE) {
      DCB open{};
      open.DCBlength = sizeof open;
      EXPECT_TRUE(GetCommState(look, &open));
      CloseHandle(look);
      EXPECT_EQ(open.BaudRate, k.baud);
      EXPECT_EQ(open.StopBits, k.stopBits);
      EXPECT_EQ(open.ByteSize, 8);
      EXPECT_EQ(open.Parity, NOPARITY);
      EXPECT_FALSE(open.fOutxCtsFlow);
      EXPECT_FALSE(open.fOutX);
      EXPECT_FALSE(open.fInX);
      // Wine reports DTR and RTS control from the modem lines, which a pseudo-terminal
      // lacks; so they are not checked here.
    }
    port.Close();
    // What the port had while it was open is gone now; its earlier settings are back.
    const DCB after = settings();
    EXPECT_EQ(after.BaudRate, 38400u);
    EXPECT_EQ(after.StopBits, TWOSTOPBITS);
    EXPECT_TRUE(after.fOutxCtsFlow);
  }
}

TEST_F(Win32SerialPortTest, UnreadableModeTextLeavesThePortOpenHeldAndWorking) {
  for (const char* mode : {"COM1:abc,N,8,1", "COM1:9600,X,8,1", "COM1:9600,N,8,7"}) {
    SCOPED_TRACE(mode);
    Win32SerialPort port;
    EXPECT_FALSE(port.OpenDevice(PortName(), mode));
    EXPECT_EQ(port.GetState(), Win32SerialPort::State::Open);
    EXPECT_TRUE(StartsWith(port.Problem(), port_problem::Refused)) << port.Problem();
    Win32SerialPort other;
    EXPECT_FALSE(other.OpenDevice(PortName(), StandardMode));
    ExpectWorking(port, peer, 0x5A);
  }
}

// Entries the drivers would make in the registry's list of serial ports, for one test.
class AnnouncedPorts {
 public:
  explicit AnnouncedPorts(std::vector<std::pair<std::string, std::string>> entries)
      : entries_(std::move(entries)) {
    EXPECT_EQ(RegCreateKeyExA(HKEY_LOCAL_MACHINE, "HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, nullptr,
                              REG_OPTION_VOLATILE, KEY_ALL_ACCESS, nullptr, &key_, nullptr),
              ERROR_SUCCESS)
        << "the test needs to write the list (administrator on Windows)";
    for (const auto& [device, name] : entries_)
      RegSetValueExA(key_, device.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(name.c_str()),
                     static_cast<DWORD>(name.size() + 1));
  }
  ~AnnouncedPorts() {
    for (const auto& entry : entries_) RegDeleteValueA(key_, entry.first.c_str());
    RegCloseKey(key_);
  }

 private:
  std::vector<std::pair<std::string, std::string>> entries_;
  HKEY key_ = nullptr;
};

TEST_F(Win32SerialPortTest, PortListShowsTheAnnouncedPortsInOrderWithWhetherEachOpens) {
  AnnouncedPorts announced({{"\\Device\\PlenkTest199", "COM199"},
                            {"\\Device\\PlenkTest", PortName()},
                            {"\\Device\\PlenkTest2", "COM2"}});
  auto find = [](const std::vector<PortInfo>& list, const std::string& device) {
    const auto at = std::find_if(list.begin(), list.end(),
                                 [&](const PortInfo& p) { return p.device == device; });
    return at == list.end() ? -1 : static_cast<int>(at - list.begin());
  };
  auto ports = ListSerialPorts();
  const int mine = find(ports, PortName());
  const int missing = find(ports, "COM199");
  ASSERT_GE(mine, 0);
  ASSERT_GE(missing, 0);
  EXPECT_TRUE(ports[mine].accessible) << ports[mine].problem;
  EXPECT_EQ(ports[mine].problem, "");
  EXPECT_EQ(ports[mine].description, "\\Device\\PlenkTest");
  EXPECT_FALSE(ports[missing].accessible);
  EXPECT_TRUE(StartsWith(ports[missing].problem, port_problem::NoSuchDevice))
      << ports[missing].problem;
  // By number, not by text: COM2 before COM11 before COM199.
  EXPECT_LT(find(ports, "COM2"), mine);
  EXPECT_LT(mine, missing);

  Win32SerialPort holder;
  ASSERT_TRUE(holder.OpenDevice(PortName(), StandardMode));
  ports = ListSerialPorts();
  const int held = find(ports, PortName());
  ASSERT_GE(held, 0);
  EXPECT_FALSE(ports[held].accessible);
  EXPECT_TRUE(StartsWith(ports[held].problem, port_problem::Busy)) << ports[held].problem;
  ExpectWorking(holder, peer, 0x77);
}

}  // namespace
}  // namespace plenk
