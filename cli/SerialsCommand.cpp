// serials: a pool of unit numbers made and shown; and the numbers flash takes and verify reads
// back with --serial.

#include "cli/SerialsCommand.h"

#include <CLI/CLI.hpp>
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "RSCOM/StopRequest.h"
#include "cli/CommandLine.h"
#include "cli/Recording.h"
#include "cli/RunParts.h"
#include "image/DeviceImage.h"
#include "record/Spool.h"
#include "shell/Entry.h"

namespace plenk {

namespace {

// Store leaves the switch for the last return, so NotRecorded is also the answer for a kind that
// has no case here. Prepare, Take and RunSerials all turn their SerialErrors into statuses through
// this one mapping.
int StatusFor(const SerialError& e) {
  switch (e.kind()) {
    case SerialError::Kind::Pool:
      return exit_code::BadFile;
    case SerialError::Kind::Place:
      return exit_code::Usage;
    case SerialError::Kind::Store:
      break;
  }
  return exit_code::NotRecorded;
}

// What the pool's record says of a unit: "unit 100041 (given ... to /dev/ttyUSB0 on bench-3,
// firmware 7ec890742472, its flash OK)".
std::string UnitText(const UnitEntry& unit, bool mac) {
  // Parts of the entry that are empty are left out, so a unit with no host or file hash still
  // reads as one sentence. The text opens without a capital and ends without a full stop because
  // callers put words such as "the device already holds" before it and a tail after it.
  std::string text = "unit " + UnitValueText(unit.value, mac) + " (given " + unit.taken;
  if (!unit.by.port.empty()) text += " to " + OneLine(unit.by.port);
  if (!unit.by.host.empty()) text += " on " + OneLine(unit.by.host);
  if (!unit.by.sha256.empty()) text += ", firmware " + unit.by.sha256.substr(0, 12);
  return text + ", its flash " +
         (unit.result == unit_result::Taken ? std::string("never said how it ended") : unit.result) + ")";
}

// A unit keeps its number: the words that refuse a second one.
const char* const KeepsItsNumber =
    "; a unit keeps its number: to load new firmware into it, flash without --serial (the "
    "number's bytes stay as they are), and erase it first only to give it a new number; no "
    "number was taken";

// Takes the four hex digits from the top down by shifts of 12, 8, 4 and 0, so 0x1EF0 gives 1, E,
// F, 0. Bits above the lowest sixteen are dropped, which suits device addresses but not larger
// values.
std::string Hex4(unsigned value) {
  static constexpr char Digits[] = "0123456789ABCDEF";
  std::string text = "0x";
  for (int shift = 12; shift >= 0; shift -= 4) text += Digits[(value >> shift) & 0xF];
  return text;
}

// How long a flash --serial gives its own spooled records to reach the store first.
constexpr std::chrono::seconds SpoolFirstBound{3};

// A store's fault, as said before a device is touched or instead of a number.
std::string StoreProblem(const std::string& target, const std::string& why) {
  // The target is put through ShownRecordTarget before it reaches a message, so callers can pass
  // the raw target. The reason comes from an exception's text and is brought to one line as well.
  return "the pools' store " + OneLine(ShownRecordTarget(target)) + " cannot be used: " + OneLine(why);
}

// serials units: one line (row, object) a unit, as history shows its runs.
void ShowUnits(const UnitPool& p, const std::vector<UnitEntry>& units, const SerialsQuery& q,
               std::ostream& out) {
  // The best name known for a device, for the table only: the by-id name, else the USB id and
  // adapter serial joined by a blank, else the resolved port. JSON and CSV give these fields
  // separately and need no such choice.
  const auto device = [](const UnitEntry& u) {
    if (!u.by.byId.empty()) return u.by.byId;
    std::string d = u.by.usbId;
    if (!u.by.adapterSerial.empty()) d += (d.empty() ? "" : " ") + u.by.adapterSerial;
    return d.empty() ? u.by.portResolved : d;
  };
  // A pool that gave no number yet yields an empty array here, and a bare header line with --csv,
  // so a program reading either gets valid input. Only the table says so in a sentence.
  if (q.json) {
    nlohmann::ordered_json all = nlohmann::ordered_json::array();
    for (const auto& u : units) {
      nlohmann::ordered_json o;
      o["unit"] = UnitValueText(u.value, p.mac);
      o["state"] = u.result;
      o["taken"] = u.taken;
      o["port"] = u.by.port;
      o["port_resolved"] = u.by.portResolved;
      o["usb_id"] = u.by.usbId;
      o["adapter_serial"] = u.by.adapterSerial;
      o["by_id"] = u.by.byId;
      o["host"] = u.by.host;
      o["user"] = u.by.user;
      o["sha256"] = u.by.sha256;
      o["run_started"] = u.by.runStarted;
      // A unit not yet tied to a run has null here rather than an empty string, so a reader can
      // tell "no run" from an id.
      o["run"] = u.runId.empty() ? nlohmann::ordered_json(nullptr) : nlohmann::ordered_json(u.runId);
      all.push_back(o);
    }
    // With its default handler, dump throws on text that is not valid UTF-8, and a port, host or
    // user name may hold such bytes. The replace handler writes the replacement character instead,
    // so one odd name does not lose the whole listing.
    out << all.dump(2, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
    return;
  }
  if (q.csv) {
    // The header's thirteen names and the cells written below must stay in the same order; nothing
    // but this text ties them together. They also match the keys of the JSON objects, so a new
    // field belongs in all three places.
    out << "unit,state,taken,port,port_resolved,usb_id,adapter_serial,by_id,host,user,sha256,"
           "run_started,run\n";
    for (const auto& u : units)
      out << CsvCell(UnitValueText(u.value, p.mac)) << ',' << CsvCell(u.result) << ','
          << CsvCell(u.taken) << ',' << CsvCell(u.by.port) << ',' << CsvCell(u.by.portResolved)
          << ',' << CsvCell(u.by.usbId) << ',' << CsvCell(u.by.adapterSerial) << ','
          << CsvCell(u.by.byId) << ',' << CsvCell(u.by.host) << ',' << CsvCell(u.by.user) << ','
          << CsvCell(u.by.sha256) << ',' << CsvCell(u.by.runStarted) << ',' << CsvCell(u.runId)
          << '\n';
    return;
  }
  if (units.empty()) {
    out << "no unit has a number of the pool " << p.name << " yet\n";
    return;
  }
  // Each cell as one line that cannot steer the terminal, whatever a port's name holds.
  std::vector<std::vector<std::string>> rows = {
      {"unit", "state", "taken", "port", "device", "bench", "firmware", "run"}};
  // The heading is already the first row, so it takes part in the column widths like the units. An
  // entry still marked Taken is shown as never settled, whereas JSON and CSV keep the stored word.
  for (const auto& u : units)
    rows.push_back({UnitValueText(u.value, p.mac),
                    u.result == unit_result::Taken ? "taken, never settled" : u.result, u.taken,
                    u.by.port, device(u), u.by.host, u.by.sha256.substr(0, 12),
                    u.runId.empty() ? "-" : u.runId});
  std::vector<std::size_t> width(rows[0].size(), 0);
  for (auto& row : rows)
    for (std::size_t c = 0; c < row.size(); ++c) {
      // The cell is cleaned before it is measured, and an empty one becomes "-" so that no column
      // looks skipped. Measuring the raw text would give a width that does not match what is
      // printed.
      row[c] = OneLine(row[c].empty() ? "-" : row[c], true);
      // Widths are counted with Places, not size(), because a name with multi-byte characters has
      // more bytes than it takes up on the screen.
      width[c] = std::max(width[c], Places(row[c]));
    }
  for (const auto& row : rows) {
    std::string line;
    for (std::size_t c = 0; c < row.size(); ++c) {
      line += row[c];
      // The subtraction cannot go below zero, since width is the largest Places of that column.
      // The last column gets no padding, so lines do not end in blanks. A cell of 4 in a column of
      // 9 is followed by 5 + 2 = 7 blanks.
      if (c + 1 < row.size()) line += std::string(width[c] - Places(row[c]) + 2, ' ');
    }
    out << line << '\n';
  }
}

}  // namespace

// The options are bound to fields of w.query, which CLI11 fills while it parses, so w has to
// outlive the parsing of app. FinishSerials must run after that and before RunSerials, which
// relies on its checks.
CLI::App* AddSerialsCommand(CLI::App& app, SerialsWords& w) {
  CLI::App* s =
      app.add_subcommand("serials", "pools of unit numbers: serials create, serials show, serials units");
  // Exactly one of create, show and units has to be given. That lets all three write to the same
  // name and store fields without overwriting each other.
  s->require_subcommand(1, 1);
  SerialsQuery& q = w.query;
  const std::string storeHelp =
      "the store the pool lives in: an SQLite file or postgresql://... (default: PLENK_RECORD, "
      "else $XDG_STATE_HOME/plenk-update/runs.sqlite)";
  w.create = s->add_subcommand("create", "a new pool of numbers, from A to B");
  w.create->add_option("NAME", q.name, "the pool's name (letters, digits, '.', '_', '-')")->required();
  w.create->add_option("--from", q.from, "the first number (decimal, 0x..., or a MAC address)")
      ->type_name("A")
      ->required();
  w.create->add_option("--to", q.to, "the last number")->type_name("B")->required();
  w.create->add_option("--at", q.at,
                       "where its numbers lie and how they are written, e.g. 0x1EF0:u32le "
                       "(default: as its first --serial says)")
      ->type_name("ADDRESS:FORMAT");
  // Only create's --record is kept in w. The other two subcommands have an option of the same
  // name, and FinishSerials looks it up on the subcommand that was used.
  w.recordOption = w.create->add_option("--record", q.store, storeHelp)->type_name("DB");
  w.show = s->add_subcommand("show", "a pool's numbers: given, failed, left");
  w.show->add_option("NAME", q.name, "the pool's name")->required();
  w.show->add_option("--record", q.store, storeHelp)->type_name("DB");
  w.show->add_flag("--json", q.json, "one JSON object");
  w.units = s->add_subcommand("units", "every unit a pool gave a number to, and what became of it");
  w.units->add_option("NAME", q.name, "the pool's name")->required();
  w.units->add_option("--record", q.store, storeHelp)->type_name("DB");
  w.units->add_flag("--json", q.json, "one JSON array");
  w.units->add_flag("--csv", q.csv, "comma-separated values with a header line");
  return s;
}

// Checks what the parser cannot: flags that exclude each other, the pool's name, the range and the
// place. It stops at the first problem, and only words that pass have their store resolved at the
// end.
bool FinishSerials(SerialsWords& w, std::string* problem) {
  SerialsQuery& q = w.query;
  // One subcommand is required, so when neither create nor units was parsed it was show.
  q.action = w.create->parsed() ? "create" : w.units->parsed() ? "units" : "show";
  if (q.json && q.csv) {
    *problem = "--json and --csv contradict each other";
    return false;
  }
  // The name is checked before --at, because the place's check below builds a word from the name
  // and would otherwise blame --at for a bad name.
  if (const std::string why = UnitPoolNameProblem(q.name); !why.empty()) {
    *problem = why;
    return false;
  }
  if (q.action == "create") {
    bool macFrom = false, macTo = false;
    const auto from = ParseUnitValue(q.from, &macFrom), to = ParseUnitValue(q.to, &macTo);
    for (const auto* given : {&q.from, &q.to}) {
      // The address of the field tells which of the two is being looked at, so one message serves
      // both flags. When both are wrong, --from is reported.
      if ((given == &q.from ? from : to)) continue;
      *problem = (given == &q.from ? "--from " : "--to ") + *given +
                 " is no number: decimal (no leading zero), 0x... or a MAC address "
                 "(70:B3:D5:00:10:00), at most 9223372036854775806";
      return false;
    }
    // Equal ends are allowed and make a pool of a single number.
    if (*from > *to) {
      *problem = "--from " + q.from + " lies past --to " + q.to;
      return false;
    }
    if (!q.at.empty()) {
      std::string why;
      // The parser expects a whole --serial word, so the name is put in front: --at 0x1EF0:u32le
      // for pool A is checked as A@0x1EF0:u32le. Its message may then open with "--serial: ", ten
      // characters that are cut off because the user typed --at.
      if (!ParseUnitSerialPlace(q.name + "@" + q.at, &why)) {
        *problem = "--at " + q.at + ": " + (why.rfind("--serial: ", 0) == 0 ? why.substr(10) : why);
        return false;
      }
    }
  }
  // Whether --record was given has to be asked of the subcommand that ran; the count on the others
  // is zero, and StoreToRead would then turn to PLENK_RECORD or the default place.
  const CLI::App* used = w.create->parsed() ? w.create : w.units->parsed() ? w.units : w.show;
  return StoreToRead(used->get_option("--record")->count() > 0, q.store, problem);
}

// Expects a query that FinishSerials accepted, with action set and store resolved. Faults of the
// store and the pool arrive as SerialError from any depth and are turned into words and a status
// at the end.
int RunSerials(const SerialsQuery& q, std::ostream& out, std::ostream& err) {
  try {
    if (q.action == "create") {
      bool mac = false;
      // The optionals are used without a test because FinishSerials parsed the same texts. How the
      // pool's numbers are shown, as MAC addresses or plain numbers, follows --from alone.
      const std::uint64_t from = *ParseUnitValue(q.from, &mac), to = *ParseUnitValue(q.to);
      PoolPlace at;
      if (!q.at.empty()) {
        std::string why;
        const auto place = *ParseUnitSerialPlace(q.name + "@" + q.at, &why);
        at = {place.address, place.format.name};
        // Since --from is not past --to, testing the last number against the format covers the
        // whole range. This happens before the store is opened, so a refused pool leaves nothing
        // behind.
        if (to > place.format.Max()) {
          err << "plenk-update: --to " << q.to << " does not fit " << place.format.name
              << ", which holds numbers up to " << UnitValueText(place.format.Max(), mac) << '\n';
          return exit_code::BadFile;
        }
      }
      // The second argument is true where the code goes on to write, as here and in Take and
      // SettleStore, and false where it only looks.
      auto store = SerialStore::Open(q.store, true);
      store->CreatePool(q.name, from, to, mac, UtcIso(std::chrono::system_clock::now()), at);
      // Both ends belong to the pool, hence the + 1: 0x100 to 0x1FF is 511 - 256 + 1 = 256
      // numbers. The parser's upper limit for a value keeps the sum within 64 bits.
      out << "pool " << q.name << ": " << UnitValueText(from, mac) << " to "
          << UnitValueText(to, mac) << ", " << (to - from + 1)
          << (to == from ? " number" : " numbers")
          << (at.Set() ? ", at " + PlaceText(at) : std::string()) << ", in " << store->Name() << '\n';
      return exit_code::Ok;
    }
    auto store = SerialStore::Open(q.store, false);
    const UnitPool p = store->Pool(q.name);
    if (q.action == "units") {
      ShowUnits(p, store->Units(q.name), q, out);
      // The stream is tested once after everything was written, as its failed state stays set.
      // Without it a full disk or a closed pipe would end as Ok with part of the list.
      if (!out) {
        err << "plenk-update: the output could not be written in full\n";
        return 73;
      }
      return exit_code::Ok;
    }
    // Every number given whose flash is not known to be OK. With 10 given and 7 OK this is 3,
    // which may be one failed run, one interrupted and one unsettled; in the JSON, "failed" is
    // this total and "failed_runs" only the first of the three.
    const std::uint64_t notOk = p.given - p.ok;
    if (q.json) {
      nlohmann::ordered_json o;
      o["pool"] = p.name;
      o["store"] = store->Name();
      o["created"] = p.created;
      o["shown_as"] = p.mac ? "mac" : "number";
      o["first"] = UnitValueText(p.first, p.mac);
      o["last"] = UnitValueText(p.last, p.mac);
      o["given"] = p.given;
      o["ok"] = p.ok;
      o["failed"] = notOk;
      o["failed_runs"] = p.failed;
      o["interrupted"] = p.interrupted;
      o["unsettled"] = p.unsettled;
      o["left"] = p.Left();
      // An exhausted pool has no next number, so null stands there instead of a value that could
      // be taken for one.
      o["next"] = p.Left() > 0 ? nlohmann::ordered_json(UnitValueText(p.next, p.mac)) : nullptr;
      o["address"] = p.place.Set() ? nlohmann::ordered_json(p.place.address) : nullptr;
      o["format"] = p.place.Set() ? nlohmann::ordered_json(p.place.format) : nullptr;
      out << o.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << '\n';
    } else {
      out << "pool    " << p.name << " in " << store->Name() << " (made " << p.created << ")\n"
          << "range   " << UnitValueText(p.first, p.mac) << " to " << UnitValueText(p.last, p.mac)
          << '\n'
          << "given   " << p.given << '\n'
          << "failed  " << notOk << " (" << p.failed << " failed, " << p.interrupted
          << " interrupted, " << p.unsettled << " whose run never said how it ended)\n"
          << "left    " << p.Left() << '\n';
      if (p.Left() > 0) out << "next    " << UnitValueText(p.next, p.mac) << '\n';
      out << "place   " << (p.place.Set() ? PlaceText(p.place) : "not set yet (its first take sets it)")
          << '\n';
    }
    if (!out) {
      err << "plenk-update: the output could not be written in full\n";
      return 73;
    }
    return exit_code::Ok;
  } catch (const SerialError& e) {
    // A stop that ended the wait for the store (another command's lock, a server) ends the
    // command as a stop: the transaction was rolled back.
    if (ProcessStop().Requested()) {
      const int signal = ProcessStop().Signal();
      err << "plenk-update: " << cli::InterruptedBy(signal) << " while the pools' store was waited for; "
          << (q.action == "create" ? "no pool was made" : "nothing was shown") << '\n';
      return InterruptedExitStatus(signal);
    }
    // Only a fault of the store itself gets the words that name the store; the texts of the other
    // kinds concern the pool or its place and are printed as they are.
    err << "plenk-update: "
        << (e.kind() == SerialError::Kind::Store ? StoreProblem(q.store, e.what()) : e.what())
        << '\n';
    return StatusFor(e);
  }
}

std::string UnitShown::Text() const { return UnitValueText(value, mac); }

// Returns the numbers ready for use, or null with refusal filled. next is true for every flash,
// take only for one that is no dry run, and both are false for verify. So a dry run meets the same
// refusals as a flash for a damaged or exhausted pool, while verify can still read back a number
// of a pool that is used up.
std::unique_ptr<UnitNumbers> UnitNumbers::Prepare(const UnitSerialPlace& place,
                                                  const std::string& target, const FileImage& file,
                                                  bool take, bool next, Refusal* refusal) {
  // Comes first because it needs no store: a file with bytes of its own in the number's place
  // would conflict with the number laid there.
  if (const std::string overlap = UnitSerialOverlap(file, place); !overlap.empty()) {
    *refusal = {overlap, exit_code::Usage};
    return nullptr;
  }
  if (target.empty()) {
    *refusal = {"--serial takes its numbers from the record store, and there is none "
                "(neither XDG_STATE_HOME nor HOME says where the default is)",
                exit_code::Usage};
    return nullptr;
  }
  auto units = std::unique_ptr<UnitNumbers>(new UnitNumbers);
  units->place_ = place;
  units->target_ = target;
  // This bench's own records that wait in the spool may say how a unit's flash ended: added
  // first, a device is judged on what they say. One that cannot be added waits on; the check
  // below says what is wrong with the store.
  if (next && !SpooledFor(target).empty()) {
    try {
      // The callback gives up the opening only for a stop that arrives during it. One asked for
      // earlier makes it answer false throughout, and is left to the caller, which looks at
      // ProcessStop after this method.
      const bool stoppedBefore = ProcessStop().Requested();
      auto records = OpenRecordStore(
          target, [stoppedBefore] { return !stoppedBefore && ProcessStop().Requested(); });
      // The bound is counted from the moment the store is open, so it limits the adding of the
      // records and not the wait for the store before it.
      DrainSpool(target, *records, std::chrono::steady_clock::now() + SpoolFirstBound);
    } catch (const std::exception&) {
    }
  }
  try {
    auto store = SerialStore::Open(target, take);
    const UnitPool p = store->Pool(place.pool);
    // What the pool says now is kept for later: next_ for WithNumber's image, mac_ for how numbers
    // are written in messages. next_ is no reservation; another bench may take that number before
    // Take runs here.
    units->next_ = p.next;
    units->mac_ = p.mac;
    // Asked up front because a missing right would otherwise show only at the take, when a device
    // is already in the boot loader.
    if (const std::string grant = store->MissingGrant(take); !grant.empty()) {
      *refusal = {"the pools' store " + store->Name() + " does not grant this role " + grant +
                      ", which " + (take ? "flash --serial" : "--serial") +
                      " needs (see the benches' grants in the production line's guide); no "
                      "device was touched",
                  exit_code::NotRecorded};
      return nullptr;
    }
    // A pool with no place yet passes, since its first take sets the place. One that has a place
    // must agree in address and format, or its units would carry their numbers in different spots.
    if (p.place.Set() && !(p.place == units->Placed())) {
      *refusal = {PlaceClash(p.name, p.place, units->Placed()) + "; no device was touched",
                  exit_code::Usage};
      return nullptr;
    }
    if (next) {
      if (const std::string damage = p.Damage(); !damage.empty()) {
        *refusal = {damage + " (in " + store->Name() + "); no device was touched",
                    exit_code::NotRecorded};
        return nullptr;
      }
      // The command's own pool is left out because Look and BeforeTake judge its place. The rest
      // are kept for AllPages and OtherUnit; without next the list stays empty.
      for (auto& other : store->PlacedPools())
        if (other.name != p.name) units->others_.push_back(other);
    }
    // Tests the pool's last number, not the next one, so a pool that would outgrow the format
    // later is refused now. By the message's own rule, a binary format of four bytes ends at
    // 0xFFFFFFFE, one below the erased pattern.
    if (p.last > place.format.Max()) {
      *refusal = {"the pool " + p.name + "'s numbers reach " + UnitValueText(p.last, p.mac) +
                      ", and " + place.format.name + " holds numbers up to " +
                      UnitValueText(place.format.Max(), p.mac) +
                      (place.format.kind == UnitSerialFormat::Kind::Binary
                           ? " (one more would be its bytes all 0xFF, which erased flash reads)"
                           : "") +
                      "; no device was touched",
                  exit_code::BadFile};
      return nullptr;
    }
    if (p.Left() == 0 && next) {
      *refusal = {"the pool " + p.name + " is exhausted: all " +
                      std::to_string(p.last - p.first + 1) +
                      " of its numbers were given; no device was touched",
                  exit_code::BadFile};
      return nullptr;
    }
  } catch (const SerialError& e) {
    *refusal = {(e.kind() == SerialError::Kind::Store ? StoreProblem(target, e.what())
                                                      : std::string(e.what())) +
                    "; no device was touched",
                StatusFor(e)};
    // The caller puts this into the record plan, so the records of the ended command go straight
    // to the spool instead of waiting for the same silent store again.
    if (e.unreached()) refusal->unanswered = e.what();
    return nullptr;
  }
  return units;
}

// Works on a copy, so the image passed in stays as the file gave it. PrepareRuns counts the pages
// from the result, which is why the number's page has to be in it before any port has its own
// number.
std::shared_ptr<FileImage> UnitNumbers::WithNumber(const FileImage& file) const {
  auto image = std::make_shared<FileImage>(file);
  // A pool used up meanwhile leaves the first number as the stand-in: its page is still one
  // the flash would write, and no number is written without being taken.
  LayUnitValue(*image, place_, EncodeUnitValue(next_, place_.format) ? next_ : 0);
  return image;
}

// Gives either a value or a problem with its status. The device is judged first and the number
// taken last, so a refused device costs the pool nothing. With device null, the judging is skipped
// and the number is taken unseen.
UnitNumbers::Taken UnitNumbers::Take(const UnitTaker& by, const std::string& when,
                                     const DeviceBytes* device) const {
  Taken t;
  try {
    // The check before any device reached this store: one that is away for a moment (a
    // restart) is waited for.
    auto store = SerialStore::Open(target_, true, SerialStore::Wait::Reached);
    // Judging uses the store that the take will use, which saves a second opening and keeps the
    // time between look and take short.
    if (device != nullptr) {
      const Check check = Judge(*device, store.get());
      // Copied before the refusal is looked at, because a refusal's text names a port and a host
      // too.
      t.named = check.named;
      if (check.refusal) {
        t.problem = check.refusal->problem;
        t.status = check.refusal->status;
        return t;
      }
      t.note = check.note;
    }
    // From here on the number is spent: the pool has booked it to this unit, and no path below
    // gives it back.
    const std::uint64_t value = store->Take(place_.pool, by, when, Placed());
    // Prepare compared the pool's end with the format already; this tests the number that was
    // really given, before its bytes could be written.
    if (!EncodeUnitValue(value, place_.format)) {
      t.problem = "no number for this unit: " + UnitValueText(value, mac_) + " of the pool " +
                  place_.pool + " does not fit " + place_.format.name +
                  " (it stays on record as taken)";
      t.status = exit_code::BadFile;
      return t;
    }
    t.value = value;
  } catch (const SerialError& e) {
    // Set before the stop is looked at, so both ways out carry it.
    if (e.unreached()) t.unanswered = e.what();
    // A stop ended the wait for the store: the unit ends as a stop, without a number.
    if (ProcessStop().Requested()) {
      t.problem = "no number for this unit: " + cli::InterruptedBy(ProcessStop().Signal()) +
                  " while the pools' store was waited for";
      t.status = InterruptedExitStatus(ProcessStop().Signal());
      return t;
    }
    t.problem = "no number for this unit: " +
                (e.kind() == SerialError::Kind::Store ? StoreProblem(target_, e.what())
                                                      : std::string(e.what()));
    t.status = StatusFor(e);
  }
  return t;
}

// Opens the store at the first settling and keeps it for the rest. A failure is kept too: once
// settleProblem_ holds text, no further opening is tried, so several ports do not each wait for a
// store that is away. The pointer stays owned by this object.
SerialStore* UnitNumbers::SettleStore(std::string* why) const {
  if (!settleStore_ && settleProblem_.empty()) {
    try {
      settleStore_ = SerialStore::Open(target_, true, SerialStore::Wait::Reached);
    } catch (const SerialError& e) {
      settleProblem_ = e.what();
    }
  }
  *why = settleProblem_;
  return settleStore_.get();
}

// Returns an empty string when the result was booked, else the reason.
std::string UnitNumbers::Settle(std::uint64_t value, const std::string& result) const {
  std::string why;
  SerialStore* store = SettleStore(&why);
  if (store == nullptr) return why;
  try {
    store->Settle(place_.pool, value, result, "");
    return {};
  } catch (const SerialError& e) {
    // After a failure the store is dropped and the reason kept. If the first of three ports fails
    // here, SettleStore gives the other two the same reason at once.
    settleProblem_ = e.what();
    settleStore_.reset();
    return settleProblem_;
  }
}

// The pages that hold any byte of the number, usually one. It is two when the number crosses a
// page's end: with pages of 0x100 bytes, four bytes at 0x1EFE would give 0x1E00 and 0x1F00.
std::vector<unsigned> UnitNumbers::Pages() const {
  std::vector<unsigned> pages;
  for (unsigned base = PageBase(place_.address); base <= place_.Last(); base += PageSize)
    pages.push_back(base);
  return pages;
}

// What has to be read from a device before Judge can decide: the pages of this pool's place and of
// the other pools' places.
std::vector<unsigned> UnitNumbers::AllPages() const {
  std::vector<unsigned> pages = Pages();
  for (const auto& other : others_) {
    const auto format = ParseUnitSerialFormat(other.place.format);
    // HeldUnit passes over a format it cannot parse in the same way, so the pages of such a place
    // would be read for nothing.
    if (!format) continue;
    const std::uint32_t last = other.place.address + format->size - 1;
    for (unsigned base = PageBase(other.place.address); base <= last && base < BootAreaStart;
         base += PageSize)
      pages.push_back(base);
  }
  // unique removes only neighbours that are equal, so the sort has to come first. Two pools whose
  // places share a page would otherwise have it read twice.
  std::sort(pages.begin(), pages.end());
  pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
  return pages;
}

// Sorts the device's bytes into cases and words each one; BeforeTake decides what follows. ok
// means that the pool has an entry for the number, not that its flash went well: that is in
// result.
UnitNumbers::Read UnitNumbers::Look(const DeviceBytes& device, SerialStore* given) const {
  Read r;
  const std::string where = Hex4(place_.address);
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t a = place_.address; a <= place_.Last(); ++a) {
    // One unknown byte is enough to give up, since a number put together from part of its bytes
    // could name another unit.
    if (!device.known[a]) {
      r.text = "the number at " + where + " could not be read whole, so the unit is not known";
      r.unread = true;
      return r;
    }
    bytes.push_back(device.value[a]);
  }
  // Erased bytes are told apart before decoding, so a blank device is called blank and not a
  // holder of a malformed number. value stays empty, and BeforeTake has nothing against a take.
  if (UnitBytesErased(bytes)) {
    r.text = "the device holds no unit number (erased bytes at " + where +
             (place_.format.size > 1 ? "–" + Hex4(place_.Last()) : std::string()) + ")";
    return r;
  }
  const auto value = DecodeUnitValue(bytes, place_.format);
  // Bytes that do not decode are shown in hex, for example "41 42 FF FF". As value stays empty
  // here too, BeforeTake neither refuses nor adds a note.
  if (!value) {
    std::string shown;
    for (const auto b : bytes) {
      static constexpr char Digits[] = "0123456789ABCDEF";
      shown += (shown.empty() ? "" : " ") + std::string{Digits[b >> 4], Digits[b & 0xF]};
    }
    r.text = "the device holds no " + place_.format.name + " number at " + where + " (" + shown + ")";
    return r;
  }
  // Set before the store is asked, so that the number is known to the caller even when the pool
  // never gave it.
  r.value = value;
  const std::string number = UnitValueText(*value, mac_);
  try {
    // own keeps a store opened here alive until the lookup is over; a store passed in is only
    // borrowed.
    std::unique_ptr<SerialStore> own;
    if (given == nullptr) own = SerialStore::Open(target_, false);
    SerialStore* store = given != nullptr ? given : own.get();
    const auto unit = store->Unit(place_.pool, *value);
    if (!unit) {
      r.text = "the device holds " + number + " at " + where + ", a number the pool " +
               place_.pool + " never gave";
      return r;
    }
    r.text = UnitText(*unit, mac_);
    r.named = {{OneLine(unit->by.port), "port"}, {OneLine(unit->by.host), "host"}};
    r.result = unit->result;
    r.ok = true;
  } catch (const SerialError& e) {
    r.text = "the device holds " + number + " at " + where + ", and the pool could not be asked: " +
             e.what();
    r.unasked = true;
  }
  return r;
}

// Ends in a refusal, in a note for a device that held some number, or in neither for one without a
// number. The unread and unasked cases come first because ok is false in both and they would
// otherwise pass as free devices.
UnitNumbers::Check UnitNumbers::BeforeTake(const Read& held) const {
  Check c;
  c.named = held.named;
  // Names one address for a single byte, else the range: four bytes at 0x1EF0 read 0x1EF0–0x1EF3.
  const std::string place = Hex4(place_.address) +
                            (place_.format.size > 1 ? "–" + Hex4(place_.Last()) : std::string());
  // A device whose number is not known could be a unit already: no new number over it.
  if (held.unread) {
    c.refusal = Refusal{"the number's place " + place + " did not read the same in every "
                        "read, so whether the device is a unit already is not known; no number "
                        "was taken",
                        exit_code::RunFailed};
    return c;
  }
  // A unit keeps its number: a second one would leave the first booked OK on no device. The
  // device may also be a copy of that unit's flash; which, only the line can tell.
  if (held.unasked) {
    c.refusal = Refusal{held.text + "; no number was taken", exit_code::NotRecorded};
    return c;
  }
  // A unit whose run never said how it ended (its record may still wait in a bench's spool,
  // and say OK) is treated as one that did.
  if (held.ok && (held.result == unit_result::Ok || held.result == unit_result::Taken)) {
    c.refusal = Refusal{"the device already holds " + held.text + KeepsItsNumber,
                        exit_code::BadFile};
    return c;
  }
  // Reached only when the entry's result is neither OK nor Taken, such as a failed flash. The
  // device gets a fresh number and the old one stays booked as it was.
  if (held.ok)
    c.note = "the device held " + held.text + "; it gets a new number";
  else if (held.value)
    c.note = held.text + "; it gets a number of the pool";
  return c;
}

// The full question before a number is given: this pool's place first, then those of the other
// pools. Take passes its open store; with given null, one is opened for reading and used for both
// steps.
UnitNumbers::Check UnitNumbers::Judge(const DeviceBytes& device, SerialStore* given) const {
  std::unique_ptr<SerialStore> own;
  try {
    if (given == nullptr) own = SerialStore::Open(target_, false);
  } catch (const SerialError& e) {
    Check c;
    c.refusal = Refusal{"the pool could not be asked about the device: " + std::string(e.what()) +
                            "; no number was taken",
                        exit_code::NotRecorded};
    return c;
  }
  SerialStore* store = given != nullptr ? given : own.get();
  Check check = BeforeTake(Look(device, store));
  if (!check.refusal) {
    // Asked only when this pool has no objection, so its refusal is the one shown when both would
    // refuse. The names of another unit are added to those already collected.
    if (auto other = OtherUnit(device, *store, &check.named)) {
      check.refusal = other;
      // The note says that the device gets a new number, which the refusal has just made untrue.
      check.note.clear();
    }
  }
  return check;
}

namespace {

// The first of these pools whose place on the device holds a number it gave to a unit flashed
// OK or never settled; tail ends the refusal.
std::optional<UnitNumbers::Refusal> HeldUnit(
    const std::vector<UnitPool>& pools, const DeviceBytes& device, SerialStore& store,
    const std::string& tail, std::vector<std::pair<std::string, std::string>>* named = nullptr) {
  using Refusal = UnitNumbers::Refusal;
  // The first pool with an objection ends the search. A pool is passed over when its place is
  // erased, holds nothing that decodes, or holds a number that belongs to no unit worth keeping.
  for (const auto& other : pools) {
    const auto format = ParseUnitSerialFormat(other.place.format);
    if (!format) continue;
    const std::string where = PlaceText(other.place);
    std::vector<std::uint8_t> bytes;
    for (std::uint32_t a = other.place.address; a < other.place.address + format->size; ++a) {
      // A byte that is not known refuses instead of being passed over, since it may belong to a
      // unit's number. Comparing tail tells the callers apart: only the take's words end with "no
      // number was taken", as the guard's commands take none.
      if (!device.known[a])
        return Refusal{"the place " + where + " of the pool " + other.name +
                           " did not read the same in every read, so whether the device is a "
                           "unit of that pool is not known" +
                           (tail == KeepsItsNumber ? "; no number was taken" : ""),
                       exit_code::RunFailed};
      bytes.push_back(device.value[a]);
    }
    if (UnitBytesErased(bytes)) continue;
    const auto value = DecodeUnitValue(bytes, *format);
    // A number outside the pool's range cannot have come from it, so the store is not asked. With
    // a pool of 1000 to 1999, a value of 2500 is just data that happens to lie there.
    if (!value || *value < other.first || *value > other.last) continue;
    try {
      const auto unit = store.Unit(other.name, *value);
      // The same rule as in BeforeTake: OK and never settled are kept, while a failed or
      // interrupted unit may be written over.
      if (!unit || (unit->result != unit_result::Ok && unit->result != unit_result::Taken)) continue;
      if (named != nullptr) {
        named->emplace_back(OneLine(unit->by.port), "port");
        named->emplace_back(OneLine(unit->by.host), "host");
      }
      return Refusal{"the device already holds " + UnitText(*unit, other.mac) + " of the pool " +
                         other.name + " at " + where + tail,
                     exit_code::BadFile};
    } catch (const SerialError& e) {
      // The number lies in the pool's range but its entry cannot be seen, so it is treated as one
      // to keep.
      return Refusal{"the device holds " + UnitValueText(*value, other.mac) + " at " + where +
                         ", and the pool " + other.name + " could not be asked: " + e.what() +
                         (tail == KeepsItsNumber ? "; no number was taken" : ""),
                     exit_code::NotRecorded};
    }
  }
  return std::nullopt;
}

}  // namespace

// others_ is filled only when Prepare was called with next, so without it this finds nothing.
std::optional<UnitNumbers::Refusal> UnitNumbers::OtherUnit(
    const DeviceBytes& device, SerialStore& store,
    std::vector<std::pair<std::string, std::string>>* named) const {
  return HeldUnit(others_, device, store, KeepsItsNumber, named);
}

// The erase's words for a unit in its way.
const char* const ErasingKeeps =
    "; erasing would wipe its number, and a unit keeps its number (--wipe-units wipes it)";
const char* const FlashingKeeps =
    "; the file would write over its number, and a unit keeps its number (--wipe-units writes "
    "over it)";

// Null has two meanings, and the caller tells them apart by refusal: with an empty problem there
// is nothing to guard and the command goes on, with a problem it ends.
std::unique_ptr<UnitGuard> UnitGuard::Prepare(const std::string& target, Writes writes,
                                              bool erasing, UnitNumbers::Refusal* refusal) {
  *refusal = {};
  // Without a store there are no pools to ask about, so the command runs unguarded.
  if (target.empty()) return nullptr;
  auto guard = std::unique_ptr<UnitGuard>(new UnitGuard);
  guard->target_ = target;
  guard->erasing_ = erasing;
  try {
    // A record's bounds: an erase waits no longer for the store than its record would.
    for (auto& pool : SerialStore::Open(target, false, SerialStore::Wait::Beside)->PlacedPools()) {
      const auto format = ParseUnitSerialFormat(pool.place.format);
      if (!format) continue;
      // One byte of a place that the command writes is enough to guard the pool, as changing a
      // single byte already changes the number.
      bool reached = false;
      for (std::uint32_t a = pool.place.address; a < pool.place.address + format->size; ++a)
        reached |= writes(a).has_value();
      if (reached) guard->pools_.push_back(pool);
    }
  } catch (const SerialError& e) {
    // A flash's record waits in the spool when its store cannot be reached; the flash is not
    // refused for a place its file may not even reach. An erase is: it wipes every place.
    if (!erasing) return nullptr;
    *refusal = {StoreProblem(target, e.what()) +
                    ", so whether the device holds a unit's number there is not known "
                    "(--wipe-units erases without asking); no device was touched",
                exit_code::NotRecorded};
    if (e.unreached()) refusal->unanswered = e.what();
    return nullptr;
  }
  if (guard->pools_.empty()) return nullptr;
  // Moved only here because the loop above still calls writes; Check asks it again for each
  // address.
  guard->writes_ = std::move(writes);
  return guard;
}

std::vector<unsigned> UnitGuard::Pages() const {
  std::vector<unsigned> pages;
  for (const auto& pool : pools_) {
    // Used without a test because Prepare keeps only pools whose format it could parse; Check
    // relies on the same.
    const auto format = ParseUnitSerialFormat(pool.place.format);
    for (unsigned base = PageBase(pool.place.address);
         base <= pool.place.address + format->size - 1 && base < BootAreaStart; base += PageSize)
      pages.push_back(base);
  }
  std::sort(pages.begin(), pages.end());
  pages.erase(std::unique(pages.begin(), pages.end()), pages.end());
  return pages;
}

// Empty means the command may go on, and status is then left as it was. Otherwise the text says
// why not and status is set.
std::string UnitGuard::Check(const DeviceBytes& device, int* status) const {
  // Only the places the command changes: a number written again as it stands is kept.
  std::vector<UnitPool> changed;
  for (const auto& pool : pools_) {
    const auto format = ParseUnitSerialFormat(pool.place.format);
    bool changes = false;
    for (std::uint32_t a = pool.place.address; a < pool.place.address + format->size; ++a) {
      const auto written = writes_(a);
      // A byte the command leaves alone never counts. A byte it writes counts when it differs from
      // the device's or when the device's is not known; in that second case HeldUnit then refuses
      // the place as unread. An erase over bytes that are 0xFF already changes nothing.
      changes |= written && (!device.known[a] || *written != device.value[a]);
    }
    if (changes) changed.push_back(pool);
  }
  // Returning before the store is opened means that a device whose places stay as they are does
  // not depend on the store answering now.
  if (changed.empty()) return {};
  try {
    auto store = SerialStore::Open(target_, false);
    if (const auto held = HeldUnit(changed, device, *store, erasing_ ? ErasingKeeps : FlashingKeeps)) {
      *status = held->status;
      return held->problem;
    }
  } catch (const SerialError& e) {
    *status = exit_code::NotRecorded;
    return StoreProblem(target_, e.what()) + ", so whether the device holds a unit's number is not known";
  }
  return {};
}

// Brings the ways of writing a number to plain decimal, so "0x10" and "16" both give "16". Text
// that is no number gives an empty string, which the caller has to tell from a value.
std::string UnitFilterValue(const std::string& text) {
  const auto v = ParseUnitValue(text);
  return v ? std::to_string(*v) : std::string();
}

}  // namespace plenk
