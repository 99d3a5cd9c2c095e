#include "RSCOM/Rfc2217Codec.h"

#include <libtelnet.h>

namespace plenk::rfc2217 {

namespace {

// Binary both ways, so that CR and 0x00 pass as data; suppress-go-ahead, as every serial
// server expects; the COM-PORT-OPTION from the client's side only.
const telnet_telopt_t Options[] = {
    {TELNET_TELOPT_BINARY, TELNET_WILL, TELNET_DO},
    {TELNET_TELOPT_SGA, TELNET_WILL, TELNET_DO},
    {ComPortOption, TELNET_WILL, TELNET_DONT},
    {-1, 0, 0},
};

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
      if (value <= 3 || (value >= 13 && value <= 19)) return Setting::Flow;
      if (value <= 6) return Setting::Break;
      if (value <= 9) return Setting::Dtr;
      if (value <= 12) return Setting::Rts;
      return Setting::Count;
    default:
      return Setting::Count;
  }
}

Codec::Codec() { telnet_ = telnet_init(Options, &Codec::OnEvent, 0, this); }

Codec::~Codec() {
  if (telnet_ != nullptr) telnet_free(telnet_);
}

void Codec::Start() {
  telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_BINARY);
  telnet_negotiate(telnet_, TELNET_DO, TELNET_TELOPT_BINARY);
  telnet_negotiate(telnet_, TELNET_WILL, TELNET_TELOPT_SGA);
  telnet_negotiate(telnet_, TELNET_DO, TELNET_TELOPT_SGA);
  telnet_negotiate(telnet_, TELNET_WILL, ComPortOption);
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

void Codec::SendBaudrate(std::uint32_t baud) {
  SendCommand(SetBaudrate,
              {static_cast<std::uint8_t>(baud >> 24), static_cast<std::uint8_t>(baud >> 16),
               static_cast<std::uint8_t>(baud >> 8), static_cast<std::uint8_t>(baud)});
}

void Codec::SendSettings(const LineSettings& s) {
  SendBaudrate(s.baud);
  SendCommand(SetDatasize, {s.dataBits});
  SendCommand(SetParity, {s.parity});
  SendCommand(SetStopsize, {s.stopBits});
  SendCommand(SetControl, {NoFlowControl});
}

void Codec::Receive(const std::uint8_t* bytes, std::size_t n) {
  telnet_recv(telnet_, reinterpret_cast<const char*>(bytes), n);
}

void Codec::OnReply(const std::uint8_t* bytes, std::size_t n) {
  if (n == 0 || bytes[0] <= ServerOffset) return;
  const std::uint8_t command = static_cast<std::uint8_t>(bytes[0] - ServerOffset);
  const Setting s = SettingOf(command, n > 1 ? bytes[1] : 0);
  if (s == Setting::Count) return;  // notifications of line and modem state
  ++replies_[static_cast<int>(s)];
  lastReply_[static_cast<int>(s)].assign(bytes + 1, bytes + n);
}

void Codec::OnEvent(telnet_t*, ::telnet_event_t* event, void* self) {
  Codec& codec = *static_cast<Codec*>(self);
  switch (event->type) {
    case TELNET_EV_DATA: {
      const auto* p = reinterpret_cast<const std::uint8_t*>(event->data.buffer);
      codec.in_.insert(codec.in_.end(), p, p + event->data.size);
      break;
    }
    case TELNET_EV_SEND: {
      const auto* p = reinterpret_cast<const std::uint8_t*>(event->data.buffer);
      codec.out_.insert(codec.out_.end(), p, p + event->data.size);
      break;
    }
    case TELNET_EV_DO:
      if (event->neg.telopt == ComPortOption) codec.accepted_ = true;
      break;
    case TELNET_EV_DONT:
      if (event->neg.telopt == ComPortOption) codec.accepted_ = false;
      break;
    case TELNET_EV_SUBNEGOTIATION:
      if (event->sub.telopt == ComPortOption)
        codec.OnReply(reinterpret_cast<const std::uint8_t*>(event->sub.buffer), event->sub.size);
      break;
    default:
      break;
  }
}

}  // namespace plenk::rfc2217
