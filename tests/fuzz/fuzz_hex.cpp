// The fuzzed bytes as a HEX file: the file check, the line reader and the field functions,
// read the way the flash and verify runs read them, judged against HexModel.h. An input that
// starts with '!' is the rest with its records' counts and checksums repaired.

#include <cctype>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "image/HexFile.h"
#include "tests/fuzz/FuzzCheck.h"
#include "tests/fuzz/HexModel.h"
#include "tests/fuzz/MemFile.h"
#include "tests/fuzz/RepairRecords.h"

namespace plenk::fuzz {
namespace {

std::string Upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// The fields of one line, taken with the functions the procedures use.
void CheckFields(const std::string& record) {
  for (std::size_t column = 0; column <= record.size() + 2; ++column) {
    const std::string field = RecordField(record, column);
    const std::string expected =
        column == 0 || column > record.size() ? std::string() : record.substr(column - 1, 2);
    FUZZ_CHECK(field == expected);
    const std::uint8_t value = HexToByte(field);  // any character: no undefined behaviour
    if (field.size() == 2 && DigitOf(field[0]) >= 0 && DigitOf(field[1]) >= 0) {
      FUZZ_CHECK(value == DigitOf(field[0]) * 16 + DigitOf(field[1]));
      FUZZ_CHECK(ByteToHex(value) == Upper(field));
    }
  }
}

// A record both sides accept, read field by field as the runs read it.
void CheckRecordAsRead(const std::string& record, const ModelRecord& model) {
  if (model.blank) return;
  const unsigned count = HexToByte(RecordField(record, 2));
  FUZZ_CHECK(count == model.data.size());
  const unsigned address =
      256u * HexToByte(RecordField(record, 4)) + HexToByte(RecordField(record, 6));
  FUZZ_CHECK(address == model.address);
  FUZZ_CHECK(HexToByte(RecordField(record, 8)) == model.type);
  FUZZ_CHECK((RecordField(record, 8) == "00") == (model.type == 0));
  FUZZ_CHECK((RecordField(record, 8) == "01") == (model.type == 1));
  for (unsigned j = 1; j <= count; ++j)
    FUZZ_CHECK(HexToByte(RecordField(record, 2 * j + 8)) == model.data[j - 1]);
}

void CheckOnce() {
  for (unsigned v = 0; v < 256; ++v) {
    const auto b = static_cast<std::uint8_t>(v);
    FUZZ_CHECK(HexToByte(ByteToHex(b)) == b);
  }
}

}  // namespace
}  // namespace plenk::fuzz

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace plenk;
  using namespace plenk::fuzz;
  static MemFile memFile;
  static const bool once = (CheckOnce(), true);
  (void)once;
  std::string text(reinterpret_cast<const char*>(data), size);
  if (!text.empty() && text[0] == '!') {
    text.erase(0, 1);
    RepairRecords(text);
  }
  memFile.WriteOrDie(text.data(), text.size());
  const auto lines = SplitLines(text);
  const ModelFile model = ModelHex(text);

  HexFile file;
  FUZZ_CHECK(file.OpenHexFile(memFile.Name()));
  const auto fault = CheckHexFile(file);
  FUZZ_CHECK(fault.has_value() == (model.refusal != Refusal::None));
  if (fault) {
    FUZZ_CHECK(fault->line == model.line);
    switch (model.refusal) {
      case Refusal::CutShort:
        FUZZ_CHECK(fault->message == "ends at line " + std::to_string(model.line) +
                                         " without its end-of-file record: cut short? nothing "
                                         "was written");
        break;
      case Refusal::NoData:
        FUZZ_CHECK(fault->message == "holds no data byte at all");
        break;
      default:
        FUZZ_CHECK(fault->message.rfind("line " + std::to_string(fault->line) + ": ", 0) == 0);
        break;
    }
  }
  // The check reads on past a bad record's line only when that line is no refusal of its own.
  const bool stopsAtLine = model.refusal == Refusal::Record || model.refusal == Refusal::Conflict;

  // The runs' loop: a record, then the end test; the check has rewound the file.
  bool endRecordSeen = false;
  std::size_t index = 0;
  do {
    const std::string record = file.ReadHexRecord();
    // Every record read consumes a character, so the reading ends.
    FUZZ_CHECK(index < lines.size());
    FUZZ_CHECK(record.size() <= MaxRecordChars + 1);
    FUZZ_CHECK(record == lines[index].substr(0, MaxRecordChars + 1));
    FUZZ_CHECK(file.LineNumber() == index + 1);
    CheckFields(record);

    const auto recordFault = CheckHexRecord(record, file.LineNumber());
    const auto parsed = ParseLine(lines[index]);
    FUZZ_CHECK(recordFault.has_value() == !parsed.has_value());
    if (parsed) CheckRecordAsRead(record, *parsed);
    // A file the check accepts holds only good records up to its end record, and the check
    // names the first bad one, or the first that contradicts an earlier one.
    if (!endRecordSeen) {
      const std::size_t n = index + 1;
      if (!stopsAtLine || n < model.line || (n == model.line && model.refusal != Refusal::Record))
        FUZZ_CHECK(!recordFault);
      if (model.refusal == Refusal::Record && n == model.line)
        FUZZ_CHECK(recordFault && recordFault->message == fault->message);
    }
    if (parsed && !parsed->blank && parsed->type == 1) endRecordSeen = true;
    ++index;
    const bool atEnd = file.HexFileAtEnd();
    FUZZ_CHECK(atEnd == file.HexFileAtEnd());  // the end test consumes nothing
  } while (!file.HexFileAtEnd());
  FUZZ_CHECK(index == lines.size());
  FUZZ_CHECK(file.ReadHexRecord().empty());
  FUZZ_CHECK(file.HexFileAtEnd());
  file.CloseHexFile();
  FUZZ_CHECK(!file.IsOpen());

  // The check by name opens its own file and must agree.
  const auto byName = CheckHexFile(memFile.Name());
  FUZZ_CHECK(byName.has_value() == fault.has_value());
  if (byName) FUZZ_CHECK(byName->message == fault->message);
  return 0;
}
