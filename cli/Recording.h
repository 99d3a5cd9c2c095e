#pragma once
// What the command line needs of the run records and the log files: where records go, the
// port's identity, the times, and keeping a record without ever holding up a run.

#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "cli/Arguments.h"
#include "record/RunRecord.h"

namespace plenk {

struct RecordPlan {
  std::string target;     // empty: no records
  bool required = false;  // --record-required
  // Why the store is not asked: this command already found it not answering (or was stopped
  // while it waited for it). The records go straight to the spool.
  std::string unanswered;
};

// From --no-record, --record, PLENK_RECORD and the default place. A target that carries a
// password is refused (problem says why; the caller ends with a usage error).
RecordPlan PlanRecord(const Invocation& inv, std::string* problem);

// history and serials: the store they name. given: --record was given (store holds it);
// else PLENK_RECORD or the default place. False, with problem, when there is none or it is
// refused (the target itself is never repeated: it may hold a password).
bool StoreToRead(bool given, std::string& store, std::string* problem);

struct KeptRecord {
  std::string id;       // empty: none kept
  std::string whyNot;   // then why; empty too when records are off
  std::string spooled;  // the spool file it then waits in, or empty
  bool stopped = false;  // a stop came before it was kept, and it says so (MarkStopped)
  unsigned setAside = 0;  // the first's: spool entries the command found to be no record
};

// A stop asked for before a run's record is kept ends that run as a stop: the record's exit
// status becomes 128 + the signal (unless it is one already), its signal the stop's, and a run
// with no problem of its own says that it was interrupted while its record was kept. False
// when no stop was asked for, or the record says one already.
bool MarkStopped(RunRecord& record);

// Keeps the command's records (one per port) together, waiting for the store at most about
// 3 s in all; never throws. A store that does not answer in time is left to itself; a record
// it did not take is spooled for the next command or history that reaches it. Each record is
// left as it was kept or spooled: MarkStopped's doing shows in it, and so does, with
// --record-required, the status an OK run whose record was not kept ends with.
std::vector<KeptRecord> KeepRecords(const RecordPlan& plan, std::vector<RunRecord>& records);

// The line on standard error when a record was not kept; empty when it was, or records are off.
std::string NotKeptLine(const RecordPlan& plan, const KeptRecord& kept);

// The line on standard error when the command set spool entries aside (they are no record);
// empty when it set none aside.
std::string SetAsideNote(const RecordPlan& plan, const std::vector<KeptRecord>& kept);

// The USB id, serial number and stable name of a device, as far as the system knows them; a
// network port is its URL, a simulated device says so.
struct PortIdentity {
  std::string usbId, serial, byId;
  std::string Text() const;  // "USB 0403:6001, serial A50285BI, /dev/serial/by-id/..."
};
PortIdentity IdentifyPort(const std::string& device);

// "2026-12-16T12:13:46.123Z"
std::string UtcIso(std::chrono::system_clock::time_point t);

// The words of the command line as given, joined; a word with blanks or quotes in quotes.
std::string CommandText(const std::vector<std::string>& words);

// Header lines of a port's log file, each starting with "# ".
struct LogHeader {
  std::string started, command, port, device, identity, file, sha256;
  long long fileSize = -1;
};

// A new log file in dir for the port: its name holds the time and the port, and never is a
// name a file already has, or one given before in this command (taken). Null when it cannot be
// made (problem says why). The header is written at once.
std::unique_ptr<std::ofstream> OpenPortLogFile(const std::string& dir, const std::string& port,
                                               const LogHeader& header,
                                               std::set<std::string>& taken, std::string* path,
                                               std::string* problem);

}  // namespace plenk
