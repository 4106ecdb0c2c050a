// A System V shared-memory segment shared with one X connection, removed from the system as soon as it exists.
#include "talvane/x11/shm_segment.h"

#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "talvane/x11/display.h"

namespace talvane::x11 {

support::Result<std::unique_ptr<ShmSegment>> ShmSegment::Create(const Connection& conn, size_t bytes) {
  auto systemError = [bytes](int errnum) {
    return support::Error::New("create shared memory segment of " + std::to_string(bytes) +
                               " bytes: " + std::strerror(errnum));
  };
  const int shmid = ::shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
  if (shmid < 0) return systemError(errno);
  void* addr = ::shmat(shmid, nullptr, 0);
  const int attachErrno = errno;
  // Marked for removal at once: Linux still lets the server attach a marked segment, and from
  // here on no path, not even a crash, can leave it behind.
  ::shmctl(shmid, IPC_RMID, nullptr);
  if (addr == reinterpret_cast<void*>(-1)) return systemError(attachErrno);
  auto* data = static_cast<uint8_t*>(addr);

  xcb_connection_t* c = conn.get();
  const xcb_shm_seg_t seg = xcb_generate_id(c);
  if (seg == static_cast<xcb_shm_seg_t>(-1)) {
    ::shmdt(addr);
    if (auto err = conn.Broken()) return err->Wrap("attach shared memory");
    return support::Error::New("attach shared memory: no resource ID left");
  }
  // Writable for the server: it puts the images there.
  if (auto err = conn.Check(xcb_shm_attach_checked(c, seg, static_cast<uint32_t>(shmid), 0), "attach shared memory")) {
    ::shmdt(addr);
    return *err;
  }
  return std::unique_ptr<ShmSegment>(new ShmSegment(conn, data, bytes, seg));
}

ShmSegment::~ShmSegment() {
  // A broken connection has no server side left to detach; the server dropped it already.
  if (!conn_.Broken()) {
    xcb_shm_detach(conn_.get(), id_);
    xcb_flush(conn_.get());
  }
  ::shmdt(data_);
}

}  // namespace talvane::x11
