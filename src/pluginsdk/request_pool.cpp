// The request pool: admission and cancellation on the read task, workers that start on demand and end when idle, reading handed among the call lane's threads, and the answer line.
#include "pluginsdk/request_pool.h"

#include <algorithm>
#include <iterator>
#include <utility>

namespace talvane::pluginsdk {

const support::Error& ErrPluginBusy() {
  static const support::Error err = support::Error::New("plugin is busy: too many requests are waiting; retry later");
  return err;
}

RequestPool::RequestPool(RequestLimits limits, Hooks hooks) : limits_(limits), hooks_(std::move(hooks)) {
  lanes_[kCallsLane].maxWorkers = std::max<size_t>(1, limits_.callWorkers);
  lanes_[kCallsLane].capacity = limits_.callQueue;
  lanes_[kCallsLane].capacityBytes = limits_.callQueueBytes;
  lanes_[kLifecycleLane].maxWorkers = std::max<size_t>(1, limits_.lifecycleWorkers);
  lanes_[kLifecycleLane].capacity = limits_.lifecycleQueue;
  lanes_[kLifecycleLane].capacityBytes = limits_.lifecycleQueueBytes;
  // One thread writes the refusals, in the order they were given.
  lanes_[kAnswerLane].maxWorkers = 1;
  lanes_[kAnswerLane].capacity = std::max<size_t>(1, limits_.answerBacklog);
}

// Every worker holds the SDK that owns the pool, so none is left when it is destroyed.
RequestPool::~RequestPool() = default;

bool RequestPool::StartReading() {
  if (!hooks_.read) return false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    readingInPool_ = true;
  }
  if (hooks_.startThread([this] { workerLoop(kCallsLane, true); })) return true;
  std::lock_guard<std::mutex> lock(mu_);
  readingInPool_ = false;
  return false;
}

namespace {

// How often a read task waiting for room in the answer line looks whether the input has ended.
constexpr std::chrono::milliseconds kInputEndLook{100};
// While a shutdown runs the answer line may grow to this many times its backlog before reading
// waits again: the shutdown's calls to the host need reading, and the host may not read at all.
constexpr size_t kShutdownBacklogFactor = 8;

}  // namespace

bool RequestPool::Admit(pluginbus::Envelope envelope, const support::Context& parent, RequestLane lane,
                        size_t frameBytes) {
  auto request = std::make_shared<HostRequest>();
  auto [ctx, cancel] = support::WithCancel(parent);
  request->envelope = std::move(envelope);
  request->frameBytes = frameBytes;
  request->ctx = ctx;
  request->cancel = cancel;
  request->lane = lane;

  LaneIndex index = indexOf(lane);
  bool start = false;
  bool refused = true;
  bool wake = false;
  bool runHere = false;
  Released released;
  {
    std::unique_lock<std::mutex> lock(mu_);
    const Lane& target = lanes_[index];
    // A request finding its lane empty always waits there, whatever its size.
    const bool full = target.queue.size() >= target.capacity ||
                      (!target.queue.empty() && target.queuedBytes + frameBytes > target.capacityBytes);
    if (closed_) {
      start = refuseLocked(request, support::ErrCanceled(), released);
      index = kAnswerLane;
    } else if (full) {
      // Every busy answer is one more frame for the host to read; a host that reads nothing
      // must not grow the line without end, so reading waits here until it shrinks.
      waitForAnswerRoomLocked(lock);
      start = refuseLocked(request, ErrPluginBusy(), released);
      index = kAnswerLane;
    } else {
      byID_[request->envelope.ID] = request;
      Lane& calls = lanes_[kCallsLane];
      // The reading thread runs the call itself when the lane has nothing else to do: no call
      // runs or waits. Each time it does, another thread must wake to read on; while calls
      // follow one another closely, the workers take them from the queue without waking.
      if (readingInPool_ && index == kCallsLane && calls.queue.empty() && calls.workers == calls.idle) {
        request->stage = HostRequest::Stage::kRunning;
        running_.push_back(request);
        request->place = std::prev(running_.end());
        ++calls.workers;  // the reading thread becomes one of the lane's workers
        takenByReader_ = request;
        runHere = true;
      } else {
        start = queueLocked(index, request, &wake);
      }
      refused = false;
    }
  }
  // Woken after the lock is released: a worker woken under it would block on the lock at once,
  // and both threads would pay a futex call for that contention on every request.
  if (wake) lanes_[index].work.notify_one();
  if (refused) request->cancel();  // its context never serves a call
  released.clear();
  if (start) startWorker(index);
  return runHere;
}

