#include "cli/BoardWatch.h"

#include <algorithm>
#include <filesystem>

#include "shell/PortSetup.h"

namespace plenk::cli {

namespace {

std::string Hex2(int b) {
  static constexpr char Digits[] = "0123456789ABCDEF";
  return std::string("0x") + Digits[(b >> 4) & 0xF] + Digits[b & 0xF];
}

}  // namespace

Look BoardWatch::LookOnce() const {
  // A device path that is not there is a board not yet plugged in, not a port in trouble:
  // its stable name (/dev/serial/by-id/...) comes back with the next board.
  if (!device_.empty() && device_.front() == '/') {
    std::error_code ec;
    if (!std::filesystem::exists(device_, ec)) return {OnPort::NoNode, {}};
  }
  // A station of its own for each look: the port is closed again as it goes, so that a
  // board's run opens it afresh, as flash does.
  Station st(map_);
  const int n = std::max(1, PortMap::ComNumber(port_));
  if (!OpenAndSetUp(st.line, st.clock, ModeText(n))) {
    std::error_code ec;
    if (!device_.empty() && device_.front() == '/' && !std::filesystem::exists(device_, ec))
      return {OnPort::NoNode, {}};
    const std::string why = st.port.Problem();
    return {OnPort::Trouble, "cannot open it: " + (why.empty() ? "it did not open" : why)};
  }
  // The same entry a run plays.
  if (st.boot.EnterBootloader()) {
    // A board that answered is never left in its boot loader by a look.
    st.boot.LeaveBootloader();
    return {OnPort::Board, {}};
  }
  if (!st.port.Problem().empty()) return {OnPort::Trouble, st.port.Problem()};
  // Bytes that are no answer (a line that floods) say nothing of a board.
  if (st.line.InputWaiting())
    return {OnPort::Trouble, "something answers that is not the boot loader (" +
                                 Hex2(st.line.ReadByte()) + " …)"};
  return {OnPort::Nothing, {}};
}

}  // namespace plenk::cli
