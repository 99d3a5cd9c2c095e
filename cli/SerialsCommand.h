#pragma once
// Unit numbers on the command line: the serials command (a pool made and shown), and what
// flash and verify do with --serial POOL@ADDRESS:FORMAT.

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "image/FileImage.h"
#include "image/UnitSerial.h"
#include "procedures/PageWalk.h"
#include "record/Serials.h"

namespace CLI {
class App;
class Option;
}  // namespace CLI

namespace plenk {

struct SerialsQuery {
  std::string action;  // "create", "show" or "units"
  std::string name;
  std::string from, to;  // create: as given
  std::string at;        // create: ADDRESS:FORMAT, the pool's place (empty: its first take's)
  std::string store;     // as --record takes it
  bool json = false, csv = false;
};

struct SerialsWords {
  SerialsQuery query;
  CLI::Option* recordOption = nullptr;
  CLI::App* create = nullptr;
  CLI::App* show = nullptr;
  CLI::App* units = nullptr;
};

CLI::App* AddSerialsCommand(CLI::App& app, SerialsWords& words);
// After parsing: the query, or why the words make none.
bool FinishSerials(SerialsWords& words, std::string* problem);
// Gives the exit status.
int RunSerials(const SerialsQuery& query, std::ostream& out, std::ostream& err);

// One unit number as every output shows it.
struct UnitShown {
  std::string pool;
  std::uint64_t value = 0;
  bool mac = false;
  std::string Text() const;  // "100041", "70:B3:D5:00:10:2A"
};

// A command's use of a pool: checked before any device is touched, a number taken for each
// port just before its device is first written, what became of it settled once the run's
// record is kept; a verify reads the number back and looks it up.
class UnitNumbers {
 public:
  // Why the command cannot go on, with its exit status (3: the pool, 4: its store, 64: the
  // number's bytes overlap the file's).
  struct Refusal {
    std::string problem;
    int status;
    // Set when the store could not be reached (a stop may have ended the wait for it): the
    // command's records need not wait for it a second time.
    std::string unanswered = {};
  };
  // target: the record store (the pool lives there). Checks that the store answers, the pool
  // exists and its values fit the format, and that the bytes lie clear of the file's. take:
  // flash, which takes numbers; next: flash and its dry run, which need a number left.
  static std::unique_ptr<UnitNumbers> Prepare(const UnitSerialPlace& place, const std::string& target,
                                              const FileImage& file, bool take, bool next,
                                              Refusal* refusal);

  const UnitSerialPlace& Place() const { return place_; }
  PoolPlace Placed() const { return {place_.address, place_.format.name}; }
  // The number the next unit would get, as the pool said it when checked.
  UnitShown Next() const { return {place_.pool, next_, mac_}; }
  // The file with the next number laid over: its page counts among the pages written.
  std::shared_ptr<FileImage> WithNumber(const FileImage& file) const;

  // A flash whose record was neither kept nor spooled (either settles the number as it is
  // added): the number's result. Empty, or why the number stays on record as it was. The
  // ports' numbers are settled on one connection, one after the other; after the store failed
  // once, the rest are not tried (each would wait its time-out again).
  std::string Settle(std::uint64_t value, const std::string& result) const;

  // flash and verify: the pages to read for the number, and what the device's bytes say of
  // the unit.
  std::vector<unsigned> Pages() const;
  // flash: those, and the pages of every other pool's place (a unit of any pool keeps its
  // number).
  std::vector<unsigned> AllPages() const;
  struct Read {
    bool ok = false;
    bool unread = false;                 // the number's place did not read whole
    bool unasked = false;                // the pool could not be asked about the number
    std::optional<std::uint64_t> value;  // the number the device holds, when it holds one
    std::string text;                    // "unit 100041 (given 2026-12-16T... to /dev/ttyUSB0, OK)"
    std::string result;                  // the pool's word on its flash (unit_result), when ok
    // The port and machine text names, each with its kind: a trace keeps them out.
    std::vector<std::pair<std::string, std::string>> named;
  };
  // store: asked on that connection; else on a read-only one of its own.
  Read Look(const DeviceBytes& device, SerialStore* store = nullptr) const;

  // flash: whether a device holding what was read may be given a number: empty when it may,
  // else why not, with the exit status. Its notes say what became of a number it held.
  struct Check {
    std::optional<Refusal> refusal;
    std::string note;
    std::vector<std::pair<std::string, std::string>> named;  // of the text held, in either
  };
  Check BeforeTake(const Read& held) const;
  // BeforeTake of what the device holds at this pool's place, then at every other pool's: a
  // number another pool gave to a unit flashed OK (or not settled) is that unit. store: asked
  // on that connection; else on a read-only one of its own.
  Check Judge(const DeviceBytes& device, SerialStore* store = nullptr) const;

  // Takes a number for a port on a connection of its own. On failure: why, and the status.
  // device, when given: what the device holds is looked up first, on the same connection (in
  // one process, a read-only connection to an SQLite store beside another port's writing one
  // would make that one's writes fail), and a device BeforeTake refuses gets none.
  struct Taken {
    std::optional<std::uint64_t> value;
    std::string problem;
    int status = 0;
    std::string note;  // what became of the number the device held
    std::vector<std::pair<std::string, std::string>> named;  // in problem or note, as Read's
    // Set when the store could not be reached (a stop may have ended the wait for it): the
    // command's records go straight to the spool.
    std::string unanswered;
  };
  Taken Take(const UnitTaker& by, const std::string& when, const DeviceBytes* device = nullptr) const;

 private:
  // The connection the results are settled on, made at the first; or why there is none.
  SerialStore* SettleStore(std::string* why) const;

  // named, when given, gets the port and machine names the refusal holds.
  std::optional<Refusal> OtherUnit(
      const DeviceBytes& device, SerialStore& store,
      std::vector<std::pair<std::string, std::string>>* named = nullptr) const;
  friend class UnitGuard;

  UnitSerialPlace place_;
  std::vector<UnitPool> others_;  // flash: the store's other pools that keep a place
  std::string target_;
  mutable std::unique_ptr<SerialStore> settleStore_;
  mutable std::string settleProblem_;
  std::uint64_t next_ = 0;
  bool mac_ = false;
};

// erase and flash --erase: the pools whose numbers the 0xFF would wipe. A device that holds,
// at such a pool's place, the number it gave to a unit flashed OK (or never settled) is
// refused before anything is written, unless --wipe-units says to wipe it.
class UnitGuard {
 public:
  // What a command writes at an address, or nothing. erase, flash --erase and a flash without
  // --serial whose bytes reach a pool's place keep a unit's number there.
  using Writes = std::function<std::optional<std::uint8_t>(std::uint32_t)>;
  // Null, with problem empty, when no pool's place lies where the command writes; null with
  // problem (exit status 4) when the store cannot be asked; unanswered set as Prepare's.
  // erasing: the words say an erase wipes the number, else that a flash writes over it.
  static std::unique_ptr<UnitGuard> Prepare(const std::string& target, Writes writes,
                                            bool erasing, UnitNumbers::Refusal* refusal);
  std::vector<unsigned> Pages() const;
  // Empty when the device may be written; else why not, with the exit status in *status. A
  // place whose bytes the command would leave as they are (the same bytes written again) is
  // no unit lost.
  std::string Check(const DeviceBytes& device, int* status) const;

 private:
  std::string target_;
  std::vector<UnitPool> pools_;
  Writes writes_;
  bool erasing_ = true;
};

// history --unit: the number as given (decimal, 0x..., a MAC address), in decimal; empty when
// it is none.
std::string UnitFilterValue(const std::string& text);

}  // namespace plenk
