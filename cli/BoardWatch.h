#pragma once
// Whether a board sits on a station's port: the boot loader is asked with the entry sequence
// (and sent its leave command when it answers), the port closed again between looks.

#include <string>

#include "RSCOM/PortMap.h"

namespace plenk::cli {

enum class OnPort {
  Board,    // the boot loader answered
  Nothing,  // the port opened, nothing answered
  NoNode,   // the device node is not there (a USB adapter on the board itself)
  Trouble,  // the port did not open, or something else than the boot loader answered
};

struct Look {
  OnPort on = OnPort::Nothing;
  std::string why;  // Trouble: the reason
};

class BoardWatch {
 public:
  // device: what the port stands for; map: how COM1 .. COM4 resolve, as a run's port does.
  BoardWatch(std::string port, std::string device, PortMap map)
      : port_(std::move(port)), device_(std::move(device)), map_(std::move(map)) {}
  Look LookOnce() const;

 private:
  std::string port_;
  std::string device_;
  PortMap map_;
};

}  // namespace plenk::cli
