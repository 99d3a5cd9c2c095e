// serials: a pool of unit numbers made and shown; and the numbers flash takes and verify reads
// back with --serial.

#include "cli/SerialsCommand.h"

#include <CLI/CLI.hpp>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "RSCOM/StopRequest.h"
#include "cli/CommandLine.h"
#include "cli/Recording.h"
#include "cli/RunParts.h"
#include "image/DeviceImage.h"
#include "shell/Entry.h"

namespace plenk {

namespace {

int StatusFor(const SerialError& e) {
  return e.kind() == SerialError::Kind::Pool ? exit_code::BadFile : exit_code::NotRecorded;
}

std::string Hex4(unsigned value) {
  static constexpr char Digits[] = "0123456789ABCDEF";
  std::string text = "0x";
  for (int shift = 12; shift >= 0; shift -= 4) text += Digits[(value >> shift) & 0xF];
  return text;
}

// A store's fault, as said before a device is touched or instead of a number.
std::string StoreProblem(const std::string& target, const std::string& why) {
  return "the pools' store " + OneLine(ShownRecordTarget(target)) + " cannot be used: " + OneLine(why);
}

}  // namespace

CLI::App* AddSerialsCommand(CLI::App& app, SerialsWords& w) {
  CLI::App* s = app.add_subcommand("serials", "pools of unit numbers: serials create, serials show");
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
  w.recordOption = w.create->add_option("--record", q.store, storeHelp)->type_name("DB");
  w.show = s->add_subcommand("show", "a pool's numbers: given, failed, left");
  w.show->add_option("NAME", q.name, "the pool's name")->required();
  w.show->add_option("--record", q.store, storeHelp)->type_name("DB");
  w.show->add_flag("--json", q.json, "one JSON object");
  return s;
}

bool FinishSerials(SerialsWords& w, std::string* problem) {
  SerialsQuery& q = w.query;
  q.action = w.create->parsed() ? "create" : "show";
  if (const std::string why = UnitPoolNameProblem(q.name); !why.empty()) {
    *problem = why;
    return false;
  }
  if (q.action == "create") {
    bool macFrom = false, macTo = false;
    const auto from = ParseUnitValue(q.from, &macFrom), to = ParseUnitValue(q.to, &macTo);
    for (const auto* given : {&q.from, &q.to}) {
      if ((given == &q.from ? from : to)) continue;
      *problem = (given == &q.from ? "--from " : "--to ") + *given +
                 " is no number: decimal (no leading zero), 0x... or a MAC address "
                 "(70:B3:D5:00:10:00), at most 9223372036854775806";
      return false;
    }
    if (*from > *to) {
      *problem = "--from " + q.from + " lies past --to " + q.to;
      return false;
    }
  }
  return StoreToRead(w.create->parsed() ? w.recordOption->count() > 0
                                       : w.show->get_option("--record")->count() > 0,
                     q.store, problem);
}

int RunSerials(const SerialsQuery& q, std::ostream& out, std::ostream& err) {
  try {
    if (q.action == "create") {
      bool mac = false;
      const std::uint64_t from = *ParseUnitValue(q.from, &mac), to = *ParseUnitValue(q.to);
      auto store = SerialStore::Open(q.store, true);
      store->CreatePool(q.name, from, to, mac, UtcIso(std::chrono::system_clock::now()));
      out << "pool " << q.name << ": " << UnitValueText(from, mac) << " to "
          << UnitValueText(to, mac) << ", " << (to - from + 1)
          << (to == from ? " number" : " numbers") << ", in " << store->Name() << '\n';
      return exit_code::Ok;
    }
    auto store = SerialStore::Open(q.store, false);
    const UnitPool p = store->Pool(q.name);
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
      o["next"] = p.Left() > 0 ? nlohmann::ordered_json(UnitValueText(p.next, p.mac)) : nullptr;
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
    err << "plenk-update: "
        << (e.kind() == SerialError::Kind::Store ? StoreProblem(q.store, e.what()) : e.what())
        << '\n';
    return StatusFor(e);
  }
}

std::string UnitShown::Text() const { return UnitValueText(value, mac); }

std::unique_ptr<UnitNumbers> UnitNumbers::Prepare(const UnitSerialPlace& place,
                                                  const std::string& target, const FileImage& file,
                                                  bool take, bool next, Refusal* refusal) {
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
  try {
    auto store = SerialStore::Open(target, take);
    const UnitPool p = store->Pool(place.pool);
    units->next_ = p.next;
    units->mac_ = p.mac;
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
    if (e.unreached()) refusal->unanswered = e.what();
    return nullptr;
  }
  return units;
}

std::shared_ptr<FileImage> UnitNumbers::WithNumber(const FileImage& file) const {
  auto image = std::make_shared<FileImage>(file);
  // A pool used up meanwhile leaves the first number as the stand-in: its page is still one
  // the flash would write, and no number is written without being taken.
  LayUnitValue(*image, place_, EncodeUnitValue(next_, place_.format) ? next_ : 0);
  return image;
}

UnitNumbers::Taken UnitNumbers::Take(const UnitTaker& by, const std::string& when,
                                     const DeviceBytes* device) const {
  Taken t;
  try {
    // The check before any device reached this store: one that is away for a moment (a
    // restart) is waited for.
    auto store = SerialStore::Open(target_, true, SerialStore::Wait::Reached);
    if (device != nullptr) {
      const Check check = BeforeTake(Look(*device, store.get()));
      t.named = check.named;
      if (check.refusal) {
        t.problem = check.refusal->problem;
        t.status = check.refusal->status;
        return t;
      }
      t.note = check.note;
    }
    const std::uint64_t value = store->Take(place_.pool, by, when);
    if (!EncodeUnitValue(value, place_.format)) {
      t.problem = "no number for this unit: " + UnitValueText(value, mac_) + " of the pool " +
                  place_.pool + " does not fit " + place_.format.name +
                  " (it stays on record as taken)";
      t.status = exit_code::BadFile;
      return t;
    }
    t.value = value;
  } catch (const SerialError& e) {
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

std::string UnitNumbers::Settle(std::uint64_t value, const std::string& result) const {
  std::string why;
  SerialStore* store = SettleStore(&why);
  if (store == nullptr) return why;
  try {
    store->Settle(place_.pool, value, result, "");
    return {};
  } catch (const SerialError& e) {
    settleProblem_ = e.what();
    settleStore_.reset();
    return settleProblem_;
  }
}

std::vector<unsigned> UnitNumbers::Pages() const {
  std::vector<unsigned> pages;
  for (unsigned base = PageBase(place_.address); base <= place_.Last(); base += PageSize)
    pages.push_back(base);
  return pages;
}

UnitNumbers::Read UnitNumbers::Look(const DeviceBytes& device, SerialStore* given) const {
  Read r;
  const std::string where = Hex4(place_.address);
  std::vector<std::uint8_t> bytes;
  for (std::uint32_t a = place_.address; a <= place_.Last(); ++a) {
    if (!device.known[a]) {
      r.text = "the number at " + where + " could not be read whole, so the unit is not known";
      r.unread = true;
      return r;
    }
    bytes.push_back(device.value[a]);
  }
  if (UnitBytesErased(bytes)) {
    r.text = "the device holds no unit number (erased bytes at " + where +
             (place_.format.size > 1 ? "–" + Hex4(place_.Last()) : std::string()) + ")";
    return r;
  }
  const auto value = DecodeUnitValue(bytes, place_.format);
  if (!value) {
    std::string shown;
    for (const auto b : bytes) {
      static constexpr char Digits[] = "0123456789ABCDEF";
      shown += (shown.empty() ? "" : " ") + std::string{Digits[b >> 4], Digits[b & 0xF]};
    }
    r.text = "the device holds no " + place_.format.name + " number at " + where + " (" + shown + ")";
    return r;
  }
  r.value = value;
  const std::string number = UnitValueText(*value, mac_);
  try {
    std::unique_ptr<SerialStore> own;
    if (given == nullptr) own = SerialStore::Open(target_, false);
    SerialStore* store = given != nullptr ? given : own.get();
    const auto unit = store->Unit(place_.pool, *value);
    if (!unit) {
      r.text = "the device holds " + number + " at " + where + ", a number the pool " +
               place_.pool + " never gave";
      return r;
    }
    std::string text = "unit " + number + " (given " + unit->taken;
    if (!unit->by.port.empty()) text += " to " + OneLine(unit->by.port);
    if (!unit->by.host.empty()) text += " on " + OneLine(unit->by.host);
    r.named = {{OneLine(unit->by.port), "port"}, {OneLine(unit->by.host), "host"}};
    if (!unit->by.sha256.empty()) text += ", firmware " + unit->by.sha256.substr(0, 12);
    text += ", its flash " + (unit->result == unit_result::Taken ? std::string("never said how it ended")
                                                                 : unit->result) +
            ")";
    r.text = text;
    r.result = unit->result;
    r.ok = true;
  } catch (const SerialError& e) {
    r.text = "the device holds " + number + " at " + where + ", and the pool could not be asked: " +
             e.what();
    r.unasked = true;
  }
  return r;
}

UnitNumbers::Check UnitNumbers::BeforeTake(const Read& held) const {
  Check c;
  c.named = held.named;
  const std::string place = Hex4(place_.address) +
                            (place_.format.size > 1 ? "–" + Hex4(place_.Last()) : std::string());
  // A device whose number is not known could be a unit already: no new number over it.
  if (held.unread) {
    c.refusal = Refusal{"the page of the number's place " + place + " did not read the same "
                        "twice, so whether the device is a unit already is not known; no number "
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
    c.refusal = Refusal{"the device already holds " + held.text +
                            "; a unit keeps its number: to load new firmware into it, flash "
                            "without --serial (the number's bytes stay as they are), and erase "
                            "it first only to give it a new number; no number was taken",
                        exit_code::BadFile};
    return c;
  }
  if (held.ok)
    c.note = "the device held " + held.text + "; it gets a new number";
  else if (held.value)
    c.note = held.text + "; it gets a number of the pool";
  return c;
}

std::string UnitFilterValue(const std::string& text) {
  const auto v = ParseUnitValue(text);
  return v ? std::to_string(*v) : std::string();
}

}  // namespace plenk
