// The network port backend against a station played by the test (FakeStation.h), and against
// stations that misbehave: floods, storms, broken telnet, no binary mode, no answer at all.

#ifndef _WIN32

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <netdb.h>
#include <signal.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "FakeStation.h"
#include "RSCOM/ComPort.h"
#include "RSCOM/Rfc2217Port.h"
#include "RSCOM/StopRequest.h"

namespace plenk {
namespace {

using std::chrono::milliseconds;

using namespace test;

// Mostly passed beside a URL, which says where to connect; the settings are then what counts here.
// They go out as baud rate 0x2580, 8 data bits, parity 1 and 1 stop bit.
constexpr const char* StandardMode = "COM1:9600,N,8,1";

// Runs f once and gives the time it took. The steady clock is immune to changes of the system
// time. The cast cuts down to whole milliseconds, so 11.9 ms counts as 11 and a lower bound
// checked with it cannot pass by rounding up.
template <typename F>
milliseconds TimeOf(F&& f) {
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration_cast<milliseconds>(std::chrono::steady_clock::now() - start);
}

// A plain substring test, for messages whose remaining words are left open.
bool Contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

// Whether the station has got exactly this command up to now, command code first and value behind
// it: {5, 8} is control command 5 with value 8, DTR on. It looks once and does not wait, so a
// caller that did not wait for an acknowledgement has to poll.
bool Sent(FakeStation& station, const Bytes& command) {
  for (const Bytes& c : station.Commands())
    if (c == command) return true;
  return false;
}

// The ordinary run from end to end. Sending each of the 256 byte values in both directions covers
// the ones telnet treats specially, 0xFF above all, without singling them out.
TEST(Rfc2217Port, OpensSetsTheLineAndPassesEveryByteValueBothWays) {
  FakeStation station({});
  Rfc2217Port port;
  ASSERT_TRUE(port.OpenDevice(station.Url(), StandardMode)) << port.Problem();
  EXPECT_EQ(port.GetState(), Rfc2217Port::State::Open);
  EXPECT_EQ(port.Problem(), "");
  // The line as the mode text says, no flow control, and both modem lines off to start.
  for (const Bytes& c : {Bytes{1, 0x00, 0x00, 0x25, 0x80}, Bytes{2, 8}, Bytes{3, 1}, Bytes{4, 1},
                         Bytes{5, 1}, Bytes{5, 9}, Bytes{5, 12}})
    EXPECT_TRUE(Sent(station, c)) << "command " << int(c[0]) << "," << int(c[1]);

  Bytes all;
  for (int v = 0; v < 256; ++v) all.push_back(static_cast<std::uint8_t>(v));
  for (std::uint8_t b : all) port.SendByte(b);
  // The bytes travel through a socket, so the test must wait before it compares. It stops here if
  // they do not come, as the comparison would then say nothing useful.
  ASSERT_TRUE(station.WaitForData(256));
  EXPECT_EQ(station.Data(), all);

  // A generous time-out while bytes are expected, so that a slow machine does not fail the loop
  // below.
  port.SetTimeouts(1000);
  station.SendData(all);
  // ReadByte returns an int, which keeps the byte 0xFF, read as 255, apart from the -1 that means
  // nothing came.
  for (int v = 0; v < 256; ++v) ASSERT_EQ(port.ReadByte(), v) << "byte " << v;
  // Short again, because this read is meant to run out; it shows that no byte beyond the 256 was
  // delivered.
  port.SetTimeouts(10);
  EXPECT_EQ(port.ReadByte(), -1);

  // The two modem lines and the transmit line all travel as control command 5. SetTxd(true) is
  // break on, value 5, and SetTxd(false) break off, value 6.
  port.SetDtr(true);
  port.SetRts(true);
  port.SetTxd(true);
  port.SetTxd(false);
  for (const Bytes& c : {Bytes{5, 8}, Bytes{5, 11}, Bytes{5, 5}, Bytes{5, 6}})
    EXPECT_TRUE(Sent(station, c)) << "control " << int(c[1]);
}

// Some stations never confirm the modem lines. The port must find that out once, at opening, and
// then stop waiting for them, or each later change of a line would cost a full time-out in the
// middle of a run.
TEST(Rfc2217Port, ALineThatIsNeverAcknowledgedCostsOneWaitAndNoHang) {
  Policy quiet;
  // Leaves DTR and RTS unconfirmed, while the settings and the break are still answered.
  quiet.answerModemLines = false;
  FakeStation station(quiet);
  Rfc2217Port port;
  bool opened = false;
  // DTR and RTS off at the opening each wait out one acknowledgement time-out.
  const auto open = TimeOf([&] { opened = port.OpenDevice(station.Url(), StandardMode); });
  ASSERT_TRUE(opened) << port.Problem();
  // The lower bound proves that the port really waited for both lines; the upper one that it did
  // not wait much beyond that.
  EXPECT_GE(open, 2 * Rfc2217Port::AckTimeout);
  EXPECT_LT(open, milliseconds(1000));
  // From then on those lines are changed without waiting; the command still goes out.
  const auto dtr = TimeOf([&] { port.SetDtr(true); });
  EXPECT_LT(dtr, Rfc2217Port::AckTimeout);
  // The break is acknowledged, so its change is waited for, briefly.
  const auto brk = TimeOf([&] { port.SetTxd(true); });
  EXPECT_LT(brk, Rfc2217Port::AckTimeout);
  // SetDtr has returned without a confirmation, so its command may still be under way. Polling
  // gives both commands up to 100 times 5 ms to arrive.
  for (int i = 0; i < 100 && !(Sent(station, {5, 8}) && Sent(station, {5, 5})); ++i)
    std::this_thread::sleep_for(milliseconds(5));
  EXPECT_TRUE(Sent(station, {5, 8}));
  EXPECT_TRUE(Sent(station, {5, 5}));
  // Nothing of the waiting took a data byte.
  station.SendData({0x69});
  port.SetTimeouts(1000);
  // Waiting for an acknowledgement means reading from the connection, and a data byte must survive
  // that.
  EXPECT_EQ(port.ReadByte(), 0x69);
}

// Checks that a read neither ends early nor hangs on, and that InputWaiting reports a byte without
// taking it.
TEST(Rfc2217Port, ReadDeadlineAndWaitingInput) {
  FakeStation station({});
  Rfc2217Port port;
  ASSERT_TRUE(port.OpenDevice(station.Url(), StandardMode));
  struct Case {
    // The value for SetTimeouts. A read then lasts one millisecond longer than the number given:
    // 300 is due at 301.
    std::uint32_t c;  // 0: as after opening
    milliseconds due;
  };
  for (const Case& k : {Case{0, milliseconds(11)}, Case{300, milliseconds(301)}}) {
    SCOPED_TRACE(k.due.count());
    // The row with 0 must come first, since it measures the time-out the opening itself has left
    // in place.
    if (k.c != 0) port.SetTimeouts(k.c);
    // ReadByte gives -1 or a byte value, so -2 can only mean that the call was not made.
    int got = -2;
    const auto took = TimeOf([&] { got = port.ReadByte(); });
    EXPECT_EQ(got, -1);
    EXPECT_GE(took, k.due);
    // The 250 ms are allowance for a busy machine; the lower bound needs none, as load only makes
    // a read longer.
    EXPECT_LT(took, k.due + milliseconds(250));
  }

  EXPECT_FALSE(port.InputWaiting());
  // 0xFF comes first because it is two bytes on the wire: InputWaiting must speak of decoded data,
  // not of raw bytes.
  station.SendData({0xFF, 0x5A});
  bool waiting = false;
  // Up to 200 looks 2 ms apart, ending at the first that sees the data.
  for (int i = 0; i < 200 && !waiting; ++i) {
    std::this_thread::sleep_for(milliseconds(2));
    waiting = port.InputWaiting();
  }
  EXPECT_TRUE(waiting);
  EXPECT_TRUE(port.InputWaiting()) << "looking consumes nothing";
  int got = -2;
  // The time-out is still 300 ms, so finishing within 100 ms shows that a byte already there is
  // handed over without waiting.
  EXPECT_LT(TimeOf([&] { got = port.ReadByte(); }), milliseconds(100));
  EXPECT_EQ(got, 0xFF);
  EXPECT_EQ(port.ReadByte(), 0x5A);
  EXPECT_FALSE(port.InputWaiting());
}

// Traffic that carries no data byte (NOPs, modem-state notices) never stretches a read's
// time-out: each read of a silent device behind a chattering station ends at its deadline.
TEST(Rfc2217Port, AChatteringStationNeverStretchesAReadsTimeOut) {
  Policy storming;
  // The station begins its chatter once it has received a data byte, so the opening is
  // undisturbed.
  storming.stormAfterData = true;
  FakeStation station(storming);
  Rfc2217Port port;
  ASSERT_TRUE(port.OpenDevice(station.Url(), StandardMode));
  port.SetTimeouts(300);
  port.SendByte(0xCA);  // the storm starts with the first data byte
  // Several reads in a row, because each must get a deadline of its own while the chatter goes on.
  for (int i = 0; i < 3; ++i) {
    int got = -2;
    const auto took = TimeOf([&] { got = port.ReadByte(); });
    EXPECT_EQ(got, -1);
    EXPECT_GE(took, milliseconds(301));
    EXPECT_LT(took, milliseconds(301 + 250)) << "read " << i;
  }
  EXPECT_GT(station.Flooded(), 0u) << "the station did chatter";
  // Chatter is legal telnet and must not be reported as a fault.
  EXPECT_EQ(port.Problem(), "");
}

// After a line fault nothing more is read, but what the run still sends goes if it can: the
// leave command reaches the station before the connection closes.
TEST(Rfc2217Port, AfterAFloodTheLeaveCommandStillGoes) {
  Policy flooding;
  // 1 GiB, far more than the port may hold unread. The shift is done in std::size_t to keep it out
  // of int.
  flooding.floodAfterData = std::size_t{1} << 30;
  FakeStation station(flooding);
  Rfc2217Port port;
  ASSERT_TRUE(port.OpenDevice(station.Url(), StandardMode));
  // The station answers its first data byte with the flood.
  port.SendByte(0xCA);
  while (port.Problem().empty()) port.ReadByte();
  EXPECT_TRUE(Contains(port.Problem(), "a line fault")) << port.Problem();
  // Reading is over after the fault, although the sending direction is used again just below.
  EXPECT_EQ(port.ReadByte(), -1);
  port.SendByte(0xCB);
  port.Close();
  // Two bytes in all: the 0xCA that set off the flood and the 0xCB sent after the fault. Close()
  // must not cut off the second.
  ASSERT_TRUE(station.WaitForData(2));
  EXPECT_EQ(station.Data().back(), 0xCB);
}

// A station that takes the connection and never says a word, and a name server that does not
// answer, are each said as what they are.
TEST(Rfc2217Port, ASilentStationAndASilentNameServerAreSaid) {
  {
    // The kernel completes the connection for a listener that never accepts or speaks.
    const int listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    // The port number is 0 in the zeroed address, so the system picks a free one. getsockname then
    // reads it back into the same structure for the URL.
    ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    ASSERT_EQ(listen(listener, 4), 0);
    getsockname(listener, reinterpret_cast<sockaddr*>(&a), &size);
    Rfc2217Port port;
    EXPECT_FALSE(port.OpenDevice("rfc2217://127.0.0.1:" + std::to_string(ntohs(a.sin_port)),
                                 StandardMode));
    // Connecting succeeds here, so the message must speak of a station that does not answer and
    // not of a failed connection.
    EXPECT_EQ(port.Problem(), "the station did not answer within 1 s");
    close(listener);
  }
  {
    Rfc2217Port port([](const char*, const char*, const addrinfo*, addrinfo**) {
      return EAI_AGAIN;
    });
    EXPECT_FALSE(port.OpenDevice("rfc2217://station.invalid:3333", StandardMode));
    EXPECT_TRUE(Contains(port.Problem(), "the name server did not answer")) << port.Problem();
  }
  {
    // EAI_NONAME is a definite answer that the name does not exist, whereas EAI_AGAIN above is a
    // passing failure; the user has to be told which of the two it was.
    Rfc2217Port port([](const char*, const char*, const addrinfo*, addrinfo**) {
      return EAI_NONAME;
    });
    EXPECT_FALSE(port.OpenDevice("rfc2217://station.invalid:3333", StandardMode));
    EXPECT_TRUE(Contains(port.Problem(), "name not found")) << port.Problem();
  }
}

// A loss must be noticed at once and be told from a device that is merely silent, yet bytes
// received before it must not be thrown away. That differs from a telnet fault, after which
// nothing received counts.
TEST(Rfc2217Port, ALostConnectionIsAPortThatHasGone) {
  FakeStation station({});
  Rfc2217Port port;
  ASSERT_TRUE(port.OpenDevice(station.Url(), StandardMode));
  // Long enough that a read which sat out its time-out on the dead connection would miss the 500
  // ms limit below.
  port.SetTimeouts(2000);
  station.SendData({0x41, 0x42});
  // Gives the two bytes time to arrive, so that the hang-up comes clearly after them.
  std::this_thread::sleep_for(milliseconds(50));
  station.Hangup();
  // What came before the loss is still the device's.
  EXPECT_EQ(port.ReadByte(), 0x41);
  EXPECT_EQ(port.ReadByte(), 0x42);
  for (int i = 0; i < 3; ++i) {
    int got = -2;
    EXPECT_LT(TimeOf([&] { got = port.ReadByte(); }), milliseconds(500)) << "not 2 s";
    EXPECT_EQ(got, -1);
  }
  EXPECT_NE(port.Problem().find("the connection to the station was lost"), std::string::npos)
      << port.Problem();
  // Sending into a lost connection neither blocks nor raises SIGPIPE.
  for (int i = 0; i < 100; ++i) port.SendByte(0xC9);
  port.SetDtr(true);
  EXPECT_FALSE(port.InputWaiting());
  // The state tells how the opening ended and does not follow the loss; Problem() is where the
  // loss shows.
  EXPECT_EQ(port.GetState(), Rfc2217Port::State::Open);
}

// A station that will not set the line may still be set correctly by hand, so OpenDevice returns
// false but leaves a working connection. Callers must therefore not read false as closed:
// GetState() tells the difference.
TEST(Rfc2217Port, ARefusedConfigurationKeepsTheConnection) {
  struct Case {
    const char* name;
    Policy policy;
    const char* mode;
    const char* says;
  };
  Policy otherBaud;
  // Confirms 4800 where 9600 was asked for. An answer arrives, but with another value, and that
  // counts as a refusal.
  otherBaud.baudReply = 4800;
  Policy silent;
  silent.answerSettings = false;
  Policy noRfc2217;
  noRfc2217.agree = false;
  const Case cases[] = {
      {"a baud rate set otherwise", otherBaud, StandardMode, "refused its settings"},
      {"settings never confirmed", silent, StandardMode, "refused its settings"},
      {"no RFC 2217", noRfc2217, StandardMode, "does not set the line"},
      {"settings that do not parse", {}, "COM1:9600,N,9,1", "refused its settings"},
  };
  // In the last row the station behaves normally and the mode text is at fault, with its nine data
  // bits; the outcome must be the same as for a refusal by the station.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FakeStation station(k.policy);
    Rfc2217Port port;
    EXPECT_FALSE(port.OpenDevice(station.Url(), k.mode));
    EXPECT_EQ(port.GetState(), Rfc2217Port::State::Open);
    EXPECT_NE(port.Problem().find(k.says), std::string::npos) << port.Problem();
    EXPECT_TRUE(station.Connected());
    // A byte that reaches the station proves the connection is usable, beyond what the state
    // claims.
    port.SendByte(0x33);
    EXPECT_TRUE(station.WaitForData(1)) << "the port stays usable";
  }
}

// OpenDevice on an open port lets go of the old connection even if the new name turns out to be
// useless. Otherwise the port would go on talking to a station the caller believes it has left.
TEST(Rfc2217Port, OpeningAgainOrFailingReleasesTheConnection) {
  FakeStation station({});
  Rfc2217Port port;
  ASSERT_TRUE(port.OpenDevice(station.Url(), StandardMode));
  // The URL has no port, so this fails on the name alone, before anything is connected.
  EXPECT_FALSE(port.OpenDevice("rfc2217://127.0.0.1", StandardMode));
  EXPECT_EQ(port.GetState(), Rfc2217Port::State::Failed);
  EXPECT_NE(port.Problem().find("not a network port"), std::string::npos);
  // The station notices the close on its own time; this allows it up to 200 times 5 ms.
  for (int i = 0; i < 200 && station.Connected(); ++i) std::this_thread::sleep_for(milliseconds(5));
  EXPECT_FALSE(station.Connected()) << "the earlier connection was closed";
  int got = -2;
  // Without a connection a read must return at once instead of waiting out its time-out.
  EXPECT_LT(TimeOf([&] { got = port.ReadByte(); }), milliseconds(5));
  EXPECT_EQ(got, -1);
}

// Goes through ComPort, the layer above, which must choose the network backend both for a COM
// number mapped to a URL and for a URL written straight into the mode text.
TEST(Rfc2217Port, EveryWayOfNamingANetworkPortReachesIt) {
  FakeStation station({});
  struct Case {
    const char* name;
    int mapped;  // the COMn whose device is the URL, or 0
    std::string mode;
  };
  const Case cases[] = {
      {"a port button mapped to the URL", 2, "COM2:9600,N,8,1"},
      {"the URL in the mode text", 0, station.Url() + ":9600,N,8,1"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    PortMap map;
    // The row with 0 leaves the map empty, so there the URL in the mode text has to be enough.
    if (k.mapped != 0) map.SetDevice(k.mapped, station.Url());
    ComPort port(map, nullptr);
    ASSERT_TRUE(port.OpenPort(k.mode)) << port.Problem();
    EXPECT_TRUE(port.UsingNetwork());
    EXPECT_FALSE(port.UsingSim());
    port.SetTimeouts(1000);
    // A byte that needs undoubling shows that the data really passes through the telnet decoding.
    station.SendData({0xFF});
    EXPECT_EQ(port.ReadByte(), 0xFF);
    // Opening another port lets the connection go.
    EXPECT_FALSE(port.OpenPort("rfc2217://127.0.0.1:1:9600,N,8,1"));
    // Port 1 on the local machine is expected to have no listener, so the connection is refused at
    // once. The failure must still release the earlier connection, which is checked next.
    EXPECT_NE(port.Problem().find("connection refused"), std::string::npos) << port.Problem();
    for (int i = 0; i < 200 && station.Connected(); ++i)
      std::this_thread::sleep_for(milliseconds(5));
    EXPECT_FALSE(station.Connected());
  }
}

// ---- Stations that misbehave ----------------------------------------------------------------

// Reads until the port gives nothing; the bytes it gave.
std::size_t ReadUntilNothing(Rfc2217Port& port) {
  // Counts up to the first read that gives nothing. The bound of 1 GiB ends the loop even if a
  // flood is wrongly read to its end.
  std::size_t got = 0;
  while (port.ReadByte() >= 0 && got < (std::size_t{1} << 30)) ++got;
  return got;
}

// Without binary mode telnet may alter data bytes, so such a station is useless, unlike one that
// only declines the settings: the opening fails and the connection is dropped. Refusing and
// staying silent about it lead to the same message.
TEST(Rfc2217Port, AStationThatDoesNotPassEightBitDataIsRefusedAtOpen) {
  struct Case {
    const char* name;
    Policy::Binary binary;
  };
  for (const Case& k : {Case{"refuses binary mode", Policy::Binary::Refuse},
                        Case{"never answers about it", Policy::Binary::Silent}}) {
    SCOPED_TRACE(k.name);
    Policy policy;
    policy.binary = k.binary;
    FakeStation station(policy);
    Rfc2217Port port;
    EXPECT_FALSE(port.OpenDevice(station.Url(), StandardMode));
    EXPECT_EQ(port.GetState(), Rfc2217Port::State::Failed);
    EXPECT_EQ(port.Problem(), "the station does not pass 8-bit data");
    for (int i = 0; i < 200 && station.Connected(); ++i)
      std::this_thread::sleep_for(milliseconds(5));
    EXPECT_FALSE(station.Connected()) << "the connection is not kept";
    EXPECT_TRUE(station.Data().empty()) << "no data byte went to the device";
  }

  // One that withdraws binary mode during the run: what comes after is not the device's.
  FakeStation station({});
  // A second scenario with a well-behaved station, where binary mode is in force when the run
  // starts.
  Rfc2217Port port;
  ASSERT_TRUE(port.OpenDevice(station.Url(), StandardMode)) << port.Problem();
  // The withdrawal and the bytes behind it are sent together. 0x0D, 0x00 is how telnet's text mode
  // writes a carriage return, so from here on the stream can no longer be taken literally.
  station.SendRaw({IAC, WONT, BINARY, 0x69, 0x0D, 0x00});
  port.SetTimeouts(1000);
  // Not even 0x69 may come out, although its value would be the same in either mode.
  EXPECT_EQ(port.ReadByte(), -1);
  EXPECT_TRUE(Contains(port.Problem(), "a line fault at the station ended the connection"))
      << port.Problem();
  EXPECT_TRUE(Contains(port.Problem(), "the station does not pass 8-bit data any more"))
      << port.Problem();
}

// Once the telnet is broken there is no telling where data begins again, so guessing would hand
// the caller false measurements. Each row places plausible data bytes behind the error, and not
// one of them may be read.
TEST(Rfc2217Port, ATelnetErrorEndsTheConnectionAndNothingOfItIsData) {
  struct Case {
    const char* name;
    Bytes wire;
    const char* says;
  };
  // The lone 0x11 in front is ordinary data that must not be delivered either. The sequence is
  // closed properly with IAC, SE, so its length is the only thing wrong with it: 20000 bytes
  // against 16384.
  Bytes overlong = {0x11, IAC, SB, COMPORT, 107};
  overlong.insert(overlong.end(), 20000, 0x41);  // past libtelnet's 16 KiB buffer
  overlong.insert(overlong.end(), {IAC, SE, 0x69});
  const Case cases[] = {
      {"a subnegotiation longer than the buffer", overlong, "its telnet was not understood"},
      {"a broken sequence inside a subnegotiation",
       {IAC, SB, COMPORT, 107, IAC, 0x41, 0x69, 0x6A},
       "its telnet was not understood"},
      {"compression nobody agreed to",
       {IAC, SB, 86, IAC, SE, 0x78, 0x9C, 0x4B, 0x04, 0x00, 0x00, 0x62, 0x00, 0x62},
       "compress"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    FakeStation station({});
    Rfc2217Port port;
    ASSERT_TRUE(port.OpenDevice(station.Url(), StandardMode)) << port.Problem();
    // SendRaw puts the bytes on the wire as they stand, which is needed here because doubling 0xFF
    // would turn the commands into data.
    station.SendRaw(k.wire);
    port.SetTimeouts(2000);
    EXPECT_EQ(ReadUntilNothing(port), 0u) << "not one byte of it taken as the device's";
    EXPECT_TRUE(Contains(port.Problem(), "a line fault at the station")) << port.Problem();
    EXPECT_TRUE(Contains(port.Problem(), k.says)) << port.Problem();
    // Every read fails at once from then on. What the run still sends (its leave command)
    // goes if it can, and closing the port ends the connection.
    EXPECT_LT(TimeOf([&] { EXPECT_EQ(port.ReadByte(), -1); }), milliseconds(100));
    EXPECT_LT(TimeOf([&] { port.SendByte(0xCB); }), milliseconds(100));
    port.Close();
    for (int i = 0; i < 200 && station.Connected(); ++i)
      std::this_thread::sleep_for(milliseconds(5));
    EXPECT_FALSE(station.Connected());
    // Exactly the one byte sent after the fault, so the port has sent nothing of its own into the
    // data stream.
    EXPECT_EQ(station.Data(), Bytes{0xCB});
  }
}

// A station that sends faster than anyone reads must not fill the memory. Here the test does read,
// one byte at a time, and the port still has to end the connection when its backlog passes the
// limit.
TEST(Rfc2217Port, AFloodEndsTheConnectionWithItsReasonAndMemoryStaysBounded) {
  constexpr std::size_t Flood = std::size_t{1} << 30;
  Policy flooding;
  flooding.floodAfterData = Flood;
  FakeStation station(flooding);
  Rfc2217Port port;
  ASSERT_TRUE(port.OpenDevice(station.Url(), StandardMode)) << port.Problem();
  port.SendByte(0xC0);  // what starts the flood
  port.SetTimeouts(1000);
  const std::size_t read = ReadUntilNothing(port);
  // A sixteenth of 1 GiB is 64 MiB. The exact amount read depends on timing, so the bound is only
  // meant to tell a stopped port from one that read on.
  EXPECT_LT(read, Flood / 16) << "the port did not go on reading";
  EXPECT_TRUE(Contains(port.Problem(), "a line fault at the station ended the connection (more "
                                       "than 64 KiB came that nothing had read)"))
      << port.Problem();
  EXPECT_FALSE(port.InputWaiting());
  port.Close();
  // The station is blocked in sending or still at it when the port closes; this gives it up to 5 s
  // to notice.
  for (int i = 0; i < 1000 && !station.FloodEnded(); ++i)
    std::this_thread::sleep_for(milliseconds(5));
  EXPECT_TRUE(station.FloodEnded()) << "the connection was closed";
  // Counted at the station, so it includes bytes that were still in the system's socket buffers
  // when the connection ended.
  EXPECT_LT(station.Flooded(), Flood / 16) << "the flood was cut short, not taken in";
}

// If each repeated request drew an answer, a station could keep the port busy and fill the line
// with replies. A request gets an answer only when it changes something or is refused for the
// first time.
TEST(Rfc2217Port, RepeatedNegotiationIsAnsweredOnceAtMost) {
  FakeStation station({});
  Rfc2217Port port;
  ASSERT_TRUE(port.OpenDevice(station.Url(), StandardMode)) << port.Problem();
  // Remembers how much the opening has sent, so that it can be cut off the front of the record
  // later.
  const Bytes before = station.Wire();
  Bytes storm;
  // Each round is 18 bytes, which makes 90000 in all. That is more than the 64 KiB limit on unread
  // data, so the test also shows that negotiation does not count towards it.
  for (int i = 0; i < 5000; ++i) {
    // An option refused, asked for again and again from both sides, and ones already on.
    storm.insert(storm.end(), {IAC, WILL, 99, IAC, DO, 99, IAC, WILL, BINARY, IAC, DO, COMPORT,
                               IAC, DONT, 98, IAC, WONT, 98});
  }
  station.SendRaw(storm);
  station.SendData({0x69});
  port.SetTimeouts(2000);
  // This byte was sent behind the storm, so having read it means the storm has been worked
  // through.
  EXPECT_EQ(port.ReadByte(), 0x69);
  EXPECT_EQ(port.Problem(), "");
  port.SendByte(0x42);  // the last thing the port sends, so all its answers are in by then
  ASSERT_TRUE(station.WaitForData(1));
  const Bytes wire = station.Wire();
  const Bytes answers(wire.begin() + static_cast<std::ptrdiff_t>(before.size()), wire.end());
  // Option 99 is refused once in each direction. BINARY and COMPORT are already on and 98 is
  // already off, so those requests draw nothing.
  EXPECT_EQ(answers, (Bytes{IAC, DONT, 99, IAC, WONT, 99, 0x42}));
}

// A station that stops reading fills the buffers between the two sides until the port can send no
// more. The port must then give up after its write time-out, whether it was sending the caller's
// data or its own answers to negotiation.
TEST(Rfc2217Port, AStationThatTakesNoDataEndsTheConnection) {
  struct Case {
    const char* name;
    bool storm;  // answers to a negotiation storm pile up; else data bytes do
    const char* says;
  };
  for (const Case& k : {Case{"data bytes", false, "it took no data for 20 ms, the write time-out"},
                        Case{"answers to a storm of negotiation", true, "it took none of the"}}) {
    SCOPED_TRACE(k.name);
    Policy small;
    // A small receive buffer lets the line fill up sooner.
    small.receiveBuffer = 4096;
    FakeStation station(small);
    Rfc2217Port port;
    ASSERT_TRUE(port.OpenDevice(station.Url(), StandardMode)) << port.Problem();
    station.StopReading();
    std::thread storm;
    if (k.storm) {
      // The station sends from a thread of its own because it can get stuck, and the port must
      // keep reading at the same time for the answers to pile up.
      storm = std::thread([&station] {
        Bytes wire;
        // Each round switches SGA off and on again, so both requests are real changes that need an
        // answer, unlike the repetitions in the test above. The shift binds before the comparison:
        // 4 << 20 rounds of 6 bytes are 24 MiB.
        for (int i = 0; i < 4 << 20; ++i) wire.insert(wire.end(), {IAC, WONT, SGA, IAC, WILL, SGA});
        station.SendRawUntilStuck(wire);
      });
    }
    // Measured only where data bytes are sent; in the storm row it stays at 0.
    milliseconds slowest{0};
    // Ends at the first problem reported. The large bound merely keeps a port that reports none
    // from looping for good. In the storm row it is InputWaiting that makes the port take in the
    // negotiation and answer it.
    for (long i = 0; i < 100'000'000 && port.Problem().empty(); ++i) {
      if (k.storm)
        port.InputWaiting();
      else
        slowest = std::max(slowest, TimeOf([&] { port.SendByte(static_cast<std::uint8_t>(i)); }));
    }
    // The thread uses the station, so it must be finished before the station is destroyed at the
    // end of the row.
    if (storm.joinable()) storm.join();
    EXPECT_TRUE(Contains(port.Problem(), "a line fault at the station ended the connection"))
        << port.Problem();
    EXPECT_TRUE(Contains(port.Problem(), k.says)) << port.Problem();
    EXPECT_LT(slowest, milliseconds(1000)) << "a send waits its write time-out, not more";
    // Once the fault is known, a further send must not wait out the write time-out again.
    EXPECT_LT(TimeOf([&] { port.SendByte(0x01); }), milliseconds(100));
    EXPECT_EQ(port.ReadByte(), -1);
  }
}

// A look-up that never answers, until the test lets it go.
std::atomic<bool> lookupsReleased{false};
// Has the signature of getaddrinfo and sleeps until the flag is set. OpenDevice returns while this
// is still waiting, so it runs on a thread that outlives the call; that is why the flag is atomic
// and lives outside the test.
int NeverAnswers(const char*, const char*, const addrinfo*, addrinfo**) {
  while (!lookupsReleased) std::this_thread::sleep_for(milliseconds(10));
  return EAI_AGAIN;
}

// A look-up or a connection attempt can block for much longer than a user will wait. Both stages
// are tried twice, once left to run into the time-out and once stopped after 300 ms, and the
// message must name what ended them.
TEST(Rfc2217Port, TheWholeOpeningEndsWithinItsTimeOutOrAtAStopRequest) {
  BlackholePort blackhole;
  struct Case {
    const char* name;
    std::string url;
    bool stop;  // a stop is asked for 300 ms into the opening
    const char* says;
  };
  const Case cases[] = {
      {"a name look-up that never answers", "rfc2217://station.invalid:3333", false,
       "the name look-up of station.invalid did not answer within 5 s"},
      {"a name look-up, stopped", "rfc2217://station.invalid:3333", true, "interrupted"},
      {"a connection that is never answered", blackhole.Url(), false, "timed out"},
      {"a connection, stopped", blackhole.Url(), true, "interrupted"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Rfc2217Port port(NeverAnswers);
    std::thread stopper;
    if (k.stop) {
      stopper = std::thread([] {
        std::this_thread::sleep_for(milliseconds(300));
        // Makes the request directly instead of raising a signal, so the test process itself is
        // not interrupted.
        ProcessStop().Request(SIGINT);
      });
    }
    bool opened = true;
    const auto took = TimeOf([&] { opened = port.OpenDevice(k.url, StandardMode); });
    // Join first, then reset. The stop request is shared by the whole process, and one that came
    // in after the reset would interrupt the opening of the next row.
    if (stopper.joinable()) stopper.join();
    ProcessStop().Reset();
    EXPECT_FALSE(opened);
    EXPECT_EQ(port.GetState(), Rfc2217Port::State::Failed);
    EXPECT_TRUE(Contains(port.Problem(), k.says)) << port.Problem();
    if (k.stop) {
      EXPECT_GE(took, milliseconds(300));
      EXPECT_LT(took, milliseconds(300 + 250)) << "at once after the request";
    } else {
      // Nothing answers, so the opening must use its full time before giving up; the 500 ms on top
      // are allowance for a busy machine.
      EXPECT_GE(took, Rfc2217Port::ConnectTimeout);
      EXPECT_LT(took, Rfc2217Port::ConnectTimeout + milliseconds(500));
    }
  }
  // Lets the look-ups still sleeping in NeverAnswers return. It must come after the loop, since
  // releasing them earlier would make later look-ups answer.
  lookupsReleased = true;
}

}  // namespace
}  // namespace plenk

#endif  // _WIN32
