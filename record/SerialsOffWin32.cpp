// This build keeps no records, so it has no pools of unit numbers either: --serial and the
// serials command say so before any device is touched.

#include "record/Serials.h"

namespace plenk {

std::unique_ptr<SerialStore> SerialStore::Open(const std::string&, bool, Wait) {
  throw SerialError(SerialError::Kind::Store,
                    "this build keeps no records, so it has no pools of unit numbers");
}

}  // namespace plenk
