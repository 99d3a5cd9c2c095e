#pragma once
// Picks the serial backend of the system the program is built for.

#ifdef _WIN32
#include "RSCOM/Win32SerialPort.h"
namespace plenk {
using PlatformSerialPort = Win32SerialPort;
}
#else
#include "RSCOM/PosixSerialPort.h"
namespace plenk {
using PlatformSerialPort = PosixSerialPort;
}
#endif