void RequestPool::waitForAnswerRoomLocked(std::unique_lock<std::mutex>& lock) {
  const Lane& answers = lanes_[kAnswerLane];
  auto done = [&] {
    const size_t room = throttlingStopped_ > 0 ? answers.capacity * kShutdownBacklogFactor : answers.capacity;
    return closed_ || inputEnded_ || answers.queue.size() < room;
  };
  while (!done()) {
    if (answerSpace.wait_for(lock, kInputEndLook, done) || !hooks_.inputEnded) continue;
    // Looked at without the lock: it is a system call.
    lock.unlock();
    const bool ended = hooks_.inputEnded();
    lock.lock();
    // What is still buffered in the input is read to its end without waiting again: the stream
    // holds a bounded amount, and the shutdown that follows cancels what runs.
    if (ended) inputEnded_ = true;
  }
}

void RequestPool::StopThrottlingReads() {
  std::lock_guard<std::mutex> lock(mu_);
  ++throttlingStopped_;
  answerSpace.notify_all();
}

void RequestPool::ResumeThrottlingReads() {
  std::lock_guard<std::mutex> lock(mu_);
  if (throttlingStopped_ > 0) --throttlingStopped_;
}

void RequestPool::Cancel(const std::string& id) {
  std::shared_ptr<HostRequest> request;
  bool startAnswer = false;
  Released released;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = byID_.find(id);
    if (it == byID_.end()) return;
    request = it->second;
    if (request->stage == HostRequest::Stage::kQueued) {
      unqueueLocked(lanes_[indexOf(request->lane)], request);
      byID_.erase(it);
      startAnswer = refuseLocked(request, support::ErrCanceled(), released);
    }
  }
  request->cancel();
  released.clear();
  if (startAnswer) startWorker(kAnswerLane);
}

void RequestPool::CancelAll() {
  std::vector<std::shared_ptr<HostRequest>> cancelled;
  bool startAnswer = false;
  Released released;
  {
    std::lock_guard<std::mutex> lock(mu_);
    startAnswer = refuseQueuedLocked(support::ErrCanceled(), cancelled, released);
    cancelled.insert(cancelled.end(), running_.begin(), running_.end());
    byID_.clear();
  }
  for (const auto& request : cancelled) request->cancel();
  if (startAnswer) startWorker(kAnswerLane);
}

void RequestPool::Close() {
  std::vector<std::shared_ptr<HostRequest>> refused;
  bool startAnswer = false;
  Released released;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    startAnswer = refuseQueuedLocked(support::ErrCanceled(), refused, released);
    for (Lane& lane : lanes_) lane.work.notify_all();
    answerSpace.notify_all();
  }
  for (const auto& request : refused) request->cancel();
  if (startAnswer) startWorker(kAnswerLane);
}

size_t RequestPool::Workers(RequestLane lane) const {
  std::lock_guard<std::mutex> lock(mu_);
  return lanes_[indexOf(lane)].workers;
}

