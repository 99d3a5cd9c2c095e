#pragma once
// The words every port backend uses for why a port did not open or went away, so that the
// command line and the window say the same thing whatever the platform or transport.
// Backends add the operating system's own words in parentheses.

#include <string>

namespace plenk::port_problem {

inline const std::string PermissionDenied =
    "permission denied: add your user to the dialout group (sudo usermod -aG dialout $USER) "
    "and log in again";
inline const std::string Busy = "busy: another program has it open";
inline const std::string NoSuchDevice = "no such device";
inline const std::string NoSuchFile = "no such file";
inline const std::string NotSerial = "not a serial port";
inline const std::string IsDirectory = "is a directory";
inline const std::string Refused = "the port refused its settings";
inline const std::string WentAway = "the device went away during the run";

// Ports served over the network (rfc2217://HOST:PORT).
inline const std::string BadAddress = "not a network port: write rfc2217://HOST:PORT";
inline const std::string NameNotFound = "name not found: check the station's host name";
inline const std::string NameServerSilent =
    "the name server did not answer: check the network and the machine's name server";
// Followed by how long it was given: " within 1 s".
inline const std::string StationSilent = "the station did not answer";
inline const std::string ConnectionRefused =
    "connection refused: nothing takes connections on that port; is the station's server "
    "running?";
inline const std::string NoRoute = "no route to the station: check the network and the address";
inline const std::string TimedOut = "timed out: the station did not answer";
inline const std::string CannotConnect = "cannot connect to the station";
inline const std::string TurnedAway =
    "the station's server turned the connection away: another client has the port, or the "
    "server cannot open it";
inline const std::string NoPortControl =
    "the station's server does not set the line (no RFC 2217 on that port)";
inline const std::string ConnectionLost = "the connection to the station was lost";
inline const std::string NoBinary = "the station does not pass 8-bit data";
// What the station sent or failed to take cannot be the device's: the connection is ended.
inline const std::string LineFault = "a line fault at the station ended the connection";
inline const std::string OpenInterrupted =
    "interrupted: a stop was asked for while the port opened";

}  // namespace plenk::port_problem
