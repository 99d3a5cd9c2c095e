#include "PlenkUpdateU/Desktop.h"

namespace plenk {

// Windows always has its desktop where a windowed program starts.
std::string WhyNoDesktop() { return {}; }

}  // namespace plenk
