// Version 4 UUIDs from the kernel's random source, one draw each or a sequence from one draw.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>

namespace talvane::support {

// A random (version 4, RFC 4122 variant) UUID in its 36-character lower-case form.
std::string NewUUIDv4();

// Version 4 UUIDs for IDs that must be distinct rather than unguessable, such as the requests of
// one connection: 128 random bits drawn once from the kernel, the low half advanced by one per
// ID, so only the construction costs a system call. Every ID of one sequence is distinct (for
// 2^62 of them). Thread-safe.
class UUIDSequence {
 public:
  UUIDSequence();
  UUIDSequence(const UUIDSequence&) = delete;
  UUIDSequence& operator=(const UUIDSequence&) = delete;
  std::string Next();

 private:
  uint64_t high_ = 0;  // fixed after construction
  uint64_t low_ = 0;   // fixed after construction
  std::atomic<uint64_t> next_{0};
};

}  // namespace talvane::support
