#pragma once
// Pools of unit numbers, kept in the record store beside the runs: a pool hands out each of
// its numbers once, to one unit, whatever the number of commands, ports and benches taking
// from it at the same time, and keeps what became of every number it gave.

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "record/RunRecord.h"

namespace plenk {

// Why a pool could not serve: the pool's own fault (unknown, exhausted, a name taken), or the
// store's (not reached, no answer in its time, refused).
class SerialError : public RecordError {
 public:
  // Place: the pool keeps its numbers at another place or in another format.
  enum class Kind { Pool, Store, Place };
  SerialError(Kind kind, const std::string& what, bool unreached = false)
      : RecordError(what), kind_(kind), unreached_(unreached) {}
  Kind kind() const { return kind_; }
  // The store could not be reached at all (StoreUnreachable): asking it again at once would
  // only cost the same wait again.
  bool unreached() const { return unreached_; }

 private:
  Kind kind_;
  bool unreached_ = false;
};

// Where a pool's numbers lie in a unit's flash, and how they are written ("u32le", "dec:8"):
// one place and format for all its units, so that any device can be read for them. An empty
// format: not set yet (a pool of an earlier build, or one made without --at).
struct PoolPlace {
  std::uint32_t address = 0;
  std::string format;
  bool Set() const { return !format.empty(); }
  bool operator==(const PoolPlace&) const = default;
};

struct UnitPool {
  std::string name;
  std::uint64_t first = 0, last = 0;
  std::uint64_t next = 0;  // the number the next unit gets (past last: none left)
  bool mac = false;        // given as MAC addresses, and shown so
  std::string created;
  // What became of the numbers given: a number whose run never said how it ended (the store
  // was gone by then) counts as neither OK nor failed but as unsettled.
  std::uint64_t given = 0, ok = 0, failed = 0, interrupted = 0, unsettled = 0;
  std::uint64_t highest = 0;  // the highest number given (given > 0)
  PoolPlace place;

  // Why the pool cannot give a number as it stands (its next value edited by hand, out of its
  // range or back among the numbers given); empty when it can.
  std::string Damage() const;

  std::uint64_t Left() const { return next > last ? 0 : last - next + 1; }
};

// The results a number's record says.
namespace unit_result {
inline const std::string Taken = "taken";  // its run has not said how it ended
inline const std::string Ok = "OK";
inline const std::string Failed = "failed";
inline const std::string Interrupted = "interrupted";
}  // namespace unit_result

// Who took a number: the bench, the port and the device there, the firmware, the run.
struct UnitTaker {
  std::string host, user, port, portResolved, usbId, adapterSerial, byId, sha256, runStarted;
};

struct UnitEntry {
  std::string pool;
  std::uint64_t value = 0;
  std::string taken;  // UTC, ISO 8601
  UnitTaker by;
  std::string result;
  std::string runId;  // the run's record, once kept
};

// "0x1EF0 (u32le)"
std::string PlaceText(const PoolPlace& place);
// Why a take with place asked is refused for a pool that keeps place kept.
std::string PlaceClash(const std::string& pool, const PoolPlace& kept, const PoolPlace& asked);

class SerialStore {
 public:
  // The store a --record target names. toWrite: the pools' tables are made when missing (any
  // number of first commands at once make them once); otherwise nothing is changed and read
  // access is enough. Throws SerialError.
  enum class Wait {
    Take,     // a line's benches at once: up to 10 s, a full server asked again
    Reached,  // as Take, and a server that answered this command is asked again when away
    Beside,   // a second connection beside the command's own: a record's bounds, asked once
  };
  static std::unique_ptr<SerialStore> Open(const std::string& target, bool toWrite,
                                           Wait wait = Wait::Take);
  virtual ~SerialStore() = default;

  // A new pool of first..last. Throws SerialError (Pool: the name is taken).
  virtual void CreatePool(const std::string& name, std::uint64_t first, std::uint64_t last,
                          bool mac, const std::string& created, const PoolPlace& place = {}) = 0;
  // Throws SerialError (Pool: no such pool).
  virtual UnitPool Pool(const std::string& name) = 0;
  // Every pool of the store whose place is set, with its range and place (not its counts).
  virtual std::vector<UnitPool> PlacedPools() = 0;
  // The next number, taken for good in one transaction with its record; place (when set) is
  // the pool's from then on, and a pool that keeps another is refused. Throws SerialError
  // (Pool: unknown, exhausted, another place; Store: a pool edited by hand).
  virtual std::uint64_t Take(const std::string& pool, const UnitTaker& by, const std::string& when,
                             const PoolPlace& place = {}) = 0;
  // Every unit of a pool, in the order of their numbers.
  virtual std::vector<UnitEntry> Units(const std::string& pool) = 0;
  // Every pool's unit of that number, by pool.
  virtual std::vector<UnitEntry> UnitsNumbered(std::uint64_t value) = 0;
  // How the number's run ended, and its record.
  virtual void Settle(const std::string& pool, std::uint64_t value, const std::string& result,
                      const std::string& runId) = 0;
  // A run (a flash that took the number, a verify that read it) that concerns the unit.
  virtual void LinkRun(const std::string& runId, const std::string& pool, std::uint64_t value) = 0;
  virtual std::optional<UnitEntry> Unit(const std::string& pool, std::uint64_t value) = 0;
  // The unit each of these runs concerns, "pool value" by run id; runs of none are left out.
  virtual std::map<std::string, std::pair<std::string, std::uint64_t>> UnitsOfRuns(
      const std::vector<std::string>& runIds) = 0;
  // The first grant the command's role lacks for a flash --serial (take) or a verify or dry
  // run with --serial, as "UPDATE on serial_units"; empty when it has them all (a file store
  // has no grants).
  virtual std::string MissingGrant(bool take) = 0;
  virtual std::string Name() const = 0;
  // Whether the store holds the pools' tables at all (a store read before any pool was made
  // holds none).
  virtual bool HoldsPools() const = 0;
};

}  // namespace plenk
