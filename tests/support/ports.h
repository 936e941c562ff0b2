#pragma once
// Loopback ports for tests.

namespace tovik::testing {

// A port on 127.0.0.1 where nothing listens (bound once, then released).
int closed_loopback_port();

}  // namespace tovik::testing
