#include "RSCOM/Win32SerialPort.h"

#include <windows.h>

#include <algorithm>
#include <cctype>
#include <chrono>

#include "RSCOM/PortProblem.h"
#include "RSCOM/Win32Port.h"

namespace plenk {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::uint32_t DefaultTimeoutConstant = 10;
constexpr DWORD ReadTimeoutBaseMs = 1;
constexpr DWORD WriteTimeoutBaseMs = 10;

// Errors after which the port will not come back: the adapter was unplugged, the driver
// stopped, the other end is gone.
bool MeansGone(DWORD error) {
  switch (error) {
    case ERROR_ACCESS_DENIED:
    case ERROR_BAD_COMMAND:
    case ERROR_DEVICE_NOT_CONNECTED:
    case ERROR_DEVICE_REMOVED:
    case ERROR_GEN_FAILURE:
    case ERROR_INVALID_HANDLE:
    case ERROR_HANDLE_EOF:
    case ERROR_BROKEN_PIPE:
    case ERROR_NOT_READY:
    case ERROR_FILE_NOT_FOUND:
      return true;
    default:
      return false;
  }
}

// The part of the path that names the port, upper case, fit for an object name.
std::string PortKey(const std::string& path) {
  std::string key = path.rfind("\\\\.\\", 0) == 0 ? path.substr(4) : path;
  for (char& c : key) {
    c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (c == '\\' || c == '/' || c == ':') c = '_';
  }
  return key;
}

std::string SystemWords(DWORD error) {
  char* text = nullptr;
  const DWORD n = FormatMessageA(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, error, 0, reinterpret_cast<LPSTR>(&text), 0, nullptr);
  std::string words = n != 0 && text != nullptr ? std::string(text, n) : std::string();
  if (text != nullptr) LocalFree(text);
  while (!words.empty() &&
         (std::isspace(static_cast<unsigned char>(words.back())) != 0 || words.back() == '.'))
    words.pop_back();
  if (words.empty()) words = "error " + std::to_string(error);
  return words;
}

std::string WithSystemWords(const std::string& problem, DWORD error) {
  return problem + " (" + SystemWords(error) + ")";
}

}  // namespace

namespace win32 {

bool IsComName(const std::string& name) {
  if (name.size() < 4 || name.size() > 6) return false;
  if (std::toupper(static_cast<unsigned char>(name[0])) != 'C' ||
      std::toupper(static_cast<unsigned char>(name[1])) != 'O' ||
      std::toupper(static_cast<unsigned char>(name[2])) != 'M' || name[3] == '0')
    return false;
  return std::all_of(name.begin() + 3, name.end(),
                     [](char c) { return std::isdigit(static_cast<unsigned char>(c)) != 0; });
}

// "COM3" and "COM12" alike go through the device namespace: the plain name reaches only
// COM1 to COM9.
std::string DevicePath(const std::string& path) {
  return IsComName(path) ? "\\\\.\\" + path : path;
}

std::string ClaimName(const std::string& path) { return "Local\\plenk-update-" + PortKey(path); }

std::string OpenProblem(const std::string& path, unsigned long error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
    case ERROR_BAD_UNIT:
      return WithSystemWords(
          IsComName(PortKey(path)) ? port_problem::NoSuchDevice : port_problem::NoSuchFile, error);
    case ERROR_ACCESS_DENIED: {
      // Windows refuses a directory as it refuses a port in use.
      const DWORD attributes = GetFileAttributesA(DevicePath(path).c_str());
      if (attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
        return WithSystemWords(port_problem::IsDirectory, error);
      return WithSystemWords(port_problem::Busy, error);
    }
    case ERROR_SHARING_VIOLATION:
      return WithSystemWords(port_problem::Busy, error);
    default:
      return WithSystemWords(port_problem::NoSuchDevice, error);
  }
}

}  // namespace win32

using namespace win32;

struct Win32SerialPort::Handles {
  HANDLE port = INVALID_HANDLE_VALUE;
  // Holds the port's name while this program has it: under Wine a second CreateFile of a
  // port succeeds despite share mode 0, so two instances would otherwise share one line.
  HANDLE claim = nullptr;
  DCB saved{};
  bool haveSaved = false;
};

Win32SerialPort::Win32SerialPort() : h_(std::make_unique<Handles>()) {}

Win32SerialPort::~Win32SerialPort() { Close(); }