bool RequestPool::queueLocked(LaneIndex index, const std::shared_ptr<HostRequest>& request, bool* wakeLater) {
  Lane& lane = lanes_[index];
  lane.queue.push_back(request);
  request->place = std::prev(lane.queue.end());
  request->stage = index == kAnswerLane ? HostRequest::Stage::kAnswering : HostRequest::Stage::kQueued;
  if (index != kAnswerLane) lane.queuedBytes += request->frameBytes;
  // Idle workers will take what is queued; a worker is started only for what they cannot, and
  // counted at once, so requests queued before it runs do not start more than are needed.
  const bool start = lane.queue.size() > lane.idle && lane.workers < lane.maxWorkers;
  if (start) ++lane.workers;
  if (lane.idle > 0) {
    if (wakeLater != nullptr) {
      *wakeLater = true;
    } else {
      lane.work.notify_one();
    }
  }
  return start;
}

void RequestPool::unqueueLocked(Lane& lane, const std::shared_ptr<HostRequest>& request) {
  lane.queue.erase(request->place);
  lane.queuedBytes -= request->frameBytes;
}

bool RequestPool::refuseLocked(const std::shared_ptr<HostRequest>& request, const support::Error& refusal,
                               Released& released) {
  // The answer line may hold many refusals for a host that does not read them: each keeps what
  // its answer is made of, not the frame's parameters.
  pluginbus::Envelope kept;
  kept.JSONRPC = request->envelope.JSONRPC;
  kept.ID = request->envelope.ID;
  kept.Kind = request->envelope.Kind;
  kept.Method = request->envelope.Method;
  released.push_back(std::exchange(request->envelope, std::move(kept)));
  request->frameBytes = 0;
  request->refusal = refusal;
  return queueLocked(kAnswerLane, request);
}

bool RequestPool::refuseQueuedLocked(const support::Error& refusal, std::vector<std::shared_ptr<HostRequest>>& taken,
                                     Released& released) {
  bool startAnswer = false;
  for (LaneIndex index : {kCallsLane, kLifecycleLane}) {
    Queue queued;
    queued.swap(lanes_[index].queue);
    lanes_[index].queuedBytes = 0;
    for (auto& request : queued) {
      forgetLocked(*request);
      startAnswer = refuseLocked(request, refusal, released) || startAnswer;
      taken.push_back(std::move(request));
    }
  }
  return startAnswer;
}

void RequestPool::forgetLocked(const HostRequest& request) {
  auto it = byID_.find(request.envelope.ID);
  // A later request with the same ID may have taken the entry; it stays.
  if (it != byID_.end() && it->second.get() == &request) byID_.erase(it);
}

void RequestPool::startWorker(LaneIndex index) {
  if (hooks_.startThread([this, index] { workerLoop(index, false); })) return;

  // No thread could start (the process is at a limit). The lane's other workers, if any, take
  // its queue; a lane left without any answers its queue busy, and an answer line left without
  // its thread answers on this one, so no request is left without a reply.
  std::vector<std::shared_ptr<HostRequest>> refused;
  Queue unanswered;
  bool startAnswer = false;
  Released released;
  {
    std::lock_guard<std::mutex> lock(mu_);
    Lane& lane = lanes_[index];
    --lane.workers;
    if (lane.workers > 0) return;
    if (index == kAnswerLane) {
      unanswered.swap(lane.queue);
    } else {
      Queue queued;
      queued.swap(lane.queue);
      lane.queuedBytes = 0;
      for (auto& request : queued) {
        forgetLocked(*request);
        startAnswer = refuseLocked(request, ErrPluginBusy(), released) || startAnswer;
        refused.push_back(std::move(request));
      }
    }
    for (auto& request : unanswered) request->stage = HostRequest::Stage::kFinished;
    if (!unanswered.empty()) answerSpace.notify_all();
  }
  for (const auto& request : refused) request->cancel();
  released.clear();
  for (const auto& request : unanswered) hooks_.refuse(request->envelope, *request->refusal);
  if (startAnswer) startWorker(kAnswerLane);
}

