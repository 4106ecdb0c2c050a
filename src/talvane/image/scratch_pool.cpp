// The process's pool of kept encoder buffers: a short list under one lock, taken best-fit.
#include "talvane/image/scratch_pool.h"

#include <sys/mman.h>

#include <algorithm>
#include <mutex>
#include <vector>

namespace talvane::image {
namespace {

struct Pool {
  std::mutex mu;
  std::vector<ScratchBuffer> kept;  // guarded by mu
  size_t keptBytes = 0;             // guarded by mu
};

Pool& thePool() {
  static Pool* p = new Pool;  // never destroyed: encodes may run while the process exits
  return *p;
}

ScratchBuffer allocate(size_t size) {
  constexpr size_t kHugePage = size_t{2} << 20;
  ScratchBuffer b;
  if (size < 2 * kHugePage) {
    b.data.reset(static_cast<uint8_t*>(std::malloc(size)));
    b.capacity = b.data ? size : 0;
    return b;
  }
  const size_t rounded = (size + kHugePage - 1) / kHugePage * kHugePage;
  b.data.reset(static_cast<uint8_t*>(std::aligned_alloc(kHugePage, rounded)));
  if (b.data) madvise(b.data.get(), rounded, MADV_HUGEPAGE);  // advice only: failure changes nothing
  b.capacity = b.data ? rounded : 0;
  return b;
}

}  // namespace

ScratchBuffer TakeScratch(size_t size) {
  Pool& p = thePool();
  {
    std::lock_guard lock(p.mu);
    auto best = p.kept.end();
    for (auto it = p.kept.begin(); it != p.kept.end(); ++it) {
      if (it->capacity >= size && (best == p.kept.end() || it->capacity < best->capacity)) best = it;
    }
    if (best != p.kept.end()) {
      ScratchBuffer b = std::move(*best);
      p.kept.erase(best);
      p.keptBytes -= b.written;
      return b;
    }
  }
  return allocate(size);
}

void ReturnScratch(ScratchBuffer buffer) {
  if (!buffer.data) return;
  Pool& p = thePool();
  std::vector<ScratchBuffer> dropped;  // freed after the lock is released
  {
    std::lock_guard lock(p.mu);
    p.keptBytes += buffer.written;
    p.kept.push_back(std::move(buffer));
    std::sort(p.kept.begin(), p.kept.end(),
              [](const ScratchBuffer& a, const ScratchBuffer& b) { return a.capacity > b.capacity; });
    while (p.keptBytes > kKeptScratchBytes) {
      // The smallest go first: a large buffer spares the most page faults.
      p.keptBytes -= p.kept.back().written;
      dropped.push_back(std::move(p.kept.back()));
      p.kept.pop_back();
    }
  }
}

}  // namespace talvane::image
