// One plugin bus connection: sends envelopes, makes calls and matches their replies, and routes what it reads.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <vector>

#include "pluginbus/envelope.h"
#include "pluginbus/frame_reader.h"
#include "pluginbus/frame_writer.h"
#include "support/context.h"
#include "support/error.h"
#include "support/json.h"
#include "support/log.h"
#include "support/stream.h"
#include "support/uuid.h"

namespace talvane::pluginbus {

// The one value standing for a closed or absent connection,
// "pluginbus: connection closed"; recognise it with Is.
const support::Error& ErrConnectionClosed();

// Names a transport in HelloInfo; no values are fixed.
using Transport = std::string;

// The outcome of the handshake as the connection keeps it; only CapsGranted is filled.
struct HelloInfo {
  std::string PluginID;
  std::string Name;
  std::string Version;
  int64_t ProtocolVersion = 0;
  pluginbus::Transport Transport;
  std::vector<std::string> CapsWanted;
  std::vector<std::string> CapsGranted;
  std::chrono::nanoseconds HeartbeatInterval{0};
};

// Receives every envelope that is neither a reply nor a streamed event. The read loop is done
// with the envelope afterwards: the handler may move its contents out.
using IncomingHandler = std::function<void(Envelope&)>;
// Receives the EVENT envelopes streamed for one call.
using EventCallback = std::function<void(const Envelope&)>;
// Sees the reply to one call on the read loop task, before the waiting call is
// released and before the next frame is read.
using ReplyHook = std::function<void(const Envelope&)>;
// Sees every envelope read ("in") or written ("out").
using EnvelopeObserver = std::function<void(EnvelopeDirection, const Envelope&)>;

// What a call returns: the reply, an error, or both (an ERROR reply with a payload).
struct CallResult {
  std::optional<Envelope> reply;
  support::Status err;
};

// A bus connection over a byte stream. Made only through NewConn and owned by
// shared_ptr. All operations are thread-safe; ReadLoop runs on one task of
// the owner's. The incoming handler, event callbacks and the "in" observer
// run on the read loop task and must return promptly: no frame is read while
// they run, so they must never wait for a reply on this same connection.
class Conn {
 public:
  // Wraps `rw` in 64 KiB read and write buffers. Reads nothing, starts no task.
  // `onIncoming` may be empty.
  static std::shared_ptr<Conn> NewConn(std::string id, std::shared_ptr<support::ByteStream> rw,
                                       IncomingHandler onIncoming);

  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The plugin ID written into the metadata of every call.
  void SetPluginID(std::string id);
  std::string PluginID() const;
  // Keeps a copy of the capabilities the handshake granted; every later call carries them.
  void SetCapsGranted(const std::vector<std::string>& caps);
  const std::string& ID() const;

  // Writes one frame; the writer's error is returned unchanged. Writes on a
  // closed connection too, for as long as the stream takes the bytes.
  support::Status Send(const Envelope& envelope);
  // True once writing to the stream has failed: every later Send fails without
  // writing. A Send that failed while this is false refused its envelope
  // before writing a byte ("frame too large: ...", "encode envelope: ...").
  bool Broken() const { return writer_.Broken(); }

  // Sends a REQUEST and waits for its reply, the end of `ctx`, or `timeout`
  // (zero or less: none of its own). Errors: ErrConnectionClosed (closed before
  // or while waiting; nothing sent when closed before), the send's error,
  // "<code>: <message>" together with an ERROR reply that carries a payload,
  // or the context's error after a CANCEL for the call has been sent.
  // `onEvent` receives the EVENTs whose reply_to names this call; it is never
  // running once CallStream has returned. `onReply` sees the reply (RESPONSE
  // or ERROR) on the read loop before the call is released, so what it records
  // is in place before any later frame is routed; it may also run for a reply
  // that arrives just as the call gives up, so it must only touch what outlives
  // the call.
  CallResult CallStream(const support::Context& ctx, std::string method, support::Json params,
                        std::chrono::nanoseconds timeout, EventCallback onEvent = nullptr,
                        ReplyHook onReply = nullptr);

  // Reads and routes envelopes until a read fails, then closes the connection,
  // releasing every waiting call with ErrConnectionClosed. `ctx` is not watched.
  void ReadLoop(const support::Context& ctx);

  // How a read turn ended.
  enum class ReadEnd {
    kEnded,    // a read failed and the connection is closed, as at the end of ReadLoop
    kYielded,  // the incoming handler called YieldReading
  };
  // Reads and routes envelopes as ReadLoop does, also ending after the envelope whose incoming
  // handler called YieldReading. Reading may then go on in another thread's ReadTurn, so the
  // thread that read an envelope can go on to act on it itself; the owner makes sure that one
  // thread at a time reads, and that each turn happens after the previous one has returned.
  ReadEnd ReadTurn();
  // Called by the incoming handler: the read turn ends once the handler returns. Read loop
  // task only; ReadLoop ignores it.
  void YieldReading() { yield_ = true; }
  // The payload size of the frame whose envelope the read task is routing. Read loop task only.
  size_t IncomingFrameBytes() const { return reader_.LastFrameBytes(); }

  // Closes the connection (waiting calls get ErrConnectionClosed, new calls fail
  // at once), then closes the stream and returns that result. Safe to repeat.
  support::Status Close();

  // Installs (or, with an empty function, removes) the envelope observer.
  void SetObserver(EnvelopeObserver observer);

 private:
  struct ReplySlot;
  struct StreamEntry;

  Conn(std::string id, std::shared_ptr<support::ByteStream> rw, IncomingHandler onIncoming);

  void observe(EnvelopeDirection direction, const Envelope& envelope);
  // Routes an envelope just read; it may be moved from (into a reply slot or the handler).
  void deliver(Envelope& envelope);
  void unregisterPending(const std::string& callID);
  void failPending();

  const std::string id_;
  const std::shared_ptr<support::ByteStream> rw_;
  FrameReader reader_;  // read loop task only
  bool yield_ = false;  // read loop task only
  FrameWriter writer_;  // its own write lock
  const support::Logger log_;
  const IncomingHandler onIncoming_;
  // Call IDs: distinct v4 UUIDs without a system call each.
  support::UUIDSequence callIDs_;

  mutable std::mutex mu_;  // guards pluginID_, pending_, streaming_ and hello_
  std::string pluginID_;
  std::map<std::string, std::shared_ptr<ReplySlot>> pending_;
  std::map<std::string, std::shared_ptr<StreamEntry>> streaming_;
  std::optional<HelloInfo> hello_;

  std::mutex closeMu_;              // makes closing happen once
  std::atomic<bool> closed_{false};  // set under closeMu_, read under mu_; never cleared

  std::shared_mutex observerMu_;  // guards observer_
  EnvelopeObserver observer_;
};

}  // namespace talvane::pluginbus
