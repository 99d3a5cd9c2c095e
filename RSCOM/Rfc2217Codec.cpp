/*
 * Turns a serial line's bytes and commands into telnet and back on top of libtelnet, without
 * touching a socket. Whatever is to be sent collects in out_ for the owner to transmit, and
 * whatever arrives is fed to Receive. libtelnet calls OnEvent synchronously from inside its
 * receive and send functions, so both directions pass through that one switch. From there data
 * goes to in_, option requests to the state table in options_, and the server's replies to
 * counters that the port compares before and after a command. A fault is permanent for the object:
 * it stops all intake, while sending still works.
 */
#include "RSCOM/Rfc2217Codec.h"

#include <libtelnet.h>

#include <string>

namespace plenk::rfc2217 {

namespace {

constexpr std::uint8_t BinaryOption = TELNET_TELOPT_BINARY;
constexpr std::uint8_t SuppressGoAhead = TELNET_TELOPT_SGA;

// Binary both ways, so that CR and 0x00 pass as data; suppress-go-ahead, as every serial
// server expects; the COM-PORT-OPTION from the client's side only.
bool WeDo(std::uint8_t option) {
  return option == BinaryOption || option == SuppressGoAhead || option == ComPortOption;
}
bool ServerMayDo(std::uint8_t option) {
  return option == BinaryOption || option == SuppressGoAhead;
}

}  // namespace

Setting SettingOf(std::uint8_t command, std::uint8_t value) {
  switch (command) {
    case SetBaudrate:
      return Setting::Baudrate;
    case SetDatasize:
      return Setting::Datasize;
    case SetParity:
      return Setting::Parity;
    case SetStopsize:
      return Setting::Stopsize;
    case SetControl:
      // The ranges are tested in order, so each test relies on the ones before it: 5 is past the
      // flow values and gives Break, 11 fails the test for 9 and gives Rts, 20 gives Count.
      if (value <= 3 || (value >= 13 && value <= 19)) return Setting::Flow;
      if (value <= 6) return Setting::Break;
      if (value <= 9) return Setting::Dtr;
      if (value <= 12) return Setting::Rts;
      return Setting::Count;
    default:
      return Setting::Count;
  }
}

// Proxy mode: libtelnet parses and reports every request, and answers none itself.
Codec::Codec() { telnet_ = telnet_init(nullptr, &Codec::OnEvent, TELNET_FLAG_PROXY, this); }

Codec::~Codec() {
  if (telnet_ != nullptr) telnet_free(telnet_);
}

void Codec::Start() {
  Offer(TELNET_WILL, BinaryOption);
  Offer(TELNET_DO, BinaryOption);
  Offer(TELNET_WILL, SuppressGoAhead);
  Offer(TELNET_DO, SuppressGoAhead);
  Offer(TELNET_WILL, ComPortOption);
}

void Codec::Offer(std::uint8_t verb, std::uint8_t option) {
  Option& o = options_[option];
  Q& side = verb == TELNET_WILL ? o.us : o.him;
  // An offer goes out only from No, so repeating it while one is pending or agreed sends nothing.
  if (side != Q::No) return;
  side = Q::WantYes;
  Answer(verb, option);
}

void Codec::Answer(std::uint8_t verb, std::uint8_t option) {
  telnet_negotiate(telnet_, verb, option);
}

// RFC 1143: a request that would leave the option as it is gets no answer; a refusal is said
// once per option and side.
void Codec::OnNegotiation(std::uint8_t verb, std::uint8_t option) {
  Option& o = options_[option];
  // DO and DONT concern what this side performs, WILL and WONT what the server performs. The
  // references below pick that side's state, so the switch serves both.
  const bool aboutUs = verb == TELNET_DO || verb == TELNET_DONT;
  const bool enable = verb == TELNET_WILL || verb == TELNET_DO;
  Q& side = aboutUs ? o.us : o.him;
  bool& refused = aboutUs ? o.refusedUs : o.refusedHim;
  bool& lost = aboutUs ? o.lostUs : o.lostHim;
  const std::uint8_t yes = aboutUs ? TELNET_WILL : TELNET_DO;
  const std::uint8_t no = aboutUs ? TELNET_WONT : TELNET_DONT;
  switch (side) {
    case Q::No:
      if (!enable) break;
      if (aboutUs ? WeDo(option) : ServerMayDo(option)) {
        side = Q::Yes;
        Answer(yes, option);
      } else if (!refused) {
        refused = true;
        Answer(no, option);
      }
      break;
    case Q::Yes:
      if (enable) break;
      side = Q::No;
      // Never cleared again, so Binary stays Refused even if the server later re-enables the
      // option.
      lost = true;
      Answer(no, option);
      break;
    case Q::WantYes:
      // This is the server's answer to our own offer, so it gets none back: DO 44 after our WILL
      // 44 just moves the side to Yes.
      side = enable ? Q::Yes : Q::No;
      if (!enable) lost = true;
      break;
  }
}

Agreement Codec::Binary() const {
  const Option& o = options_[BinaryOption];
  if (o.lostUs || o.lostHim) return Agreement::Refused;
  if (o.us == Q::Yes && o.him == Q::Yes) return Agreement::Agreed;
  return Agreement::Pending;
}

void Codec::SetFault(const std::string& why) {
  // The first fault is kept, since later ones may only follow from it.
  if (!fault_.empty()) return;
  fault_ = why;
  in_.clear();
}

void Codec::SendData(std::uint8_t b) {
  const char c = static_cast<char>(b);
  telnet_send(telnet_, &c, 1);
}

void Codec::SendCommand(std::uint8_t command, const std::vector<std::uint8_t>& value) {
  std::vector<char> body;
  body.push_back(static_cast<char>(command));
  for (std::uint8_t v : value) body.push_back(static_cast<char>(v));
  telnet_subnegotiation(telnet_, ComPortOption, body.data(), body.size());
}

// Four bytes, highest first: 9600 is 0x2580 and goes as 00 00 25 80.
void Codec::SendBaudrate(std::uint32_t baud) {
  SendCommand(SetBaudrate,
              {static_cast<std::uint8_t>(baud >> 24), static_cast<std::uint8_t>(baud >> 16),
               static_cast<std::uint8_t>(baud >> 8), static_cast<std::uint8_t>(baud)});
}

// Rfc2217Port::Configure waits for a reply to each of these five commands; leaving one out here
// would make it run into its deadline.
void Codec::SendSettings(const LineSettings& s) {
  SendBaudrate(s.baud);
  SendCommand(SetDatasize, {s.dataBits});
  SendCommand(SetParity, {s.parity});
  SendCommand(SetStopsize, {s.stopBits});
  SendCommand(SetControl, {NoFlowControl});
}

// The chunk may end anywhere, even inside a telnet sequence; libtelnet keeps its place until the
// next call.
void Codec::Receive(const std::uint8_t* bytes, std::size_t n) {
  telnet_recv(telnet_, reinterpret_cast<const char*>(bytes), n);
}

void Codec::OnReply(const std::uint8_t* bytes, std::size_t n) {
  // Codes up to the offset are no replies, and dropping them keeps the subtraction from wrapping.
  // The bytes 101 00 00 25 80, the first in decimal, become command 1 with the value 9600.
  if (n == 0 || bytes[0] <= ServerOffset) return;
  const std::uint8_t command = static_cast<std::uint8_t>(bytes[0] - ServerOffset);
  const Setting s = SettingOf(command, n > 1 ? bytes[1] : 0);
  // Count is also the size of both arrays, so it must not reach the indexing below.
  if (s == Setting::Count) return;  // notifications of line and modem state
  ++replies_[static_cast<int>(s)];
  lastReply_[static_cast<int>(s)].assign(bytes + 1, bytes + n);
}

void Codec::OnEvent(telnet_t*, ::telnet_event_t* event, void* self) {
  Codec& codec = *static_cast<Codec*>(self);
  switch (event->type) {
    case TELNET_EV_DATA: {
      if (!codec.fault_.empty()) break;
      // Exactly MaxUnreadBytes still fits. With 65,000 bytes held, 600 more exceed 65,536, and
      // both the held bytes and the new ones are dropped.
      if (codec.in_.size() + event->data.size > MaxUnreadBytes) {
        codec.SetFault("more than " + std::to_string(MaxUnreadBytes / 1024) +
                       " KiB came that nothing had read");
        break;
      }
      const auto* p = reinterpret_cast<const std::uint8_t*>(event->data.buffer);
      codec.in_.insert(codec.in_.end(), p, p + event->data.size);
      break;
    }
    // Not held back by a fault, because the port still sends its last commands after one.
    case TELNET_EV_SEND: {
      const auto* p = reinterpret_cast<const std::uint8_t*>(event->data.buffer);
      codec.out_.insert(codec.out_.end(), p, p + event->data.size);
      break;
    }
    case TELNET_EV_WILL:
    case TELNET_EV_WONT:
    case TELNET_EV_DO:
    case TELNET_EV_DONT: {
      // libtelnet goes on through the rest of a chunk after a fault, so requests found there must
      // be ignored here.
      if (!codec.fault_.empty()) break;
      const std::uint8_t verb = event->type == TELNET_EV_WILL   ? TELNET_WILL
                                : event->type == TELNET_EV_WONT ? TELNET_WONT
                                : event->type == TELNET_EV_DO   ? TELNET_DO
                                                                : TELNET_DONT;
      codec.OnNegotiation(verb, event->neg.telopt);
      break;
    }
    case TELNET_EV_SUBNEGOTIATION:
      if (codec.fault_.empty() && event->sub.telopt == ComPortOption)
        codec.OnReply(reinterpret_cast<const std::uint8_t*>(event->sub.buffer), event->sub.size);
      break;
    case TELNET_EV_COMPRESS:
      // What follows would be inflated into "data" that no device sent.
      if (event->compress.state != 0) codec.SetFault("it began to compress the stream unasked");
      break;
    case TELNET_EV_WARNING:
    case TELNET_EV_ERROR:
      // libtelnet carries on after these, and what it hands on next (the rest of an
      // overlong subnegotiation, say) would look like the device's bytes.
      codec.SetFault(std::string("its telnet was not understood: ") +
                     (event->error.msg != nullptr ? event->error.msg : "a telnet error"));
      break;
    default:
      break;
  }
}

}  // namespace plenk::rfc2217
