#pragma once

#include <memory>
#include <optional>

#include "cli/Arguments.h"
#include "cli/Console.h"
#include "cli/EarlyEnd.h"
#include "cli/PortRun.h"
#include "image/FileImage.h"

namespace plenk::cli {

// The file is copied and checked once, before any device is touched: every run writes and
// compares exactly these bytes, whatever happens to the file afterwards. A stop request
// ends this at once: nothing has been sent to any device yet.
// flash and verify: empty when the command goes on with image (record then holds the file's
// size and SHA-256); else the command has ended with that exit status. read and erase read no
// file and leave image null.
std::optional<int> ReadCommandFile(const Invocation& inv, Console& console, RecordContext& record,
                                   const EarlyEnd& endEarly,
                                   std::shared_ptr<const FileImage>& image);

}  // namespace plenk::cli
