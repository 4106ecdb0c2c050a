// Large scratch buffers of the encoders, kept between encodes so their pages are not faulted in anew each time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

namespace talvane::image {

struct FreeDeleter {
  void operator()(uint8_t* p) const { std::free(p); }
};

// An uninitialised buffer of at least `capacity` bytes; `data` is null when memory ran out.
struct ScratchBuffer {
  std::unique_ptr<uint8_t[], FreeDeleter> data;
  size_t capacity = 0;
  // How far from the start the buffer has ever been written: the memory it holds. A deflate
  // output sized for the worst case is mostly never touched, so the pool counts this, not the
  // capacity. Whoever writes reports it through Wrote before handing the buffer back.
  size_t written = 0;

  void Wrote(size_t bytes) { written = bytes > written ? bytes : written; }
};

// A buffer of at least `size` bytes: a kept one when one is large enough, else a new one. A new
// buffer of a few MiB sits on 2 MiB boundaries and is offered to the kernel for huge pages, so
// faulting it in costs a few faults instead of one per 4 KiB. Thread-safe.
ScratchBuffer TakeScratch(size_t size);

// Hands a buffer back for later encodes. The pool keeps at most kKeptScratchBytes written in all
// and frees what does not fit, largest buffers kept first. Thread-safe.
void ReturnScratch(ScratchBuffer buffer);

// About the compressed size of a 4K screenshot plus the filter buffers of two threads: a busy
// 4K desktop encodes without new pages, and an idle plugin holds at most this much more.
constexpr size_t kKeptScratchBytes = size_t{24} << 20;

}  // namespace talvane::image
