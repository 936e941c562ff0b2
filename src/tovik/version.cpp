#include "tovik/version.h"

namespace tovik {

const char* version() { return "2.0.0"; }

}  // namespace tovik