bool Win32SerialPort::OpenDevice(const std::string& path, const std::string& modeText) {
  Close();
  c_ = DefaultTimeoutConstant;
  problem_.clear();
  state_ = State::Failed;

  // The name exists as long as some program holds the port; whoever creates it has the port.
  const std::string claimName = ClaimName(path);
  HANDLE claim = CreateMutexA(nullptr, FALSE, claimName.c_str());
  const DWORD claimError = GetLastError();
  if (claim == nullptr) {
    problem_ = WithSystemWords(port_problem::Busy, claimError);
    return false;
  }
  if (claimError == ERROR_ALREADY_EXISTS) {
    CloseHandle(claim);
    problem_ = port_problem::Busy + " (another Plenk Update holds " + PortKey(path) + ")";
    return false;
  }

  const HANDLE port = CreateFileA(DevicePath(path).c_str(), GENERIC_READ | GENERIC_WRITE, 0,
                                  nullptr, OPEN_EXISTING, 0, nullptr);
  if (port == INVALID_HANDLE_VALUE) {
    const DWORD error = GetLastError();
    CloseHandle(claim);
    problem_ = OpenProblem(path, error);
    return false;
  }
  h_->port = port;
  h_->claim = claim;
  state_ = State::Open;

  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!GetCommState(port, &dcb)) {
    problem_ = WithSystemWords(port_problem::NotSerial, GetLastError());
    SetTimeouts(DefaultTimeoutConstant);
    return false;
  }
  h_->saved = dcb;
  h_->haveSaved = true;

  // An unreadable mode text leaves the port with its earlier settings, as a refusal would.
  if (!BuildCommDCBA(modeText.c_str(), &dcb)) {
    problem_ = WithSystemWords(port_problem::Refused, GetLastError());
    SetTimeouts(DefaultTimeoutConstant);
    return false;
  }
  // Binary, no parity check, no flow control of any kind, and the driver keeps its hands off
  // DTR and RTS: the boot-loader entry drives them itself.
  dcb.fBinary = TRUE;
  dcb.fParity = FALSE;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDtrControl = DTR_CONTROL_DISABLE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fTXContinueOnXoff = FALSE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fErrorChar = FALSE;
  dcb.fNull = FALSE;
  dcb.fRtsControl = RTS_CONTROL_DISABLE;
  dcb.fAbortOnError = FALSE;
  const bool accepted = SetCommState(port, &dcb) != 0;
  if (!accepted) problem_ = WithSystemWords(port_problem::Refused, GetLastError());
  SetTimeouts(DefaultTimeoutConstant);
  if (!accepted) return false;
  // Some drivers leave the lines as they were; the entry sequence wants both off to start.
  Escape(CLRDTR);
  Escape(CLRRTS);
  return true;
}

void Win32SerialPort::Close() {
  if (h_->port != INVALID_HANDLE_VALUE) {
    if (h_->haveSaved && !gone_) SetCommState(h_->port, &h_->saved);
    CloseHandle(h_->port);
  }
  if (h_->claim != nullptr) CloseHandle(h_->claim);
  h_->port = INVALID_HANDLE_VALUE;
  h_->claim = nullptr;
  h_->haveSaved = false;
  state_ = State::None;
  gone_ = false;
}

bool Win32SerialPort::ApplyTimeouts(std::uint32_t readConstant, std::uint32_t writeConstant) {
  // Every read asks for one byte, so it waits at most 1 + constant ms and the interval
  // time-out never comes into play; a one-byte write waits at most 10 + constant ms.
  COMMTIMEOUTS t{};
  t.ReadIntervalTimeout = 1;
  t.ReadTotalTimeoutMultiplier = ReadTimeoutBaseMs;
  t.ReadTotalTimeoutConstant = readConstant;
  t.WriteTotalTimeoutMultiplier = WriteTimeoutBaseMs;
  t.WriteTotalTimeoutConstant = writeConstant;
  return SetCommTimeouts(h_->port, &t) != 0;
}

void Win32SerialPort::SetTimeouts(std::uint32_t c) {
  if (state_ != State::Open) return;
  c_ = c;
  ApplyTimeouts(c, c);
}

void Win32SerialPort::SendByte(std::uint8_t b) {
  if (state_ != State::Open || gone_) return;
  DWORD written = 0;
  // A byte that the write time-out stops is lost, as on a line that never took it.
  if (!WriteFile(h_->port, &b, 1, &written, nullptr)) {
    const DWORD error = GetLastError();
    if (MeansGone(error)) MarkGone(error);
  }
}

int Win32SerialPort::ReadByte() {
  if (state_ != State::Open || gone_) return -1;
  const auto deadline =
      Clock::now() + std::chrono::milliseconds(std::uint64_t{ReadTimeoutBaseMs} + c_);
  bool shortened = false;
  int result = -1;
  for (;;) {
    std::uint8_t b = 0;
    DWORD got = 0;
    const BOOL ok = ReadFile(h_->port, &b, 1, &got, nullptr);
    if (got == 1) {
      result = b;
      break;
    }
    if (!ok) {
      const DWORD error = GetLastError();
      if (MeansGone(error)) MarkGone(error);
      break;
    }
    // The driver's timer may end a little early; the read never ends before 1 + c ms.
    const auto now = Clock::now();
    if (now >= deadline) break;
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now).count();
    ApplyTimeouts(static_cast<std::uint32_t>(std::max<long long>(left - 1, 0)), c_);
    shortened = true;
  }
  if (shortened && !gone_) ApplyTimeouts(c_, c_);
  return result;
}

bool Win32SerialPort::InputWaiting() {
  if (state_ != State::Open || gone_) return false;
  DWORD errors = 0;
  COMSTAT status{};
  return ClearCommError(h_->port, &errors, &status) && status.cbInQue > 0;
}

void Win32SerialPort::Escape(unsigned long function) {
  lineTook_ = state_ == State::Open && !gone_ && EscapeCommFunction(h_->port, function) != 0;
}

void Win32SerialPort::SetDtr(bool on) { Escape(on ? SETDTR : CLRDTR); }

void Win32SerialPort::SetRts(bool on) { Escape(on ? SETRTS : CLRRTS); }

void Win32SerialPort::SetTxd(bool on) { Escape(on ? SETBREAK : CLRBREAK); }

void Win32SerialPort::MarkGone(unsigned long error) {
  if (gone_) return;
  gone_ = true;
  problem_ = WithSystemWords(port_problem::WentAway, error);
}

}  // namespace plenk
