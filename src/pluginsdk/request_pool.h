// Host requests from the moment they are read until their reply is handed over: the table by ID, bounded lanes served by a few workers each, and the line of answers given without running.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pluginbus/envelope.h"
#include "support/context.h"
#include "support/error.h"

namespace talvane::pluginsdk {

// How many host requests run at once and how many may wait for a worker. docs/HACKING.md
// ("Request workers") gives the measurements behind the defaults.
struct RequestLimits {
  // Tool, hook and transmission requests (and unknown subjects) running at once. Desktop tools
  // take the application's action lock in turn anyway; more than one worker lets a short call
  // reach that lock while another call runs.
  size_t callWorkers = 4;
  // Calls waiting for a worker; one more is answered with ErrPluginBusy at once.
  size_t callQueue = 256;
  // The frame bytes of the calls waiting for a worker: a call that would take the waiting ones
  // past this is answered with ErrPluginBusy like one that finds the queue full (a call finding
  // the queue empty always waits, and a frame is at most 16 MiB). Large frames fill memory long
  // before they fill the queue's count: 256 calls of 256 KiB are 64 MiB.
  size_t callQueueBytes = 32u << 20;
  // The four lifecycle subjects run on workers of their own, so an unload or a configuration
  // change is never stuck behind tool calls.
  size_t lifecycleWorkers = 2;
  size_t lifecycleQueue = 32;
  size_t lifecycleQueueBytes = 32u << 20;
  // Answers given without running (busy, or cancelled while queued) that wait to be written;
  // each keeps only the request's ID and subject. Beyond this the read task waits for the
  // backlog to shrink before it answers more: the host is then not reading what the plugin
  // writes. That wait also ends at the end of input (see Hooks::inputEnded) and when the pool
  // closes, so reading always reaches the end of the stream; while a shutdown runs it allows
  // more (StopThrottlingReads).
  size_t answerBacklog = 1024;
  // A worker with nothing to do ends after this long; the next request starts one again.
  std::chrono::milliseconds idleLinger{2000};
};

// The answer to a request that found its lane full: "plugin is busy: too many requests are
// waiting; retry later". Recognised with Error::Is.
const support::Error& ErrPluginBusy();

// Where a request waits and runs.
enum class RequestLane { kCalls, kLifecycle };

// One host request in the pool. The pool's lock guards `refusal`, `stage` and `place`; the rest
// is fixed once the request is admitted.
struct HostRequest {
  // Waiting in its lane, running on a worker, waiting in the answer line to be refused, done.
  enum class Stage { kQueued, kRunning, kAnswering, kFinished };

  // Once the request is refused (in the answer line), only what its answer needs: ID, kind and subject.
  pluginbus::Envelope envelope;
  size_t frameBytes = 0;  // the size of the frame it came in, counted against its lane's byte limit while queued
  support::Context ctx = support::Context::Background();  // ends when the host cancels it, at shutdown, or once it has finished
  support::CancelFunc cancel;
  RequestLane lane = RequestLane::kCalls;
  // Set for an answer given without running: the reason the request is refused.
  std::optional<support::Error> refusal;

  Stage stage = Stage::kQueued;
  std::list<std::shared_ptr<HostRequest>>::iterator place;  // in its lane, the running list or the answer line
};

// Admits host requests on the read task and runs them on a few workers per lane. Every admitted
// request gets exactly one reply: its own when it runs, or a refusal when it is cancelled while
// still queued, finds its lane full, or arrives after the pool has closed. All operations are
// thread-safe; none blocks on a request's work, and the pool's lock is never held while calling
// a hook.
//
// With StartReading the read task itself moves among the call lane's threads (leader and
// followers): the thread that read a tool call while no other call runs or waits runs it itself,
// and an idle worker of the lane (or a new thread) takes over reading, so a call reaches its tool
// without waiting for another thread to wake. The reading thread is not counted among the lane's
// workers; at most the lane's workers run requests at once, as without it.
class RequestPool {
 public:
  struct Hooks {
    // Starts a thread running `body`; false when none could be started.
    std::function<bool(std::function<void()>)> startThread;
    // Runs a request to its reply (on a worker).
    std::function<void(HostRequest&)> run;
    // Replies to a request that does not run, for `refusal` (on the answer thread).
    std::function<void(const pluginbus::Envelope&, const support::Error& refusal)> refuse;
    // With StartReading: reads on this thread, admitting what it reads, until an Admit told it
    // to run its request here (then it returns true once it has stopped reading) or reading has
    // ended for good (false).
    std::function<bool()> read;
    // Whether the host has closed its end of the input; a look that never waits. While the read
    // task waits for room in the answer line it reads nothing, so the end of input would not be
    // seen; this look is how that wait sees it. Empty: the end is seen only by reading.
    std::function<bool()> inputEnded;
  };

  RequestPool(RequestLimits limits, Hooks hooks);
  ~RequestPool();
  RequestPool(const RequestPool&) = delete;
  RequestPool& operator=(const RequestPool&) = delete;

  // Starts a thread of the call lane that takes up reading through the read hook; after that,
  // Admit is to be called only by the thread reading there. False when no thread could be
  // started: the caller then reads on a thread of its own, and requests are queued as usual.
  bool StartReading();

