// Version 4 UUIDs: 122 random bits from the kernel, or a sequence from one draw, with the version and variant bits set.
#include "support/uuid.h"

#include <fcntl.h>
#include <sys/random.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <random>

namespace talvane::support {

namespace {

// Fills `buffer` from getrandom(2), else /dev/urandom, else the library's
// random device; a UUID must never be left zeroed.
void FillRandom(uint8_t* buffer, size_t size) {
  size_t done = 0;
  while (done < size) {
    ssize_t n = ::getrandom(buffer + done, size - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    done += static_cast<size_t>(n);
  }
  if (done == size) return;
  int fd = ::open("/dev/urandom", O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    while (done < size) {
      ssize_t n = ::read(fd, buffer + done, size - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += static_cast<size_t>(n);
    }
    ::close(fd);
  }
  if (done == size) return;
  std::random_device device;
  for (; done < size; ++done) buffer[done] = static_cast<uint8_t>(device());
}

// The canonical text of `bytes` with the version 4 and RFC 4122 variant bits set.
std::string FormatV4(uint8_t* bytes) {
  bytes[6] = static_cast<uint8_t>((bytes[6] & 0x0F) | 0x40);  // version 4
  bytes[8] = static_cast<uint8_t>((bytes[8] & 0x3F) | 0x80);  // RFC 4122 variant
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(36);
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out.push_back('-');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0F]);
  }
  return out;
}

}  // namespace

std::string NewUUIDv4() {
  uint8_t bytes[16];
  FillRandom(bytes, sizeof bytes);
  return FormatV4(bytes);
}

UUIDSequence::UUIDSequence() {
  uint8_t bytes[16];
  FillRandom(bytes, sizeof bytes);
  for (int i = 0; i < 8; ++i) {
    high_ = (high_ << 8) | bytes[i];
    low_ = (low_ << 8) | bytes[8 + i];
  }
}

std::string UUIDSequence::Next() {
  // The counter only reaches the variant bits of the low half after 2^62 IDs.
  const uint64_t low = low_ + next_.fetch_add(1, std::memory_order_relaxed);
  uint8_t bytes[16];
  for (int i = 0; i < 8; ++i) {
    bytes[i] = static_cast<uint8_t>(high_ >> (56 - 8 * i));
    bytes[8 + i] = static_cast<uint8_t>(low >> (56 - 8 * i));
  }
  return FormatV4(bytes);
}

}  // namespace talvane::support
