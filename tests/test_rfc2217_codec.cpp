// The bytes of a serial port over telnet with the COM-PORT-OPTION, against sequences written
// out by hand from the telnet and RFC 2217 codes: what each send puts on the wire, what each
// received stream decodes to, and the names a network port may have.

#ifndef _WIN32

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "RSCOM/NetworkPortName.h"
#include "RSCOM/Rfc2217Codec.h"

namespace plenk::rfc2217 {
namespace {

using Bytes = std::vector<std::uint8_t>;

// Telnet's codes, spelt out so that the expected sequences read like the standards.
constexpr std::uint8_t IAC = 255, DONT = 254, DO = 253, WONT = 252, WILL = 251, SB = 250, SE = 240;
// These are option numbers, where the codes above are commands: a negotiation is always IAC,
// command, option. The underscore in ECHO_ matters, because termios.h defines a macro named ECHO
// that would rewrite a constant of that name wherever the header gets included.
constexpr std::uint8_t BINARY = 0, ECHO_ = 1, SGA = 3, COMPORT = 44;

// Copies what the codec has queued for the wire and then empties the queue, so the next call
// yields only what was added in between. Tests that call Start() first rely on this to drop the
// opening offers before they compare an answer.
Bytes Take(Codec& codec) {
  Bytes out = codec.Outgoing();
  codec.Outgoing().clear();
  return out;
}

// The same copy-and-empty for decoded data. Building the result from iterators leaves Incoming()
// free to be some container other than a vector.
Bytes Data(Codec& codec) {
  Bytes in(codec.Incoming().begin(), codec.Incoming().end());
  codec.Incoming().clear();
  return in;
}

// One row of the send table: an action on a fresh codec and the complete output it must produce.
struct SendCase {
  const char* name;
  // A function rather than a list of values, so that a row may make several calls, as the runs of
  // data bytes do.
  std::function<void(Codec&)> send;
  Bytes wire;
};

// The whole output is compared, not searched, so a missing escape, a stray byte or a wrong order
// fails alike. Both the data path and the subnegotiation path have a row with 0xFF, since a lone
// 0xFF in either would be read by the peer as the start of a command.
TEST(Rfc2217Codec, EachSendPutsExactlyTheseBytesOnTheWire) {
  const SendCase cases[] = {
      {"the opening offers",
       [](Codec& c) { c.Start(); },
       {IAC, WILL, BINARY, IAC, DO, BINARY, IAC, WILL, SGA, IAC, DO, SGA, IAC, WILL, COMPORT}},
      {"a plain data byte", [](Codec& c) { c.SendData(0x41); }, {0x41}},
      {"0xFF is doubled", [](Codec& c) { c.SendData(0xFF); }, {0xFF, 0xFF}},
      {"0xFE, 0xF0 and 0x00 pass as they are",
       [](Codec& c) {
         // 0xFE and 0xF0 have the values of DONT and SE, but they mean that only behind an IAC, so
         // they go out single. 0x0D goes out without the 0x00 or 0x0A that telnet's text mode
         // would demand behind it.
         for (std::uint8_t b : {0xFE, 0xF0, 0x00, 0x0D}) c.SendData(b);
       },
       {0xFE, 0xF0, 0x00, 0x0D}},
      {"a run of 0xFF",
       [](Codec& c) {
         // Each byte is doubled for itself, so three calls make six bytes on the wire. A codec
         // that took the second 0xFF for the other half of the first would send too few.
         for (int i = 0; i < 3; ++i) c.SendData(0xFF);
       },
       {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"SET-BAUDRATE 9600, high byte first",
       [](Codec& c) { c.SendBaudrate(9600); },
       {IAC, SB, COMPORT, 1, 0x00, 0x00, 0x25, 0x80, IAC, SE}},
      {"SET-BAUDRATE 115200",
       [](Codec& c) { c.SendBaudrate(115200); },
       {IAC, SB, COMPORT, 1, 0x00, 0x01, 0xC2, 0x00, IAC, SE}},
      {"a 0xFF inside a subnegotiation is doubled too",
       [](Codec& c) { c.SendBaudrate(0xFF); },
       {IAC, SB, COMPORT, 1, 0x00, 0x00, 0x00, 0xFF, 0xFF, IAC, SE}},
      {"SET-DATASIZE 8",
       [](Codec& c) { c.SendCommand(SetDatasize, {8}); },
       {IAC, SB, COMPORT, 2, 8, IAC, SE}},
      {"SET-PARITY none",
       [](Codec& c) { c.SendCommand(SetParity, {1}); },
       {IAC, SB, COMPORT, 3, 1, IAC, SE}},
      {"SET-STOPSIZE 1",
       [](Codec& c) { c.SendCommand(SetStopsize, {1}); },
       {IAC, SB, COMPORT, 4, 1, IAC, SE}},
      {"DTR on",
       [](Codec& c) { c.SendCommand(SetControl, {DtrOn}); },
       {IAC, SB, COMPORT, 5, 8, IAC, SE}},
      {"DTR off",
       [](Codec& c) { c.SendCommand(SetControl, {DtrOff}); },
       {IAC, SB, COMPORT, 5, 9, IAC, SE}},
      {"RTS on",
       [](Codec& c) { c.SendCommand(SetControl, {RtsOn}); },
       {IAC, SB, COMPORT, 5, 11, IAC, SE}},
      {"RTS off",
       [](Codec& c) { c.SendCommand(SetControl, {RtsOff}); },
       {IAC, SB, COMPORT, 5, 12, IAC, SE}},
      {"break on",
       [](Codec& c) { c.SendCommand(SetControl, {BreakOn}); },
       {IAC, SB, COMPORT, 5, 5, IAC, SE}},
      {"break off",
       [](Codec& c) { c.SendCommand(SetControl, {BreakOff}); },
       {IAC, SB, COMPORT, 5, 6, IAC, SE}},
      {"the line settings of 9600,E,7,2, then no flow control",
       [](Codec& c) {
         // The fields are baud rate, data bits, parity and stop bits, parity 3 being even. They
         // become commands 1 to 4 in that order, and SendSettings adds a fifth by itself: command
         // 5 with value 1, no flow control. 9600 is 0x2580, hence the bytes 0x00, 0x00, 0x25,
         // 0x80.
         c.SendSettings({9600, 7, 3, 2});
       },
       {IAC, SB, COMPORT, 1, 0x00, 0x00, 0x25, 0x80, IAC, SE,  //
        IAC, SB, COMPORT, 2, 7,    IAC,  SE,                   //
        IAC, SB, COMPORT, 3, 3,    IAC,  SE,                   //
        IAC, SB, COMPORT, 4, 2,    IAC,  SE,                   //
        IAC, SB, COMPORT, 5, 1,    IAC,  SE}},
  };
  // The trace name tells which row failed, as the checks below are the same lines for each.
  for (const SendCase& k : cases) {
    SCOPED_TRACE(k.name);
    // A new codec for each row, so nothing queued by an earlier row can be compared with this one.
    // It also shows that the sends work without Start() and do not slip the opening offers in
    // front.
    Codec codec;
    k.send(codec);
    EXPECT_EQ(Take(codec), k.wire);
    // Sending must not leak into the receiving side, where the port would take the bytes for the
    // device's.
    EXPECT_TRUE(codec.Incoming().empty());
  }
}

// One row of the receive table: the stream in pieces, and the data bytes that must be left when
// the telnet is taken out.
struct ReceiveCase {
  const char* name;
  std::vector<Bytes> chunks;  // as the socket hands them over
  Bytes data;
};

// A socket may cut a stream anywhere, so the result must depend on the bytes alone and not on the
// cuts. The hard places are between the two halves of a doubled 0xFF, inside a subnegotiation, and
// between its closing IAC and SE; the rows cut at each of them.
TEST(Rfc2217Codec, DataBytesComeOutWhole_HoweverTheStreamIsCut) {
  const ReceiveCase cases[] = {
      {"plain bytes", {{0x10, 0x00, 0x0D, 0x0A, 0xFE}}, {0x10, 0x00, 0x0D, 0x0A, 0xFE}},
      {"a doubled 0xFF is one byte", {{0x01, 0xFF, 0xFF, 0x02}}, {0x01, 0xFF, 0x02}},
      {"a doubled 0xFF cut between its halves", {{0x01, 0xFF}, {0xFF, 0x02}}, {0x01, 0xFF, 0x02}},
      {"many 0xFF cut at every byte",
       {{0xFF}, {0xFF}, {0xFF}, {0xFF}, {0xFF}, {0xFF}},
       {0xFF, 0xFF, 0xFF}},
      {"a reply between data bytes",
       {{0x41, IAC, SB, COMPORT, 105, 8, IAC, SE, 0x42}},
       {0x41, 0x42}},
      {"a reply cut in three, data on both sides",
       {{0x41, IAC, SB}, {COMPORT, 101, 0, 0}, {0x25, 0x80, IAC}, {SE, 0xFF, 0xFF}},
       {0x41, 0xFF}},
      {"a modem-state notice between data bytes",
       {{0x69, IAC, SB, COMPORT, 107, 0x30, IAC, SE, 0x6A}},
       {0x69, 0x6A}},
      {"a page of 0xFF as ser2net sends it",
       {Bytes(128, 0xFF), {0xC0}},
       [] {
         // The 128 bytes of 0xFF on the wire are 64 doubled ones, so 64 must come out, followed by
         // the 0xC0 that arrives in a chunk of its own. Losing count by one anywhere in the page
         // would turn that 0xC0 into the second half of a command.
         Bytes page(64, 0xFF);
         page.push_back(0xC0);
         return page;
       }()},
  };
  for (const ReceiveCase& k : cases) {
    SCOPED_TRACE(k.name);
    Codec codec;
    // The chunks of a row go to the same codec, which has to remember a pending IAC or an open
    // subnegotiation from one call to the next. With {0x01, 0xFF} and {0xFF, 0x02}, the first call
    // can deliver only 0x01; the 0xFF is complete with the second.
    for (const Bytes& chunk : k.chunks) codec.Receive(chunk.data(), chunk.size());
    EXPECT_EQ(Data(codec), k.data);
  }
}

// One row of the reply table: a single subnegotiation from the server and the setting it must be
// credited to.
struct ReplyCase {
  const char* name;
  Bytes wire;
  Setting setting;  // Count: no reply counted
  // The bytes behind the command code, with a doubled 0xFF already made one again.
  Bytes value;
};

// The server's codes are the client's plus 100, so 101 answers command 1, the baud rate. Code 105
// answers several settings and is told apart by its value: 1 is flow control, 5 the break, 8 and 9
// DTR, 11 and 12 RTS. A client code coming back, such as 1, must count for nothing, or an echoing
// peer would seem to confirm what it was sent.
TEST(Rfc2217Codec, ServerRepliesAreCountedForTheSettingTheyAnswer) {
  const ReplyCase cases[] = {
      {"baud rate",
       {IAC, SB, COMPORT, 101, 0x00, 0x00, 0x25, 0x80, IAC, SE},
       Setting::Baudrate,
       {0x00, 0x00, 0x25, 0x80}},
      {"baud rate with a doubled 0xFF",
       {IAC, SB, COMPORT, 101, 0x00, 0x00, 0x00, 0xFF, 0xFF, IAC, SE},
       Setting::Baudrate,
       {0x00, 0x00, 0x00, 0xFF}},
      {"data size", {IAC, SB, COMPORT, 102, 8, IAC, SE}, Setting::Datasize, {8}},
      {"parity", {IAC, SB, COMPORT, 103, 1, IAC, SE}, Setting::Parity, {1}},
      {"stop size", {IAC, SB, COMPORT, 104, 1, IAC, SE}, Setting::Stopsize, {1}},
      {"no flow control", {IAC, SB, COMPORT, 105, 1, IAC, SE}, Setting::Flow, {1}},
      {"DTR on", {IAC, SB, COMPORT, 105, 8, IAC, SE}, Setting::Dtr, {8}},
      {"DTR off", {IAC, SB, COMPORT, 105, 9, IAC, SE}, Setting::Dtr, {9}},
      {"RTS on", {IAC, SB, COMPORT, 105, 11, IAC, SE}, Setting::Rts, {11}},
      {"RTS off", {IAC, SB, COMPORT, 105, 12, IAC, SE}, Setting::Rts, {12}},
      // ser2net answers a break off with the code of break on; it is still the answer.
      {"break, whatever state it reports",
       {IAC, SB, COMPORT, 105, 5, IAC, SE},
       Setting::Break,
       {5}},
      {"a modem-state notice is no reply",
       {IAC, SB, COMPORT, 107, 0x00, IAC, SE},
       Setting::Count,
       {}},
      {"a client command echoed is no reply",
       {IAC, SB, COMPORT, 1, 0, 0, 0x25, 0x80, IAC, SE},
       Setting::Count,
       {}},
      {"another option's subnegotiation", {IAC, SB, 24, 1, IAC, SE}, Setting::Count, {}},
  };
  for (const ReplyCase& k : cases) {
    SCOPED_TRACE(k.name);
    Codec codec;
    codec.Receive(k.wire.data(), k.wire.size());
    // Count is one past the last real setting, so the loop visits each of them. That catches a
    // reply credited to the wrong setting as well as one not counted.
    for (int s = 0; s < static_cast<int>(Setting::Count); ++s) {
      // For a row whose setting is Count this is false throughout the loop, so the counters must
      // all stay at 0.
      const bool expected = static_cast<Setting>(s) == k.setting;
      EXPECT_EQ(codec.Replies(static_cast<Setting>(s)), expected ? 1u : 0u) << "setting " << s;
      if (expected) {
        // LastReply is asked only for a setting that has been answered.
        EXPECT_EQ(codec.LastReply(k.setting), k.value);
      }
    }
    // A subnegotiation, whether understood or ignored, leaves no byte behind as data.
    EXPECT_TRUE(codec.Incoming().empty());
  }
}

// ser2net 4.3's greeting, as it arrives on connecting, with the device's first byte behind it.
const Bytes Ser2netGreeting = {IAC,   WILL,   SGA,  IAC,   DO,      SGA, IAC,    WILL,
                               ECHO_, IAC,    DONT, ECHO_, IAC,     DO,  BINARY, IAC,
                               WILL,  BINARY, IAC,  DO,    COMPORT, 0x69};

// Who speaks first decides how much has to be answered. A request for a state already in force or
// already offered gets no reply, which is what keeps two telnet peers from answering each other
// forever. The greeting shows this too: its DONT ECHO_ finds echo already off and stays
// unanswered, so seven requests draw six answers when the greeting comes first.
TEST(Rfc2217Codec, NegotiationWithSer2netsGreeting) {
  struct Case {
    const char* name;
    // Whether Start() has run before the greeting arrives.
    bool offeredFirst;
    Bytes answer;  // what the codec sends in reply to the greeting
  };
  const Case cases[] = {
      // Every offer of the server is agreed to, except echo, which is refused.
      {"the greeting first",
       false,
       {IAC, DO, SGA, IAC, WILL, SGA, IAC, DONT, ECHO_, IAC, WILL, BINARY, IAC, DO, BINARY, IAC,
        WILL, COMPORT}},
      // The server's offers confirm the codec's own: nothing to answer but the refusal.
      {"the codec's offers first", true, {IAC, DONT, ECHO_}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Codec codec;
    if (k.offeredFirst) {
      codec.Start();
      // Drops the opening offers, so that the comparison below sees only what the greeting caused.
      Take(codec);
    }
    // Having offered the option is not enough; it takes the server's DO COMPORT.
    EXPECT_FALSE(codec.ComPortAccepted());
    codec.Receive(Ser2netGreeting.data(), Ser2netGreeting.size());
    EXPECT_EQ(Take(codec), k.answer);
    EXPECT_TRUE(codec.ComPortAccepted());
    // The byte right behind the last negotiation belongs to the device and arrives in the same
    // Receive call, so the codec must leave its command state in time to deliver it.
    EXPECT_EQ(Data(codec), Bytes{0x69});
  }
}

// Covers a refusal at the start and a withdrawal later, because ComPortAccepted() has to follow
// the current state and not merely remember that there was once a DO.
TEST(Rfc2217Codec, AServerThatRefusesTheOptionNeverAgrees) {
  Codec codec;
  codec.Start();
  Take(codec);
  // DONT COMPORT turns down the codec's WILL, and WONT BINARY turns down its DO. Answering either
  // would invite another round.
  const Bytes refusal = {IAC, DONT, COMPORT, IAC, WONT, BINARY};
  codec.Receive(refusal.data(), refusal.size());
  EXPECT_FALSE(codec.ComPortAccepted());
  EXPECT_EQ(Take(codec), Bytes{}) << "a refusal of an offer is not answered";

  // One that agrees and later withdraws has stopped agreeing.
  Codec later;
  // The offer goes first here too, so the DO that follows is the server's consent to it.
  later.Start();
  const Bytes agreeThenWithdraw = {IAC, DO, COMPORT, IAC, DONT, COMPORT};
  // A negotiation takes three bytes. Feeding the agreement and the withdrawal separately lets the
  // state between them be checked.
  later.Receive(agreeThenWithdraw.data(), 3);
  EXPECT_TRUE(later.ComPortAccepted());
  later.Receive(agreeThenWithdraw.data() + 3, 3);
  EXPECT_FALSE(later.ComPortAccepted());
}

// Telnet negotiates each direction by itself: DO BINARY covers what the codec sends, WILL BINARY
// what the server sends. One direction alone leaves the result Pending, while a refusal in one
// outweighs consent in the other, as eight-bit data must pass both ways.
TEST(Rfc2217Codec, BinaryModeIsAgreedOnlyBothWays) {
  struct Case {
    const char* name;
    Bytes wire;
    Agreement binary;
  };
  const Case cases[] = {
      {"nothing said yet", {}, Agreement::Pending},
      {"one way only", {IAC, DO, BINARY}, Agreement::Pending},
      {"both ways", {IAC, DO, BINARY, IAC, WILL, BINARY}, Agreement::Agreed},
      {"refused one way", {IAC, DO, BINARY, IAC, WONT, BINARY}, Agreement::Refused},
      {"agreed, then withdrawn",
       {IAC, DO, BINARY, IAC, WILL, BINARY, IAC, DONT, BINARY},
       Agreement::Refused},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    Codec codec;
    codec.Start();
    Take(codec);
    // The first row passes an empty vector, so Receive has to accept a length of 0, for which
    // data() may be null.
    codec.Receive(k.wire.data(), k.wire.size());
    EXPECT_EQ(codec.Binary(), k.binary);
  }
}

// A fault is final for the codec: it gives up data it had already decoded as well as whatever
// arrives afterwards, so a caller cannot mistake the remains of a damaged stream for the device's
// bytes.
TEST(Rfc2217Codec, UnreadDataIsBoundedAndAFaultKeepsNothing) {
  Codec codec;
  // Exactly the limit is still allowed; it takes more than that to cause the fault.
  const Bytes full(MaxUnreadBytes, 0x55);
  codec.Receive(full.data(), full.size());
  EXPECT_EQ(codec.Fault(), "");
  EXPECT_EQ(codec.Incoming().size(), MaxUnreadBytes);
  const Bytes more = {0x56, 0x57};
  codec.Receive(more.data(), more.size());
  EXPECT_EQ(codec.Fault(), "more than 64 KiB came that nothing had read");
  // The bytes that had fitted are dropped too, not just the two that went over.
  EXPECT_TRUE(codec.Incoming().empty());
  codec.Receive(more.data(), more.size());
  EXPECT_TRUE(codec.Incoming().empty()) << "nothing is data after a fault";

  // The second kind of fault is telnet that cannot be parsed.
  Codec broken;
  // Inside a subnegotiation an IAC may be followed by another IAC or by SE, and 0x42 is neither.
  // The 0x41 in front is sound data, yet it must be gone as well once the fault is known.
  const Bytes wire = {0x41, IAC, SB, COMPORT, 107, IAC, 0x42, 0x43};
  broken.Receive(wire.data(), wire.size());
  // rfind with position 0 can match only at the very start, so this tests a prefix. The wording
  // behind the colon is left open.
  EXPECT_EQ(broken.Fault().rfind("its telnet was not understood: ", 0), 0u) << broken.Fault();
  EXPECT_TRUE(broken.Incoming().empty());
}

// Every name either reaches an endpoint or says which of its parts is wrong.
TEST(NetworkPortName, Addresses) {
  // The common end of the refusals for hosts that look like a numeric address; the rows put "the
  // host ... is no IPv4" in front of it.
  const std::string NotInFull =
      " address written in full: four numbers from 0 to 255 with dots between, without leading "
      "zeros (as 127.0.0.1)";
  // One row serves both outcomes, and host decides how portOrWhy is read: the port if the name is
  // accepted, otherwise the exact text of the refusal.
  struct Case {
    std::string url;
    const char* host;  // null: refused, with the reason below
    std::string portOrWhy;
  };
  // Far beyond the 253 characters a host may have, so that the refusal has to shorten it.
  const std::string longHost(70000, 'h');
  // Some rows work in pairs. 3com.example passes while a.1 is refused as a numeric address, so a
  // leading digit does not make a host an address. Port 99999999999999999999 does not fit into 64
  // bits and must still be called out of range rather than wrap into a valid number. Control bytes
  // come back spelt out, 0x1B as \x1B, so a reason that gets printed cannot steer a terminal.
  const Case cases[] = {
      {"rfc2217://127.0.0.1:3333", "127.0.0.1", "3333"},
      {"rfc2217://station-7.lab.example:4001", "station-7.lab.example", "4001"},
      {"rfc2217://[::1]:3333", "::1", "3333"},
      {"rfc2217://[fe80::1%eth0]:2217", "fe80::1%eth0", "2217"},
      {"RFC2217://Station:1/", "Station", "1"},
      {"rfc2217://host:65535", "host", "65535"},
      {"rfc2217://0.0.0.0:1", "0.0.0.0", "1"},
      {"rfc2217://255.255.255.255:1", "255.255.255.255", "1"},
      {"rfc2217://3com.example:1", "3com.example", "1"},
      {"rfc2217://127.1:3333", nullptr, "the host 127.1 is no IPv4 address written in full: four "
       "numbers from 0 to 255 with dots between, without leading zeros (as 127.0.0.1)"},
      {"rfc2217://host:0", nullptr, "the port 0 is out of range (1 to 65535)"},
      {"rfc2217://host:65536", nullptr, "the port 65536 is out of range (1 to 65535)"},
      {"rfc2217://host:99999", nullptr, "the port 99999 is out of range (1 to 65535)"},
      {"rfc2217://host:99999999999999999999", nullptr,
       "the port 99999999999999999999 is out of range (1 to 65535)"},
      {"rfc2217://host:", nullptr, "the port is missing"},
      {"rfc2217://host", nullptr, "the port is missing"},
      {"rfc2217://:3333", nullptr, "the host is missing"},
      {"rfc2217://", nullptr, "the host is missing"},
      {"rfc2217://host:33a", nullptr, "the port 33a is not a number"},
      {"rfc2217://host:abc", nullptr, "the port abc is not a number"},
      {"rfc2217://host:-1", nullptr, "the port -1 is not a number"},
      {"rfc2217://host:+33", nullptr, "the port +33 is not a number"},
      {"rfc2217://user@host:3333", nullptr, "a user part (user@) is not supported"},
      {"rfc2217://host:3333/path", nullptr, "a path (/path) is not supported"},
      {"rfc2217://host:3333?x=1", nullptr, "a query (?x=1) is not supported"},
      {"rfc2217://host:3333#top", nullptr, "a fragment (#top) is not supported"},
      {"rfc2217://::1:3333", nullptr, "an IPv6 address needs brackets: rfc2217://[ADDRESS]:PORT"},
      {"rfc2217://[::1]3333", nullptr, "after the ] of the IPv6 address comes 3333, not :PORT"},
      {"rfc2217://[::1]", nullptr, "the port is missing"},
      {"rfc2217://[::1", nullptr, "the IPv6 address has no closing ]"},
      {"rfc2217://[]:3333", nullptr, "the host is missing"},
      {"rfc2217://ho st:3333", nullptr, "the host ho st holds a character no host name has"},
      {"rfc2217://ho\x1b[31mst:1", nullptr,
       "the host ho\\x1B[31mst holds a character no host name has"},
      {"rfc2217://h\xffx:1", nullptr, "the host h\\xFFx holds a character no host name has"},
      {"rfc2217://127.0.0.1:1\n2", nullptr, "the port 1\\x0A2 is not a number"},
      {"telnet://host:3333", nullptr, "it does not start with rfc2217://"},
      {"rfc2217://1.2.3:1", nullptr, std::string("the host 1.2.3 is no IPv4") + NotInFull},
      {"rfc2217://2130706433:1", nullptr, std::string("the host 2130706433 is no IPv4") + NotInFull},
      {"rfc2217://0x7f.1:1", nullptr, std::string("the host 0x7f.1 is no IPv4") + NotInFull},
      {"rfc2217://0x7f000001:1", nullptr, std::string("the host 0x7f000001 is no IPv4") + NotInFull},
      {"rfc2217://010.0.0.1:1", nullptr, std::string("the host 010.0.0.1 is no IPv4") + NotInFull},
      {"rfc2217://1.2.3.256:1", nullptr, std::string("the host 1.2.3.256 is no IPv4") + NotInFull},
      {"rfc2217://1.2.3.4.5:1", nullptr, std::string("the host 1.2.3.4.5 is no IPv4") + NotInFull},
      {"rfc2217://1.2.3.4.:1", nullptr, std::string("the host 1.2.3.4. is no IPv4") + NotInFull},
      {"rfc2217://1..3.4:1", nullptr, std::string("the host 1..3.4 is no IPv4") + NotInFull},
      {"rfc2217://a.1:1", nullptr, std::string("the host a.1 is no IPv4") + NotInFull},
      {"/dev/ttyUSB0", nullptr, "it does not start with rfc2217://"},
      {"rfc2217://" + std::string(253, 'h') + ":1", "", "1"},
      {"rfc2217://" + longHost + ":1", nullptr,
       "the host " + std::string(64, 'h') +
           "… (70000 characters) is longer than a host name may be (253 characters)"},
      {"rfc2217://h:" + std::string(70000, '9'), nullptr,
       "the port 9999999999999999999999999999999999999999999999999999999999999999… (70000 "
       "characters) is out of range (1 to 65535)"},
  };
  for (const Case& k : cases) {
    // Cut to 80 characters, or the rows with 70000 of them would swamp the output of a failure.
    SCOPED_TRACE(k.url.substr(0, 80));
    const auto e = ParseUrl(k.url);
    // This has to be an ASSERT: the code below dereferences k.host once a result is there, which
    // is valid only because a mismatch has ended the test here.
    ASSERT_EQ(e.has_value(), k.host != nullptr);
    if (e) {
      EXPECT_EQ(e->port, k.portOrWhy);
      // An empty host marks a name that is accepted without its host being compared. The row that
      // uses it has 253 characters, the longest length allowed.
      if (*k.host != '\0') {
        EXPECT_EQ(e->host, k.host);
      }
      // UrlProblem and ParseUrl must agree: no problem is named exactly where an endpoint is
      // returned.
      EXPECT_EQ(UrlProblem(k.url), "");
    } else {
      EXPECT_EQ(UrlProblem(k.url), k.portOrWhy);
    }
  }
  // A shortened text is MaxShown characters plus the note with the true length. Both sides count
  // bytes, so the ellipsis, which takes several in UTF-8, weighs the same on each.
  EXPECT_EQ(Shown(longHost).size(), MaxShown + std::string("… (70000 characters)").size());
}

TEST(NetworkPortName, ModeTexts) {
  struct Case {
    const char* mode;
    const char* name;
    // Empty if the text does not end in valid settings.
    std::optional<LineSettings> settings;
  };
  // The settings are baud rate, data bits, parity and stop bits. Parity N, O and E become 1, 2 and
  // 3, the values the parity command carries, and the letter may be in either case.
  const Case cases[] = {
      {"COM1:9600,N,8,1", "COM1:9600,N,8,1", LineSettings{9600, 8, 1, 1}},
      {"rfc2217://127.0.0.1:3333:9600,N,8,1", "rfc2217://127.0.0.1:3333",
       LineSettings{9600, 8, 1, 1}},
      {"rfc2217://[::1]:3333:19200,e,7,2", "rfc2217://[::1]:3333", LineSettings{19200, 7, 3, 2}},
      {"rfc2217://host:3333:300,O,5,1", "rfc2217://host:3333", LineSettings{300, 5, 2, 1}},
      // Without settings the whole text is the name; the settings of the URL's port are none.
      {"rfc2217://host:3333", "rfc2217://host:3333", std::nullopt},
      {"rfc2217://[::1]:3333", "rfc2217://[::1]:3333", std::nullopt},
      {"rfc2217://host:3333:9600,N,9,1", "rfc2217://host:3333:9600,N,9,1", std::nullopt},
      {"rfc2217://host:3333:9600,X,8,1", "rfc2217://host:3333:9600,X,8,1", std::nullopt},
      {"rfc2217://host:3333:0,N,8,1", "rfc2217://host:3333:0,N,8,1", std::nullopt},
      {"rfc2217://host:3333:9600,N,8,3", "rfc2217://host:3333:9600,N,8,3", std::nullopt},
      {"rfc2217://host:3333:9600,N,8", "rfc2217://host:3333:9600,N,8", std::nullopt},
      {"rfc2217://host:3333:9600,N,8,1,1", "rfc2217://host:3333:9600,N,8,1,1", std::nullopt},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.mode);
    EXPECT_EQ(ParseLineSettings(k.mode), k.settings);
    // The name is asked for only where the text names a network port, so the COM1 row is about its
    // settings alone.
    if (IsNetworkName(k.mode)) {
      EXPECT_EQ(NameOfModeText(k.mode), k.name);
    }
  }
  // Only the beginning decides, in upper or lower case. A name with no port, which ParseUrl would
  // refuse, is still a network name, so its user can be told what is wrong with it.
  EXPECT_TRUE(IsNetworkName("rfc2217://x"));
  EXPECT_TRUE(IsNetworkName("Rfc2217://x"));
  EXPECT_FALSE(IsNetworkName("rfc2217:/x"));
  EXPECT_FALSE(IsNetworkName("COM1:9600,N,8,1"));
  EXPECT_FALSE(IsNetworkName("sim"));
}

}  // namespace
}  // namespace plenk::rfc2217

#endif  // _WIN32
