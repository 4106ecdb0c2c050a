// Fuzzes the frame reader: arbitrary bytes, handed out in arbitrary splits, must never crash it; whatever decodes must encode and read back unchanged.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "pluginbus/frame_reader.h"
#include "pluginbus/frame_writer.h"
#include "support/json_record.h"
#include "support/stream.h"

namespace {

using namespace talvane;

// Hands out `data` in reads of at most `chunk` bytes; collects writes.
class MemoryStream : public support::ByteStream {
 public:
  MemoryStream(std::string data, size_t chunk) : data_(std::move(data)), chunk_(chunk) {}
  support::Result<size_t> Read(char* buffer, size_t size) override {
    if (at_ >= data_.size()) return support::ErrEOF();
    size_t n = std::min({size, chunk_, data_.size() - at_});
    data_.copy(buffer, n, at_);
    at_ += n;
    return n;
  }
  support::Status Write(const char* data, size_t size) override {
    written.append(data, size);
    return {};
  }
  support::Status Close() override { return {}; }
  std::string written;

 private:
  std::string data_;
  size_t chunk_;
  size_t at_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  // The first byte picks how the stream splits the rest.
  const size_t chunk = size_t(data[0]) + 1;
  auto in = std::make_shared<MemoryStream>(std::string(reinterpret_cast<const char*>(data) + 1, size - 1), chunk);
  pluginbus::FrameReader reader(in);
  for (;;) {
    auto envelope = reader.ReadEnvelope();
    if (!envelope) break;
    auto out = std::make_shared<MemoryStream>("", 0);
    pluginbus::FrameWriter writer(out);
    if (writer.WriteEnvelope(*envelope)) continue;  // e.g. a number too large to write back
    auto again = pluginbus::FrameReader(std::make_shared<MemoryStream>(out->written, 4096)).ReadEnvelope();
    if (!again) __builtin_trap();
    if (support::EncodeJson(*again).value() != out->written.substr(4)) __builtin_trap();
  }
  return 0;
}
