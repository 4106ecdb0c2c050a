// Serving an application on the process's standard input and output: the stdio stream and the capabilities it asks for.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pluginsdk/plugin.h"
#include "pluginsdk/sdk.h"
#include "support/context.h"
#include "support/error.h"
#include "support/stream.h"

namespace talvane::applicationsdk {

// The eight capabilities every stdio-served plugin asks for, in order.
const std::vector<std::string>& defaultStdioCapabilities();

// The defaults followed by `extra`, without empty names and without repeats
// (compared exactly; the first occurrence keeps its place).
std::vector<std::string> stdioCapabilities(const std::vector<std::string>& extra);

// Reads one descriptor and writes another as one byte stream. Close does
// nothing, so standard input and output stay open after the connection over
// them is closed; InterruptRead ends reading instead (the pending and every
// later Read report the end of the stream). Thread-safe.
class stdioRW : public support::ByteStream, public pluginsdk::ReadInterruptible, public pluginsdk::InputEndVisible {
 public:
  stdioRW(int readFd, int writeFd);
  ~stdioRW() override;
  stdioRW(const stdioRW&) = delete;
  stdioRW& operator=(const stdioRW&) = delete;

  support::Result<size_t> Read(char* buffer, size_t size) override;
  support::Status Write(const char* data, size_t size) override;
  support::Status Close() override;
  void InterruptRead() override;
  // The read descriptor reports a hang-up: a pipe whose writers are gone, a socket shut for
  // writing by its peer, a terminal hung up.
  bool InputEnded() const override;

 private:
  const int readFd;
  support::FdStream writer;  // writes writeFd; never closes it
  int wakeRead = -1;         // a pipe whose readability ends reading
  int wakeWrite = -1;
};

// ServeStdioWithCapabilities over any stream: NewSDK, SetCapsWanted with
// stdioCapabilities(extra), then ServeRW(ctx, rw).
support::Status serveWithCapabilities(const support::Context& ctx, std::shared_ptr<pluginsdk::Plugin> plugin,
                                      const std::vector<std::string>& extraCapabilities,
                                      std::shared_ptr<support::ByteStream> rw);

}  // namespace talvane::applicationsdk