bool RequestPool::handOffReading(std::unique_lock<std::mutex>& lock, const std::shared_ptr<HostRequest>& request) {
  Lane& lane = lanes_[kCallsLane];
  if (lane.idle > 0) {
    // An idle worker leaves its wait only through the predicate, which sees readerWanted_, so
    // one of them takes reading up.
    readerWanted_ = true;
    lock.unlock();
    lane.work.notify_one();
    return true;
  }
  lock.unlock();
  if (hooks_.startThread([this] { workerLoop(kCallsLane, true); })) return true;
  lock.lock();

  // No thread can take over reading, which must go on (CANCELs, replies to the plugin's own
  // calls): this thread reads on, and the request waits for a worker as if it had been queued.
  running_.erase(request->place);
  --lane.workers;
  bool startAnswer = false;
  bool start = false;
  Released released;
  if (closed_) {
    forgetLocked(*request);
    startAnswer = refuseLocked(request, support::ErrCanceled(), released);
  } else {
    lane.queue.push_front(request);
    request->place = lane.queue.begin();
    request->stage = HostRequest::Stage::kQueued;
    lane.queuedBytes += request->frameBytes;
    start = lane.workers < lane.maxWorkers && lane.queue.size() > lane.idle;
    if (start) ++lane.workers;
    if (lane.idle > 0) lane.work.notify_one();
  }
  lock.unlock();
  released.clear();
  if (startAnswer) startWorker(kAnswerLane);
  if (start) startWorker(kCallsLane);
  lock.lock();
  return false;
}

void RequestPool::workerLoop(LaneIndex index, bool reading) {
  std::unique_lock<std::mutex> lock(mu_);
  Lane& lane = lanes_[index];
  // Runs a running request with the lock released, and takes the lock back to retire it.
  auto runRequest = [&](const std::shared_ptr<HostRequest>& request) {
    hooks_.run(*request);
    // Whatever the request did, its context ends and it leaves the table.
    request->cancel();
    lock.lock();
    running_.erase(request->place);
    request->stage = HostRequest::Stage::kFinished;
    forgetLocked(*request);
  };
  for (;;) {
    std::shared_ptr<HostRequest> request;
    if (reading) {
      lock.unlock();
      const bool yielded = hooks_.read();
      lock.lock();
      if (!yielded) return;  // reading has ended for good; the reading thread was no worker
      request = std::move(takenByReader_);
      if (!request || !handOffReading(lock, request)) continue;  // this thread reads on
      reading = false;
      // The lock stays released from the hand-over on: taking it back there could wait for the
      // woken follower, which takes it on its way out of the wait.
      runRequest(request);
      continue;
    } else {
      // Reading waiting for a thread comes before any queued work: it carries the CANCELs and
      // the replies that running requests may wait for.
      auto readingWaits = [&] { return index == kCallsLane && readerWanted_; };
      if (lane.queue.empty() && !readingWaits()) {
        ++lane.idle;
        lane.work.wait_for(lock, limits_.idleLinger,
                           [&] { return !lane.queue.empty() || closed_ || readingWaits(); });
        --lane.idle;
      }
      if (readingWaits()) {
        readerWanted_ = false;
        --lane.workers;  // the reading thread is not one of the lane's workers
        reading = true;
        continue;
      }
      if (lane.queue.empty()) {  // idle past the linger, or the pool closed
        --lane.workers;
        return;
      }
      request = std::move(lane.queue.front());
      lane.queue.pop_front();
      if (index != kAnswerLane) lane.queuedBytes -= request->frameBytes;

      if (index == kAnswerLane) {
        request->stage = HostRequest::Stage::kFinished;
        if (lane.queue.size() + 1 == lane.capacity) answerSpace.notify_all();
        const support::Error refusal = *request->refusal;
        lock.unlock();
        hooks_.refuse(request->envelope, refusal);
        lock.lock();
        continue;
      }

      request->stage = HostRequest::Stage::kRunning;
      running_.push_back(request);
      request->place = std::prev(running_.end());
    }
    lock.unlock();
    runRequest(request);
  }
}

}  // namespace talvane::pluginsdk
