// Test helpers for the bus: raw frames, scripted in-memory streams and a raw peer on a socketpair.
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "support/error.h"
#include "support/stream.h"

namespace talvane::pluginbus::testing {

inline std::string FrameHeader(uint32_t length) {
  return std::string{char(length >> 24), char(length >> 16), char(length >> 8), char(length)};
}

inline std::string Frame(std::string_view payload) {
  return FrameHeader(static_cast<uint32_t>(payload.size())) + std::string(payload);
}

// Hands out the scripted chunks one Read at a time (a chunk larger than the
// request is handed out in parts), then fails with `end`. Writes are recorded
// one entry per Write call and fail with `writeError` when it is set.
class ScriptedStream : public support::ByteStream {
 public:
  explicit ScriptedStream(std::vector<std::string> chunks = {}, support::Error end = support::ErrEOF())
      : chunks_(chunks.begin(), chunks.end()), end_(std::move(end)) {}

  support::Result<size_t> Read(char* buffer, size_t size) override {
    std::lock_guard<std::mutex> lock(mu_);
    ++reads_;
    if (chunks_.empty()) return end_;
    std::string& chunk = chunks_.front();
    size_t n = std::min(size, chunk.size());
    chunk.copy(buffer, n);
    chunk.erase(0, n);
    if (chunk.empty()) chunks_.pop_front();
    return n;
  }
  support::Status Write(const char* data, size_t size) override {
    std::lock_guard<std::mutex> lock(mu_);
    if (writeError_) return writeError_;
    writes_.emplace_back(data, size);
    return {};
  }
  support::Status Close() override { return {}; }

  void FailWrites(support::Error err) {
    std::lock_guard<std::mutex> lock(mu_);
    writeError_ = std::move(err);
  }
  std::vector<std::string> Writes() const {
    std::lock_guard<std::mutex> lock(mu_);
    return writes_;
  }
  std::string Written() const {
    std::string all;
    for (const auto& w : Writes()) all += w;
    return all;
  }
  int Reads() const {
    std::lock_guard<std::mutex> lock(mu_);
    return reads_;
  }

 private:
  mutable std::mutex mu_;
  std::deque<std::string> chunks_;
  support::Error end_;
  support::Status writeError_;
  std::vector<std::string> writes_;
  int reads_ = 0;
};

// The far end of a socketpair, reading and writing raw bytes.
class RawPeer {
 public:
  explicit RawPeer(int fd) : fd_(fd) {}
  ~RawPeer() { Close(); }

  void Write(std::string_view bytes) {
    while (!bytes.empty()) {
      ssize_t n = ::write(fd_, bytes.data(), bytes.size());
      if (n < 0 && errno == EINTR) continue;
      ASSERT_GT(n, 0) << "peer write failed";
      bytes.remove_prefix(size_t(n));
    }
  }
  // Writes the bytes one at a time, so the reader sees every possible split.
  void WriteByteByByte(std::string_view bytes) {
    for (char c : bytes) Write(std::string_view(&c, 1));
  }

  // The next frame's payload; fails the test when none arrives within 10 s.
  std::string ReadFrame() {
    std::string header = readExactly(4);
    if (header.size() != 4) return {};
    uint32_t length = (uint32_t(uint8_t(header[0])) << 24) | (uint32_t(uint8_t(header[1])) << 16) |
                      (uint32_t(uint8_t(header[2])) << 8) | uint32_t(uint8_t(header[3]));
    return readExactly(length);
  }

  // Stops writing: the connection reads a clean end of stream.
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  void Close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  std::string readExactly(size_t size) {
    std::string out;
    while (out.size() < size) {
      pollfd p{fd_, POLLIN, 0};
      int ready = ::poll(&p, 1, 10000);
      if (ready <= 0) {
        ADD_FAILURE() << "peer: no data within 10 s";
        return out;
      }
      char buf[65536];
      ssize_t n = ::read(fd_, buf, std::min(sizeof buf, size - out.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        ADD_FAILURE() << "peer: stream ended";
        return out;
      }
      out.append(buf, size_t(n));
    }
    return out;
  }

  int fd_;
};

}  // namespace talvane::pluginbus::testing
