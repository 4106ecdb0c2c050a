// Frame reading: a 4-byte big-endian length, then that many bytes of one JSON envelope.
#include "pluginbus/frame_reader.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>

#include "support/json_record.h"

namespace talvane::pluginbus {

namespace {
// A stream that keeps returning nothing without an error would spin the reader forever.
constexpr int kMaxEmptyReads = 100;
}  // namespace

FrameReader::FrameReader(std::shared_ptr<support::ByteStream> stream)
    : stream_(std::move(stream)), buffer_(kStreamBufferBytes) {}

support::Status FrameReader::fill() {
  start_ = end_ = 0;
  for (int i = 0; i < kMaxEmptyReads; ++i) {
    auto n = stream_->Read(buffer_.data(), buffer_.size());
    if (!n) return n.error();
    if (*n > 0) {
      end_ = std::min(*n, buffer_.size());
      return {};
    }
  }
  return support::Error::New("multiple Read calls return no data or error");
}

support::Status FrameReader::readFull(char* out, size_t size) {
  size_t got = 0;
  int emptyReads = 0;
  while (got < size) {
    if (start_ < end_) {
      size_t n = std::min(size - got, end_ - start_);
      std::memcpy(out + got, buffer_.data() + start_, n);
      start_ += n;
      got += n;
      continue;
    }
    support::Status err;
    if (size - got >= buffer_.size()) {
      // A large remainder goes straight into its destination instead of through the buffer.
      auto n = stream_->Read(out + got, size - got);
      if (n) {
        got += std::min(*n, size - got);
        if (*n == 0 && ++emptyReads >= kMaxEmptyReads) {
          err = support::Error::New("multiple Read calls return no data or error");
        } else {
          continue;
        }
      } else {
        err = n.error();
      }
    } else {
      err = fill();
      if (!err) continue;
    }
    if (err->Is(support::ErrEOF())) {
      return got == 0 ? support::ErrEOF() : support::ErrUnexpectedEOF();
    }
    return err;
  }
  return {};
}

support::Result<Envelope> FrameReader::ReadEnvelope() {
  unsigned char header[4];
  if (auto err = readFull(reinterpret_cast<char*>(header), sizeof header)) return *err;
  uint32_t length = (uint32_t(header[0]) << 24) | (uint32_t(header[1]) << 16) | (uint32_t(header[2]) << 8) |
                    uint32_t(header[3]);
  if (length == 0 || length > kMaxFrameBytes) {
    return support::Error::New("invalid frame length " + std::to_string(length));
  }
  // Left uninitialised: zero-filling up to 16 MiB would touch every page even
  // when the stream ends a few bytes in.
  std::unique_ptr<char[]> payload(new char[length]);
  if (auto err = readFull(payload.get(), length)) return *err;
  auto envelope = support::DecodeJson<Envelope>(std::string_view(payload.get(), length));
  if (!envelope) return envelope.error().Wrap("decode envelope");
  lastFrameBytes_ = length;
  return std::move(envelope).value();
}

}  // namespace talvane::pluginbus
