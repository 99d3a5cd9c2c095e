// What a pool says of itself, in every build: whether it can give a number as it stands, and
// why a take at another place is refused.

#include "image/UnitSerial.h"
#include "record/Serials.h"

namespace plenk {

std::string UnitPool::Damage() const {
  const std::string range = UnitValueText(first, mac) + " to " + UnitValueText(last, mac);
  if (next < first || (next > last && next - last > 1))
    return "the pool " + name + " was edited by hand: its next number " + UnitValueText(next, mac) +
           " lies outside its range " + range + ", so no number is given from it";
  if (given > 0 && highest >= next)
    return "the pool " + name + " was set back by hand: its next number " + UnitValueText(next, mac) +
           " was given already (its numbers up to " + UnitValueText(highest, mac) +
           " were), so no number is given from it";
  return {};
}

std::string PlaceText(const PoolPlace& place) {
  static constexpr char Digits[] = "0123456789ABCDEF";
  std::string text = "0x";
  for (int shift = 12; shift >= 0; shift -= 4) text += Digits[(place.address >> shift) & 0xF];
  return text + " (" + place.format + ")";
}

std::string PlaceClash(const std::string& pool, const PoolPlace& kept, const PoolPlace& asked) {
  return "the pool " + pool + " keeps its numbers at " + PlaceText(kept) + ", and --serial names " +
         PlaceText(asked) + ": read there, its units would look unnumbered and get a second number";
}

}  // namespace plenk
