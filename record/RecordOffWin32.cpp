// This build keeps no records: the SQLite and PostgreSQL client libraries are not at hand for
// it. Asking for records says so; by default nothing is asked.

#include <cstdlib>
#include <string>

#include "record/History.h"
#include "record/RunRecord.h"
#include "record/Spool.h"

namespace plenk {

namespace {
// Shared by the calls that throw RecordError and by ShowHistory, so the refusal reads the same
// everywhere.
const char* const NoRecords = "this build keeps no records";
}

std::string DefaultRecordPlace() { return {}; }

std::string ThisHost() {
  const char* v = std::getenv("COMPUTERNAME");
  // An unset variable gives null, which std::string must not be built from, so it becomes empty
  // text.
  return v != nullptr ? v : "";
}

std::string ThisUser() {
  const char* v = std::getenv("USERNAME");
  return v != nullptr ? v : "";
}

// A target with "://" or "=" may be connection text carrying a password, so it is masked whole;
// "runs.sqlite" comes back unchanged.
std::string ShownRecordTarget(const std::string& target) {
  return target.find("://") == std::string::npos && target.find('=') == std::string::npos
             ? target
             : "the database";
}

bool IsDatabaseTarget(const std::string&) { return false; }

std::string SpoolFolder() { return {}; }
std::string SpoolRecord(const std::string&, const RunRecord&) { throw RecordError(NoRecords); }
std::vector<std::string> SpooledFor(const std::string&) { return {}; }
// The last argument is left unwritten, so a caller must set its count beforehand.
unsigned DrainSpool(const std::string&, RecordStore&, std::chrono::steady_clock::time_point,
                    unsigned*) {
  return 0;
}
std::vector<std::string> SetAsideFor(const std::string&) { return {}; }
std::string SetAsideLine(const std::string&, std::size_t) { return {}; }

// Any other target passes here and fails only when a store is opened.
std::string RefusedRecordTarget(const std::string& target) {
  if (target.empty()) return "the place for records is empty";
  if (target == "-") return "records go into a file or a database, not to standard output";
  return {};
}

std::unique_ptr<RecordStore> OpenRecordStore(const std::string&, const StopTest&) {
  throw RecordError(NoRecords);
}
std::unique_ptr<RecordStore> OpenRecordStoreToRead(const std::string&, const StopTest&) {
  throw RecordError(NoRecords);
}

int ShowHistory(const HistoryQuery&, std::ostream&, std::ostream& err) {
  err << "plenk-update: " << NoRecords << '\n';
  return 4;
}

// An id wins over whyNot; with both empty the result is {"id":null,"not_kept":"records are off"}.
std::string RecordJsonValue(const std::string& id, const std::string& whyNot, const std::string&) {
  std::string o = id.empty() ? "{\"id\":null,\"not_kept\":\"" : "{\"id\":\"";
  for (const char c : !id.empty() ? id : whyNot.empty() ? std::string("records are off") : whyNot) {
    if (c == '"' || c == '\\') o += '\\';
    // JSON strings allow no raw control characters, so these are dropped. Without the cast, UTF-8
    // bytes from 0x80 up would be negative where char is signed, and be lost too.
    if (static_cast<unsigned char>(c) >= 0x20) o += c;
  }
  return o + "\"}";
}

}  // namespace plenk
