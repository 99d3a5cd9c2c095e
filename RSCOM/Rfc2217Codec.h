#pragma once
// The bytes of a serial port served over telnet with the COM-PORT-OPTION (RFC 2217), without
// the socket: what goes out for each data byte and line command, and what comes in decoded
// into data bytes and the server's replies. Telnet itself (option negotiation, the doubling
// of every 0xFF) is libtelnet's.

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "RSCOM/NetworkPortName.h"

struct telnet_t;
union telnet_event_t;

namespace plenk::rfc2217 {

inline constexpr std::uint8_t ComPortOption = 44;
// A server's reply carries the client's command code plus this.
inline constexpr std::uint8_t ServerOffset = 100;

enum Command : std::uint8_t {
  SetBaudrate = 1,
  SetDatasize = 2,
  SetParity = 3,
  SetStopsize = 4,
  SetControl = 5,
};

// SET-CONTROL values the program sends.
enum Control : std::uint8_t {
  NoFlowControl = 1,
  BreakOn = 5,
  BreakOff = 6,
  DtrOn = 8,
  DtrOff = 9,
  RtsOn = 11,
  RtsOff = 12,
};

// What a reply acknowledges: one of the four line settings, or one of the lines that
// SET-CONTROL sets. Replies are matched by this, not by value: a server may answer with the
// state it could set rather than the one asked for.
enum class Setting { Baudrate, Datasize, Parity, Stopsize, Flow, Break, Dtr, Rts, Count };

Setting SettingOf(std::uint8_t command, std::uint8_t value);

// What the received data may hold before it counts as a flood: a real port's input holds a few
// KiB, and the device answers far less than this between two reads.
inline constexpr std::size_t MaxUnreadBytes = 64 * 1024;

// Where the negotiation of an option in both directions stands.
enum class Agreement { Pending, Agreed, Refused };

// One telnet session's encoder and decoder. It negotiates by RFC 1143's rules itself (libtelnet
// only parses), so that no request is ever answered twice: a station that repeats a request
// for an option already in that state, or one refused before, gets no further answer, and what
// goes out in reply stays bounded whatever comes in.
class Codec {
 public:
  Codec();
  ~Codec();
  Codec(const Codec&) = delete;
  Codec& operator=(const Codec&) = delete;

  // The opening offers: binary both ways, suppress-go-ahead both ways, and the COM-PORT-OPTION
  // on the client's side.
  void Start();
  void SendData(std::uint8_t b);
  // IAC SB COM-PORT-OPTION command value… IAC SE.
  void SendCommand(std::uint8_t command, const std::vector<std::uint8_t>& value);
  void SendBaudrate(std::uint32_t baud);
  void SendSettings(const LineSettings& s);

  // What is to go out on the connection, in order; the caller takes it from the front.
  std::vector<std::uint8_t>& Outgoing() { return out_; }

  void Receive(const std::uint8_t* bytes, std::size_t n);
  // The data bytes received, decoded, oldest first; never more than MaxUnreadBytes.
  std::deque<std::uint8_t>& Incoming() { return in_; }

  // Why the stream can no longer be trusted, or empty: a telnet error (a subnegotiation
  // longer than libtelnet's buffer, a broken sequence), compression nobody agreed to, or more
  // than MaxUnreadBytes unread. From then on nothing more is taken as data, and what had come
  // is dropped: a byte after a broken sequence may be a piece of it.
  const std::string& Fault() const { return fault_; }

  // Binary mode both ways, which the device's bytes need: agreed once the server has said yes
  // to both offers, refused as soon as it says no to either (or withdraws one).
  Agreement Binary() const;

  // The server has agreed to the COM-PORT-OPTION and not withdrawn it. (libtelnet reports no
  // refusal of an offer, so a server that refuses is one that never agrees.)
  bool ComPortAccepted() const { return options_[ComPortOption].us == Q::Yes; }
  // How many replies have come for a setting, and the value of the last one.
  unsigned Replies(Setting s) const { return replies_[static_cast<int>(s)]; }
  const std::vector<std::uint8_t>& LastReply(Setting s) const {
    return lastReply_[static_cast<int>(s)];
  }

 private:
  // RFC 1143's states of one side of an option (this program never withdraws an offer, so
  // the states of a withdrawal of its own are not needed).
  enum class Q : std::uint8_t { No, Yes, WantYes };
  struct Option {
    Q us = Q::No;    // this side performs it
    Q him = Q::No;   // the server performs it
    bool refusedUs = false;   // a DO already answered with WONT
    bool refusedHim = false;  // a WILL already answered with DONT
    bool lostUs = false;      // went to no after this side had asked for it
    bool lostHim = false;
  };

  static void OnEvent(telnet_t* telnet, ::telnet_event_t* event, void* self);
  void OnReply(const std::uint8_t* bytes, std::size_t n);
  void Offer(std::uint8_t verb, std::uint8_t option);
  void OnNegotiation(std::uint8_t verb, std::uint8_t option);
  void Answer(std::uint8_t verb, std::uint8_t option);
  void SetFault(const std::string& why);

  telnet_t* telnet_ = nullptr;
  std::vector<std::uint8_t> out_;
  std::deque<std::uint8_t> in_;
  std::array<Option, 256> options_{};
  std::string fault_;
  unsigned replies_[static_cast<int>(Setting::Count)] = {};
  std::vector<std::uint8_t> lastReply_[static_cast<int>(Setting::Count)];
};

}  // namespace plenk::rfc2217
