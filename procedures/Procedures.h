#pragma once
// Flash and verify: the two things a technician does with a device. Both wake the boot
// loader, let the operator choose the HEX file, walk its records and echo them in the log,
// and always release the device again once it has answered.

#include <functional>
#include <string>

#include "procedures/RunLog.h"
#include "image/DeviceImage.h"
#include "protocol/Bootloader.h"

namespace plenk {

inline const std::string BootErrorText = "Boot Error";
inline const std::string FlashOkText = "Flash Write OK  ";
inline const std::string FlashErrorText = "Flash Write Error";
inline const std::string VerifyOkText = "Verify OK";
inline const std::string VerifyErrorText = "Verify Error";

// Attempts of one page's write and read-back before the page counts as failed.
constexpr unsigned PageAttempts = 4;

// The name the file dialog preset and leaves when cancelled; it never opens.
inline const std::string DialogPresetName = "*.hex";

enum class RunResult {
  Ok,         // "Flash Write OK  " or "Verify OK"
  Failed,     // "Flash Write Error" or "Verify Error"
  BootError,  // the boot loader did not answer; nothing else happened
  NoFile,     // no file chosen, or it did not open; only the leave command was sent
  Damaged,    // the file was refused before anything was written
};

// Asks the operator for the HEX file while the device waits in its boot loader. Given the
// preset name; gives the chosen name, or the preset when cancelled.
using FileChooser = std::function<std::string(const std::string& preset)>;

// A HexIoError while the file is read closes the file, sends the leave command and then
// goes on to the caller.
RunResult RunFlash(Bootloader& boot, DeviceImage& image, RunLog& log, const FileChooser& choose);
RunResult RunVerify(Bootloader& boot, DeviceImage& image, RunLog& log, const FileChooser& choose);

}  // namespace plenk
