/*
 * Turns the page-related command-line words into a checked byte span and offset. AddPageOptions
 * binds each word to a field of one PageOptions object, CLI11 fills those fields while parsing,
 * and CheckPageOptions then has to run on the same object, because offsetValue, first and last are
 * set only there. Problems come back as text for the operator, the first one found ending the
 * check. Number reads every address and keeps unclear ones apart from wrong ones, so that
 * AmbiguousText can offer both readings.
 */
#include "cli/PageOptions.h"

#include <CLI/CLI.hpp>
#include <cctype>

#include "image/DeviceImage.h"
#include "cli/PageCommand.h"
#include "image/FileImage.h"

namespace plenk {

namespace {

// 0x1F00 (hexadecimal) or 7936 (decimal), the whole text. A leading zero without the x
// (0100) is neither for sure: C would read it as octal, a person as hexadecimal or decimal.
enum class NumberRead { Ok, Bad, Ambiguous };

// Sets value only when it returns Ok; after Bad or Ambiguous the caller's variable keeps what it
// held.
NumberRead Number(const std::string& text, unsigned long& value) {
  // A bare "0x" is too short to count as hexadecimal, so it falls to the decimal check, where the
  // x makes it Bad.
  const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
  const std::string digits = hex ? text.substr(2) : text;
  if (digits.empty() || digits.size() > (hex ? 8u : 10u)) return NumberRead::Bad;
  // Checked digit by digit because stoul alone would take leading spaces or a sign and stop
  // quietly at the first odd character, reading "12z" as 12.
  for (const char c : digits)
    if (!(hex ? std::isxdigit(static_cast<unsigned char>(c)) : std::isdigit(static_cast<unsigned char>(c))))
      return NumberRead::Bad;
  // A single "0" passes, since it means the same in every base; "00" and "0100" do not.
  if (!hex && digits.size() > 1 && digits[0] == '0') return NumberRead::Ambiguous;
  value = std::stoul(digits, nullptr, hex ? 16 : 10);
  return NumberRead::Ok;
}

// Strips the leading zeros to build both suggestions: "0100" gives 0x100 or 100, and a text of
// zeros only gives 0x0 or 0.
std::string AmbiguousText(const std::string& option, const std::string& text) {
  const auto first = text.find_first_not_of('0');
  const std::string plain = first == std::string::npos ? "0" : text.substr(first);
  return option + " " + text + " is ambiguous (a leading zero without x): write 0x" + plain +
         " for hexadecimal or " + plain + " for decimal";
}

// Takes four hex digits from the top down, so 0x1F00 yields 1, F, 0, 0. Bits above the sixteenth
// are dropped, so callers check the range first.
std::string Hex4(unsigned value) {
  static constexpr char Digits[] = "0123456789ABCDEF";
  std::string text = "0x";
  for (int shift = 12; shift >= 0; shift -= 4) text += Digits[(value >> shift) & 0xF];
  return text;
}

}  // namespace

// CLI11 keeps references to the fields of o and writes them during parsing, so o must outlive the
// parse. A word that is not added for a command leaves its field at the default, which
// CheckPageOptions relies on.
void AddPageOptions(CLI::App& command, PageOptions& o, const std::string& which) {
  const std::string group = "Options";
  if (which == "read") {
    command
        .add_option("OUT", o.out,
                    "the file to write: its format from --format or its ending (.hex, "
                    ".srec/.s19/.mot, .bin); - for standard output; with several ports it "
                    "must hold {port}")
        ->required();
    command.add_flag("--all", o.all, "the whole 8 KiB, the boot loader's area included")
        ->group(group);
    command.add_option("--format", o.format, "OUT's format: hex, srec or bin")
        ->type_name("FORMAT")
        ->group(group);
    // The flag is needed because the default is 16 too: the value alone cannot tell a given 16
    // from none, and the check for raw binary output must know.
    command.add_option("--record-bytes", o.recordBytes, "data bytes a record: 16 or 32")
        ->each([&o](const std::string&) { o.recordBytesGiven = true; })
        ->type_name("N")
        ->group(group);
    command.add_option("--out-dir", o.outDir, "with several ports: one file per port in DIR")
        ->type_name("DIR")
        ->group(group);
  }
  if (which == "read" || which == "erase") {
    command
        .add_option("--range", o.range,
                    "the pages A to B (A a page's first byte, B a page's last, e.g. "
                    "0x0000-0x07FF); default the application area 0x0000-0x1EFF")
        ->type_name("A-B")
        ->group(group);
  }
  if (which == "flash" || which == "verify") {
    // Same name as read's --format but with other help; the two branches exclude each other, so no
    // command gets the option twice.
    command
        .add_option("--format", o.format,
                    std::string("the file's format: hex, srec, bin") +
                        (ElfSupported() ? " or elf" : " (ELF is not available in this build)") +
                        "; default from its content, else its ending (.bin: raw binary)")
        ->type_name("FORMAT")
        ->group(group);
    command
        .add_option("--offset", o.offset, "where a raw binary file's first byte lies (default 0)")
        ->type_name("ADDR")
        ->group(group);
    command
        .add_flag("--only-device", o.onlyDevice,
                  "take only the file's bytes the device holds (below 0x2000) and skip those "
                  "past its 8 KiB; without it such a file is refused")
        ->group(group);
  }
  if (which == "flash") {
    command
        .add_flag("-n,--dry-run", o.dryRun,
                  "read the pages the file reaches and say which would change; write nothing")
        ->group(group);
    command
        .add_flag("-e,--erase", o.erase,
                  "set the application area the file does not reach to 0xFF in the same run, "
                  "so the device holds exactly the file (each page is still written once)")
        ->group(group);
    command
        .add_flag("--exit-code", o.exitCode, "with --dry-run: exit 1 when something would change")
        ->group(group);
    command
        .add_option("--backup", o.backup,
                    "before writing, read the pages the flash will write into FILE (as read "
                    "does); nothing is written when that fails")
        ->type_name("FILE")
        ->group(group);
    command.add_flag("--backup-all", o.backupAll, "with --backup: the whole application area")
        ->group(group);
  }
  if (which == "flash" || which == "erase")
    command
        .add_flag("--wipe-units", o.wipeUnits,
                  (which == "flash" ? std::string("with --erase: ") : std::string()) +
                      "wipe a unit's number too; without it a device that holds the number a "
                      "pool gave to a unit is refused before anything is written")
        ->group(group);
}

std::string CheckPageOptions(PageOptions& o, const std::string& which, bool several) {
  // Must come before the other format checks: --offset below dereferences FormatFromName's result
  // without testing it again.
  if (!o.format.empty()) {
    const auto format = FormatFromName(o.format);
    if (!format) return "--format takes hex, srec, bin or elf, not '" + o.format + "'";
    if (which == "read" && *format == FileFormat::Elf) return "read writes hex, srec or bin";
    if (*format == FileFormat::Elf && !ElfSupported())
      return "this build cannot read ELF files (it was built without libelf)";
  }
  if (!o.offset.empty()) {
    unsigned long value = 0;
    const NumberRead read = Number(o.offset, value);
    if (read == NumberRead::Ambiguous) return AmbiguousText("--offset", o.offset);
    if (read != NumberRead::Ok || value > 0xFFFFFFFFul)
      return "--offset takes an address such as 0x100 or 256, not '" + o.offset + "'";
    o.offsetValue = static_cast<std::uint32_t>(value);
    // Only a named format can be contradicted here; without --format the file's content is not
    // known yet, so the offset passes.
    if (!o.format.empty() && *FormatFromName(o.format) != FileFormat::Bin)
      return "--offset places a raw binary file; a " + o.format + " file says its own addresses";
  }
  if (o.exitCode && !o.dryRun) return "--exit-code belongs to --dry-run";
  if (o.backupAll && o.backup.empty()) return "--backup-all needs --backup FILE";
  if (o.dryRun && !o.backup.empty()) return "--dry-run writes nothing, so it needs no --backup";
  if (!o.backup.empty()) {
    // The backup is flashed back later: it must be a file that flash reads as what it is.
    const auto dot = o.backup.rfind('.');
    // A dot before the last slash belongs to a folder: "runs.d/backup" has its dot at 6 and its
    // slash at 7, so it has no ending.
    const auto slash = o.backup.find_last_of("/\\");
    std::string ending = dot == std::string::npos || (slash != std::string::npos && dot < slash)
                             ? std::string()
                             : o.backup.substr(dot + 1);
    for (auto& ch : ending) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    const auto format = FormatFromName(ending);
    if (!format || *format == FileFormat::Elf)
      return "--backup writes Intel HEX, S-records or raw binary: its name ends in .hex, .srec, "
             ".s19, .mot or .bin, not '" +
             o.backup + "'";
  }
  // Without {port} every port would write its backup to the same name.
  if (!o.backup.empty() && several && o.backup.find("{port}") == std::string::npos)
    return "with several ports the backup file's name must hold {port}";
  if (which == "read") {
    if (o.recordBytes != 16 && o.recordBytes != 32) return "--record-bytes takes 16 or 32";
    // Asks OutputFormat, so OUT's ending counts as well as --format: "unit.bin" alone is enough to
    // refuse --record-bytes.
    if (o.recordBytesGiven && OutputFormat(o.out, o.format) == FileFormat::Bin)
      return "--record-bytes belongs to HEX and S-record output; raw binary has no records";
    if (o.out.empty()) return "OUT is empty";
    if (several && o.outDir.empty() && o.out.find("{port}") == std::string::npos)
      return "with several ports OUT must hold {port}, or give --out-dir DIR";
    // Reached with "-" only when --out-dir is given; without it, the missing {port} has already
    // been refused.
    if (several && o.out == "-") return "with several ports OUT cannot be standard output";
#ifdef _WIN32
    // Standard output is a text stream here: it would change the bytes.
    if (o.out == "-" && o.format == "bin") return "raw binary goes to a file, not standard output";
#endif
  }
  if (which == "read" || which == "erase") {
    o.first = 0;
    // The default span stops one byte short of the boot loader's area, and --all or --range
    // replaces it below.
    o.last = BootAreaStart - 1;
    if (o.all) o.last = 8191;
    if (!o.range.empty()) {
      if (o.all) return "--all and --range contradict each other";
      // Splits at the first dash; a second one stays in the B part and fails there as no digit.
      const auto dash = o.range.find('-');
      unsigned long a = 0, b = 0;
      const std::string from = dash == std::string::npos ? o.range : o.range.substr(0, dash);
      const std::string to = dash == std::string::npos ? std::string() : o.range.substr(dash + 1);
      // Looked for before the general refusal, so "0100-0x01FF" gets the advice about its leading
      // zero rather than the plain usage text.
      for (const auto* part : {&from, &to})
        if (unsigned long ignored = 0; Number(*part, ignored) == NumberRead::Ambiguous)
          return AmbiguousText("--range", *part);
      if (dash == std::string::npos || Number(from, a) != NumberRead::Ok ||
          Number(to, b) != NumberRead::Ok)
        return "--range takes A-B, e.g. 0x0000-0x07FF, not '" + o.range + "'";
      // erase's span ends below the boot loader's area: no advice here names an end it refuses.
      if (which == "erase" && (a > b || b >= BootAreaStart))
        return "erase never touches the boot loader's area from 0x1F00: --range runs upwards "
               "within 0x0000-0x1EFF";
      if (a > b || b > 8191) return "--range must run upwards within the device's 0x0000-0x1FFF";
      // For 0x0010-0x0050, A is rounded down to 0x0000 and B up to 0x007F, the smallest span of
      // whole pages around what was asked. The bound of 8191 checked just before keeps b + 1 from
      // overflowing and both values within Hex4's four digits.
      if (a % PageSize != 0 || (b + 1) % PageSize != 0)
        return "--range must cover whole pages of 64 bytes: A a page's first byte (" +
               Hex4(static_cast<unsigned>(a - a % PageSize)) + "), B a page's last (" +
               Hex4(static_cast<unsigned>(b | (PageSize - 1))) + ")";
      o.first = static_cast<unsigned>(a);
      o.last = static_cast<unsigned>(b);
    }
    if (which == "erase" && o.last >= BootAreaStart)
      return "erase never touches the boot loader's area from 0x1F00";
  }
  return {};
}

}  // namespace plenk
