#pragma once
// What one run on one port leaves behind for the line's history, and the store it goes into.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "procedures/PageRow.h"

namespace plenk {

struct RunRecord {
  std::string id;       // given by the store when kept
  std::string started;  // UTC, ISO 8601 with milliseconds: 2026-12-16T12:13:46.123Z
  std::string ended;
  std::string host, user, version;
  std::string command;  // "flash", "verify"
  std::string options;  // the command line as given, one word after the other
  std::string port;     // as given: "COM1", "/dev/ttyUSB0", "sim:a.bin"
  std::string portResolved;  // the device it stood for
  std::string usbId;         // "0403:6001", or empty
  std::string serial;        // the adapter's serial number, or empty
  std::string byId;          // its /dev/serial/by-id name, or a network port's URL
  std::string file;          // as given; "-" for standard input
  std::int64_t fileSize = -1;  // of the private copy; -1: no copy was taken
  std::string sha256;          // of the private copy, lower-case hexadecimal
  unsigned pagesTotal = 0, pagesWritten = 0, pagesUnchanged = 0, pagesFailed = 0;
  unsigned retries = 0;
  unsigned bytesSkipped = 0;
  std::string skippedWhy;  // "24 at 0x1F00–0x1F17 in the boot loader's area; ..."
  unsigned bytesDiffering = 0;
  std::string result;  // "Flash Write OK  ", "Verify Error", "Boot Error", "port did not open", ...
  int exitStatus = 0;
  int signal = 0;
  std::string problem;
  double seconds = 0;
  std::vector<PageRow> pages;
  // The unit the run concerns (flash or verify --serial), kept with the run so that a record
  // added from the spool later is still the unit's; took: the run took the number.
  std::string unitPool;
  std::uint64_t unitValue = 0;
  bool unitTook = false;

  bool Ok() const { return exitStatus == 0; }
};

// Why a record could not be kept, in words for the operator ("database is locked").
class RecordError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The store could not be reached at all (a server that does not answer): asking it again at
// once would only cost the same wait again.
class StoreUnreachable : public RecordError {
 public:
  using RecordError::RecordError;
};

// Asked while a store is waited for: true when a stop was asked for, and the wait (a lock, a
// connection, a statement) then ends at once.
using StopTest = std::function<bool()>;

struct HistoryFilter {
  std::string id;                          // empty: any
  std::string port, serial, file, sha256;  // empty: any; sha256 may be a prefix
  std::optional<bool> ok;                  // --result ok|error
  std::string since;                       // ISO 8601: started at or after
  std::string unit;                        // a unit's number, in decimal: its runs
  unsigned limit = 20;                     // 0: all
};

// A place records are kept: an SQLite file or a PostgreSQL database. Every call may throw
// RecordError; none waits longer than the store's time-out (about 2 s).
class RecordStore {
 public:
  virtual ~RecordStore() = default;
  // Keeps the record with its pages in one transaction; gives the record's id.
  virtual std::string Keep(const RunRecord& record) = 0;
  // The newest first, without their pages.
  virtual std::vector<RunRecord> Find(const HistoryFilter& filter) = 0;
  // The same, handed to visit one by one as the store gives them in batches, so that memory
  // stays bounded whatever the number of runs; visit gives false to stop.
  virtual void Each(const HistoryFilter& filter,
                    const std::function<bool(const RunRecord&)>& visit) = 0;
  // The pages of one record, in the order the run met them.
  virtual std::vector<PageRow> Pages(const std::string& id) = 0;
  // Whether a record of the same run (start, end, host, port, command line) is kept already.
  virtual bool Holds(const RunRecord& record) = 0;
  // The schema version the store holds.
  virtual int SchemaVersion() = 0;
  // What to show of the store: a file name, or a URL without its password.
  virtual std::string Name() const = 0;
};

// The schema this program writes. Version 1 had the port's identity as one text; version 2
// keeps the USB id, serial number and stable name apart, so that a unit can be found by them;
// version 3 keeps each pool's place and format (a program of version 2 would read another
// place's bytes as no unit, and give a second number).
constexpr int RecordSchemaVersion = 3;

// Who and where a run was, as the system says it.
std::string ThisHost();
std::string ThisUser();

// Where records go by default: $XDG_STATE_HOME/plenk-update/runs.sqlite, or
// ~/.local/state/plenk-update/runs.sqlite; empty when neither can be found.
std::string DefaultRecordPlace();

// Opens (and creates or migrates) the store a --record target names: "postgresql://..." or
// "postgres://..." (also a libpq "key=value" text: a word, then "="), or a file. Throws
// RecordError, also for a target RefusedRecordTarget refuses.
std::unique_ptr<RecordStore> OpenRecordStore(const std::string& target, const StopTest& stopped = {});

// The same for reading only: nothing is made or changed, read access is enough, a store that
// is not there is said as such. A store whose runs and pages are not this program's tables
// (another program's file, a view put in their place) is refused.
std::unique_ptr<RecordStore> OpenRecordStoreToRead(const std::string& target,
                                                   const StopTest& stopped = {});

// Why a --record target (or PLENK_RECORD) is refused before anything runs: empty or "-", a
// URL that is no PostgreSQL one, a connection text libpq cannot read, or one that carries a
// password in any form libpq takes. Never repeats the target. Empty when it may be used.
std::string RefusedRecordTarget(const std::string& target);

// A message as one line that cannot steer the terminal: what in it (from a file, port or
// store name) could move the cursor, colour the terminal, turn or fake a line shown escaped:
// control characters and bytes that are no UTF-8 (\n, \t, \x1b, \xff), C1 controls, line
// separators and direction marks (\u202e). backslashes: a \ shown as \\ too, so that an
// escape in the text cannot pass for one of ours.
std::string OneLine(const std::string& text, bool backslashes = false);
// A CSV cell. One that a spreadsheet would take for a formula (= + @, a tab or a carriage
// return first, or - before more) gets a ' first, as spreadsheets expect of text.
std::string CsvCell(const std::string& s);

// How many places a OneLine text takes on the terminal: one a character, not one a byte.
std::size_t Places(const std::string& shown);

// Whether target names a database server rather than a file.
bool IsDatabaseTarget(const std::string& target);

// The target as it may be shown: a connection text that carries a password, or that libpq
// cannot read, is rebuilt without it or not shown at all.
std::string ShownRecordTarget(const std::string& target);

}  // namespace plenk
