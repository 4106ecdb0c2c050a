// Version 4 UUIDs from the kernel's random source.
#pragma once

#include <string>

namespace talvane::support {

// A random (version 4, RFC 4122 variant) UUID in its 36-character lower-case form.
std::string NewUUIDv4();

}  // namespace talvane::support
