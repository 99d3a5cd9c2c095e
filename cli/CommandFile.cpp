/*
 * Turns the file named by a flash or verify into a checked image before any port is opened. The
 * bytes are copied first, then hashed and parsed from that one copy, so the recorded size and
 * SHA-256 belong to the bytes that were parsed. The image is then held against the device's 8 KiB,
 * and each refusal leaves through endEarly with a message and an exit status. A stop request is
 * honoured during the reads and once more after the checks on what the parse gave.
 */
#include "cli/CommandFile.h"

#include <string>
#include <vector>

#include "RSCOM/StopRequest.h"
#include "cli/CommandLine.h"
#include "cli/RunParts.h"
#include "image/HexFile.h"
#include "image/Sha256.h"
#include "procedures/PageWalk.h"
#include "procedures/Procedures.h"
#include "shell/Entry.h"

namespace plenk::cli {

// Returns an exit status when the run must end here, or nullopt when it may go on. Look at the
// result before using image: it is set as soon as the parse succeeds, so a later refusal can leave
// it filled. Commands other than flash and verify pass straight through with image untouched.
std::optional<int> ReadCommandFile(const Invocation& inv, Console& console, RecordContext& record,
                                   const EarlyEnd& endEarly,
                                   std::shared_ptr<const FileImage>& image) {
  const bool flash = inv.command == Command::Flash;
  if (inv.command == Command::Flash || inv.command == Command::Verify) {
    const std::string shown = inv.file == "-" ? std::string("standard input") : inv.file;
    // The signal is read when this is called, not when it is defined, so the message and exit
    // status fit the stop that arrived.
    const auto interrupted = [&] {
      const int signal = ProcessStop().Signal();
      return endEarly(InterruptedBy(signal) + " while " + shown +
                          " was read and checked; no device was touched",
                      InterruptedExitStatus(signal));
    };
    const HexStopTest stopped = [] { return ProcessStop().Requested(); };
    try {
      std::string problem;
      std::shared_ptr<HexCopy> copy;
      {
        // Held for the copying alone; the braces end it before hashing and parsing, which rely on
        // the copy's own stop test instead.
        const StopCutsReads cut;
        copy = inv.file == "-" ? HexCopy::FromStream(stdin, stopped)
                               : HexCopy::FromFile(inv.file, &problem, stopped);
      }
      if (!copy) return endEarly("cannot open '" + inv.file + "': " + problem, exit_code::BadFile);
      copy->InterruptReadsWhen(stopped);
      // Size and hash are stored before the parse, so a file refused for its content still has
      // both in the record.
      record.fileSize = static_cast<long long>(copy->Size());
      record.sha256 = Sha256Hex(*copy);
      // An empty --format leaves the choice to LoadFile. Any other value must already be a name
      // FormatFromName knows, because the result is dereferenced here.
      const FileFormat asked =
          inv.pages.format.empty() ? FileFormat::Auto : *FormatFromName(inv.pages.format);
      LoadedFile loaded = LoadFile(copy, inv.file, asked, inv.pages.offsetValue);
      // Takes the stop test off again, so later reads of this copy do not throw HexInterrupted
      // outside this try block.
      copy->InterruptReadsWhen({});
      if (loaded.fault) {
        // "line 3: ..." follows the name after a comma; a fault of the whole file ("ends at
        // line 50 ...", "holds no data byte at all") reads as a sentence about it.
        std::string why = loaded.fault->message;
        const bool whole = why.rfind("ends at ", 0) == 0 || why.rfind("holds ", 0) == 0;
        // Tests the fault's own ending, before a format hint is appended, so the closing phrase is
        // not said twice. The phrase has 19 characters, and the size check keeps the subtraction
        // from wrapping on a shorter message.
        const bool said =
            why.size() >= 19 && why.compare(why.size() - 19, 19, "nothing was written") == 0;
        const auto& content = loaded.contentSays;
        if (content)
          why += *content == FileFormat::Elf
                     ? ", or give --format elf (--format bin takes the whole file as bytes)"
                     : ", or give --format " +
                           std::string(*content == FileFormat::Hex ? "hex" : "srec") +
                           " (--format bin takes its text as bytes)";
        return endEarly(shown + (whole ? " " : ", ") + why +
                            (loaded.format == FileFormat::Hex || content
                                 ? ""
                                 : " (read as " + FormatName(loaded.format) + ")") +
                            (said ? "" : "; nothing was written"),
                        exit_code::BadFile);
      }
      // Can only be judged after loading, since with no --format given the format is known only
      // from the result.
      if (!inv.pages.offset.empty() && loaded.format != FileFormat::Bin)
        return endEarly("--offset places a raw binary file, and " + shown + " is read as " +
                            FormatName(loaded.format) +
                            ", which says its own addresses (--format bin reads it as binary)",
                        exit_code::Usage);
      image = loaded.image;
    } catch (const HexInterrupted&) {
      return interrupted();
    } catch (const HexTooLarge& e) {
      return endEarly(shown + " is refused: " + std::string(e.what()) + "; nothing was written",
                      exit_code::BadFile);
    } catch (const HexIoError& e) {
      return endEarly("cannot read '" + inv.file + "': " + e.what(), exit_code::BadFile);
    }
    for (const auto& notice : image->notices) console.Err(shown + ": " + notice);
    RunReport skipped;
    CountSkipped(*image, skipped);
    // Two separate counts: skipped.pastDevice comes from CountSkipped, while the Beyond figures
    // cover bytes past 64 KiB. Either one alone makes the file too big for the device.
    const bool pastDevice = skipped.pastDevice.count > 0 || image->BeyondCount() > 0;
    // A flash that would write nothing of the file must not end in an OK.
    const bool nothing = flash && FilePages(*image, WalkMode::Flash).empty();
    const bool onlyDevice = inv.pages.onlyDevice;
    const char* const leftOut = flash ? " and were not written" : " and were not compared";
    // Without either condition the same bytes are named in the refusal below, so printing them
    // here would report them twice.
    if (image->BeyondCount() > 0 && (nothing || onlyDevice))
      console.Err(std::to_string(image->BeyondCount()) + " bytes at " + Hex4(image->BeyondFirst()) +
                  "–" + Hex4(image->BeyondLast()) + " lie past the device's 8 KiB" + leftOut);
    if (image->RowsOmitted() > 0)
      console.Err(std::to_string(image->RowsOmitted()) +
                  " records past the first million are not shown in the log");
    // Catches a stop that came after the last interruptible read, before the caller goes on to a
    // device.
    if (ProcessStop().Requested()) return interrupted();
    const auto lie = [](const SkippedBytes& b, const std::string& place) {
      return std::to_string(b.count) + (b.count == 1 ? " byte at " : " bytes at ") + Hex4(b.first) +
             (b.count == 1 ? "" : "–" + Hex4(b.last)) + " " + place;
    };
    // Comes before the --only-device refusal: for a flash with nothing to write, advising that
    // option would not help.
    if (nothing) {
      std::vector<std::string> where;
      if (skipped.bootArea.count > 0)
        where.push_back(lie(skipped.bootArea, "in the boot loader's area"));
      if (skipped.pastDevice.count > 0)
        where.push_back(lie(skipped.pastDevice, "past the device's 8 KiB"));
      // Bytes past 64 KiB were counted on their own line above.
      if (where.empty()) where.push_back("every byte lies past the device's 8 KiB");
      std::string text;
      for (const auto& w : where) text += (text.empty() ? "" : "; ") + w;
      return endEarly(shown + " holds no byte the device can take (" + text +
                          "); nothing was written",
                      exit_code::BadFile);
    }
    // Bytes past the device are a file for another part (a bigger one, the EEPROM of an AVR
    // ELF, another machine's program): flashing the rest would end in an OK that no verify of
    // the same file gives. Only the operator can say the rest is what is meant.
    if (pastDevice && !onlyDevice) {
      const auto span = [](std::uint64_t count, std::uint32_t first, std::uint32_t last) {
        return std::to_string(count) + (count == 1 ? " byte at " : " bytes at ") + Hex4(first) +
               (count == 1 ? "" : "–" + Hex4(last));
      };
      std::string where;
      if (skipped.pastDevice.count > 0)
        where = span(skipped.pastDevice.count, skipped.pastDevice.first, skipped.pastDevice.last);
      if (image->BeyondCount() > 0)
        where += (where.empty() ? "" : ", ") +
                 span(image->BeyondCount(), image->BeyondFirst(), image->BeyondLast());
      return endEarly(shown + " holds bytes past the device's 8 KiB (" + where +
                          "): a file for another device? nothing was " +
                          (flash ? "written" : "compared") + "; to " +
                          (flash ? "flash" : "verify") +
                          " only what the device holds (0x0000–0x1FFF), give --only-device",
                      exit_code::BadFile);
    }
    if (pastDevice && !flash) {
      // verify --only-device: compared as a device holds the file, the bytes past it left out.
      if (skipped.pastDevice.count > 0)
        console.Err(lie(skipped.pastDevice, skipped.pastDevice.count == 1 ? "lies" : "lie") +
                    " past the device's 8 KiB" + leftOut);
      // The loaded image is shared as const, so the cut is made on a copy. DropFrom leaves
      // addresses below DeviceFlashSize, and a file lying wholly past it then yields no pages and
      // is refused rather than passing an empty comparison.
      auto kept = std::make_shared<FileImage>(*image);
      kept->DropFrom(DeviceFlashSize);
      if (FilePages(*kept, WalkMode::Verify).empty())
        return endEarly(shown + " holds no byte the device can take; nothing was compared",
                        exit_code::BadFile);
      image = std::move(kept);
    }
  }
  return std::nullopt;
}

}  // namespace plenk::cli
