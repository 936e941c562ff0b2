#pragma once

namespace tovik {

// The package's version text, reported by the server and the command lines.
const char* version();

}  // namespace tovik