  // Registers the request under its ID (replacing an entry with the same ID) with a context
  // derived from `parent`, and queues it on `lane`, all before returning, so a CANCEL read
  // right behind it finds it. A full lane answers it busy instead; the read task then waits
  // only while the answer backlog is over its limit (see RequestLimits::answerBacklog).
  // True when, reading in the pool, the calling thread is to run the request itself: it is then
  // registered as running, and the read hook must stop reading and return true.
  // `frameBytes` is the size of the frame the request came in, counted against the lane's byte
  // limit while it waits.
  bool Admit(pluginbus::Envelope envelope, const support::Context& parent, RequestLane lane, size_t frameBytes = 0);

  // A CANCEL for `id`: a queued request leaves its queue and is answered with "context
  // canceled" without running; a running one has its context cancelled and still sends its
  // own reply. An ID not in the table changes nothing.
  void Cancel(const std::string& id);

  // The shutdown's cancellation: every queued request is answered as cancelled, every running
  // one has its context cancelled, and the table is left empty. Requests admitted later are
  // served as usual.
  void CancelAll();

  // The read task waits for room in the answer line only past eight times its backlog from now
  // on (a shutdown has begun: its calls to the host need their replies read), until
  // ResumeThrottlingReads.
  void StopThrottlingReads();
  void ResumeThrottlingReads();

  // Serving is over: queued and later requests are answered as cancelled, the read task stops
  // waiting for the answer backlog, and the workers end once their current request is done.
  // Running requests are not cancelled here. The answer thread ends when its line is empty.
  void Close();

  // The number of worker threads alive in `lane` (for tests).
  size_t Workers(RequestLane lane) const;

 private:
  using Queue = std::list<std::shared_ptr<HostRequest>>;
  enum LaneIndex { kCallsLane, kLifecycleLane, kAnswerLane, kLaneCount };

  struct Lane {
    size_t maxWorkers = 1;
    size_t capacity = 0;
    size_t capacityBytes = SIZE_MAX;
    Queue queue;
    size_t queuedBytes = 0;  // frame bytes of the queued requests (call and lifecycle lanes)
    size_t workers = 0;  // alive, idle or busy
    size_t idle = 0;     // waiting for work
    std::condition_variable work;
  };

  static LaneIndex indexOf(RequestLane lane) { return lane == RequestLane::kCalls ? kCallsLane : kLifecycleLane; }

  // With mu_ held: queues `request` on `lane` and says whether a worker must be started for it.
  // An idle worker is woken here, or, with `wakeLater`, left for the caller to wake with
  // `work.notify_one()` once it has released mu_ (*wakeLater is then set).
  bool queueLocked(LaneIndex lane, const std::shared_ptr<HostRequest>& request, bool* wakeLater = nullptr);
  // What refusals took out of their requests, freed once mu_ is released.
  using Released = std::vector<pluginbus::Envelope>;
  // With mu_ held: puts `request`, in no queue now, into the answer line with `refusal`, keeping
  // only what the answer needs of its envelope (the rest goes to `released`); says whether the
  // answer thread must be started.
  bool refuseLocked(const std::shared_ptr<HostRequest>& request, const support::Error& refusal, Released& released);
  // With mu_ held: refuses every request queued in the call and lifecycle lanes with `refusal`,
  // forgetting their table entries and collecting them in `taken`.
  bool refuseQueuedLocked(const support::Error& refusal, std::vector<std::shared_ptr<HostRequest>>& taken,
                          Released& released);
  // With mu_ held: takes `request` out of the queue of `lane` it waits in.
  void unqueueLocked(Lane& lane, const std::shared_ptr<HostRequest>& request);
  // With mu_ held: waits until the answer line has room, the pool closes, reading is no longer
  // throttled, or the host's input has ended (looked at while waiting).
  void waitForAnswerRoomLocked(std::unique_lock<std::mutex>& lock);
  // Starts a worker for `lane`, or settles what it would have done when no thread can start.
  void startWorker(LaneIndex lane);
  // A worker of `lane`; `reading`: a thread of the call lane started to take up reading.
  void workerLoop(LaneIndex lane, bool reading);
  // On the reading thread, which has just stopped reading to run `request`, with mu_ held:
  // hands reading to an idle worker, or starts a thread for it, and returns true with `lock`
  // released. False, with `lock` held, when no thread could be started: `request` then waits at
  // the head of its queue (or is refused when the pool has closed) and this thread reads on.
  bool handOffReading(std::unique_lock<std::mutex>& lock, const std::shared_ptr<HostRequest>& request);
  // With mu_ held: removes the table entry of `request` if it is still the request's own.
  void forgetLocked(const HostRequest& request);

  const RequestLimits limits_;
  const Hooks hooks_;

  mutable std::mutex mu_;  // guards lanes_ (queues and counts), running_, byID_, closed_, readingInPool_, takenByReader_, readerWanted_ and the stage and place of every request
  Lane lanes_[kLaneCount];
  Queue running_;  // requests a worker is running
  std::map<std::string, std::shared_ptr<HostRequest>> byID_;  // the latest queued or running request of each ID
  bool closed_ = false;
  bool inputEnded_ = false;      // seen by waitForAnswerRoomLocked; the read task no longer waits for room
  int throttlingStopped_ = 0;    // StopThrottlingReads calls not yet resumed
  // Reading in the pool: set by StartReading (only if a thread started), then fixed.
  bool readingInPool_ = false;
  // The request the reading thread admitted to run itself, until that thread has stopped reading.
  std::shared_ptr<HostRequest> takenByReader_;
  // Reading waits for an idle worker of the call lane to take it up.
  bool readerWanted_ = false;
  std::condition_variable answerSpace;  // the answer line dropped below its backlog limit, or the pool closed
};

}  // namespace talvane::pluginsdk
