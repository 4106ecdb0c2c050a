// The bus connection: calls with reply slots, read turns and the read loop's routing, and closing once.
#include "pluginbus/conn.h"

#include <semaphore.h>

#include <condition_variable>
#include <ctime>
#include <utility>
#include <variant>


namespace talvane::pluginbus {

const support::Error& ErrConnectionClosed() {
  static const support::Error err = support::Error::New("pluginbus: connection closed");
  return err;
}

// Room for one item: a reply, or the no-envelope marker that releases a call
// when the connection closes. Offering never blocks; a second item is dropped.
// The one waiting call sleeps on a semaphore rather than a condition variable:
// a thread woken from a condition variable takes its mutex back marked as
// contended, so its next unlock costs a futex call on every reply.
struct Conn::ReplySlot {
  struct NoEnvelope {};
  using Item = std::variant<Envelope, NoEnvelope>;

  ReplySlot() { ::sem_init(&wake, 0, 0); }
  ~ReplySlot() { ::sem_destroy(&wake); }
  ReplySlot(const ReplySlot&) = delete;
  ReplySlot& operator=(const ReplySlot&) = delete;

  std::mutex mu;             // guards item
  std::optional<Item> item;
  sem_t wake;                // posted for each item offered and each cancellation of the wait
  ReplyHook onReply;         // set before the slot is registered, then taken by the read loop

  void Offer(Item offered) {
    {
      std::lock_guard<std::mutex> lock(mu);
      if (item) return;
      item = std::move(offered);
    }
    ::sem_post(&wake);
  }

  // Waits until an item is there (checked first, so it wins over an ended
  // context) or `ctx` ends, and takes it; the context's error otherwise.
  support::Result<Item> Take(const support::Context& ctx, const std::shared_ptr<ReplySlot>& self) {
    std::weak_ptr<ReplySlot> weak = self;
    const std::optional<uint64_t> registration = ctx.OnCancel([weak] {
      if (auto slot = weak.lock()) ::sem_post(&slot->wake);
    });
    const std::optional<support::Clock::time_point> deadline = ctx.Deadline();
    support::Result<Item> taken = support::ErrCanceled();
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(mu);
        if (item) {
          taken = std::move(*item);
          break;
        }
      }
      if (auto err = ctx.Err()) {
        taken = *err;
        break;
      }
      if (deadline) {
        // steady_clock is CLOCK_MONOTONIC on Linux.
        const auto since = deadline->time_since_epoch();
        const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
        const timespec until{static_cast<time_t>(seconds.count()),
                             static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count())};
        (void)::sem_clockwait(&wake, CLOCK_MONOTONIC, &until);  // woken, timed out or interrupted: look again
      } else {
        (void)::sem_wait(&wake);
      }
    }
    if (registration) ctx.RemoveOnCancel(*registration);
    return taken;
  }
};

// An event callback with a count of its running invocations, so a call does
// not return (and free what its callback refers to) while the callback runs.
struct Conn::StreamEntry {
  explicit StreamEntry(EventCallback cb) : callback(std::move(cb)) {}
  const EventCallback callback;
  std::mutex mu;  // guards active and running
  std::condition_variable idle;
  bool active = true;
  int running = 0;
};

std::shared_ptr<Conn> Conn::NewConn(std::string id, std::shared_ptr<support::ByteStream> rw,
                                    IncomingHandler onIncoming) {
  return std::shared_ptr<Conn>(new Conn(std::move(id), std::move(rw), std::move(onIncoming)));
}

Conn::Conn(std::string id, std::shared_ptr<support::ByteStream> rw, IncomingHandler onIncoming)
    : id_(std::move(id)),
      rw_(std::move(rw)),
      reader_(rw_),
      writer_(rw_),
      log_(support::DefaultLogger().With("component", "pluginbus.conn").With("conn", id_)),
      onIncoming_(std::move(onIncoming)) {}

void Conn::SetPluginID(std::string id) {
  std::lock_guard<std::mutex> lock(mu_);
  pluginID_ = std::move(id);
}

std::string Conn::PluginID() const {
  std::lock_guard<std::mutex> lock(mu_);
  return pluginID_;
}

void Conn::SetCapsGranted(const std::vector<std::string>& caps) {
  std::lock_guard<std::mutex> lock(mu_);
  if (!hello_) hello_.emplace();
  hello_->CapsGranted = caps;
}

const std::string& Conn::ID() const { return id_; }

support::Status Conn::Send(const Envelope& envelope) {
  if (auto err = writer_.WriteEnvelope(envelope)) return err;
  observe(EnvelopeDirection::kOut, envelope);
  return {};
}

CallResult Conn::CallStream(const support::Context& ctx, std::string method, support::Json params,
                            std::chrono::nanoseconds timeout, EventCallback onEvent, ReplyHook onReply) {
  Envelope request;
  request.JSONRPC = "2.0";
  request.Kind = std::string(kKindRequest);
  request.ID = callIDs_.Next();
  request.Method = std::move(method);
  request.Params = std::move(params);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!pluginID_.empty()) request.Meta.PluginID = pluginID_;
    if (hello_ && !hello_->CapsGranted.empty()) request.Meta.Caps = hello_->CapsGranted;
  }

  auto slot = std::make_shared<ReplySlot>();
  slot->onReply = std::move(onReply);
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_.load()) return CallResult{std::nullopt, ErrConnectionClosed()};
    pending_[request.ID] = slot;
    if (onEvent) streaming_[request.ID] = std::make_shared<StreamEntry>(std::move(onEvent));
  }
  const std::string callID = request.ID;
  struct UnregisterOnExit {
    Conn* conn;
    const std::string& callID;
    ~UnregisterOnExit() { conn->unregisterPending(callID); }
  } unregister{this, callID};

  support::Context waitCtx = ctx;
  support::CancelFunc releaseTimeout;
  if (timeout > std::chrono::nanoseconds::zero()) {
    std::tie(waitCtx, releaseTimeout) =
        support::WithTimeout(ctx, std::chrono::duration_cast<support::Clock::duration>(timeout));
  }
  struct ReleaseOnExit {
    const support::CancelFunc& cancel;
    ~ReleaseOnExit() { cancel(); }
  } release{releaseTimeout};

  if (auto err = Send(request)) return CallResult{std::nullopt, err};

  support::Result<ReplySlot::Item> item = slot->Take(waitCtx, slot);
  if (!item) {
    const support::Error waitErr = item.error();
    Envelope cancel;
    cancel.JSONRPC = "2.0";
    cancel.ID = callID;
    cancel.ReplyTo = callID;
    cancel.Kind = std::string(kKindCancel);
    (void)Send(cancel);  // the caller already has its answer: the context's error
    return CallResult{std::nullopt, waitErr};
  }
  if (std::holds_alternative<ReplySlot::NoEnvelope>(*item)) {
    return CallResult{std::nullopt, ErrConnectionClosed()};
  }
  Envelope reply = std::get<Envelope>(std::move(*item));
  if (reply.Kind == kKindError && reply.Error) {
    support::Error err = support::Error::New(reply.Error->Code + ": " + reply.Error->Message);
    return CallResult{std::move(reply), std::move(err)};
  }
  return CallResult{std::move(reply), std::nullopt};
}

void Conn::unregisterPending(const std::string& callID) {
  std::shared_ptr<StreamEntry> entry;
  {
    std::lock_guard<std::mutex> lock(mu_);
    pending_.erase(callID);
    if (auto it = streaming_.find(callID); it != streaming_.end()) {
      entry = std::move(it->second);
      streaming_.erase(it);
    }
  }
  if (entry) {
    // Bounded by the callback itself, which runs on the read loop and must return promptly.
    std::unique_lock<std::mutex> lock(entry->mu);
    entry->active = false;
    entry->idle.wait(lock, [&] { return entry->running == 0; });
  }
}

void Conn::deliver(Envelope& envelope) {
  if (envelope.Kind == kKindResponse || envelope.Kind == kKindError) {
    std::shared_ptr<ReplySlot> slot;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (auto it = pending_.find(envelope.ID); it != pending_.end()) slot = it->second;
    }
    if (slot) {
      // Only the read loop touches the hook once the slot is registered; it sees the first reply only.
      if (ReplyHook hook = std::exchange(slot->onReply, nullptr)) hook(envelope);
      slot->Offer(std::move(envelope));
    }
    return;
  }
  if (envelope.Kind == kKindEvent && !envelope.ReplyTo.empty()) {
    std::shared_ptr<StreamEntry> entry;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (auto it = streaming_.find(envelope.ReplyTo); it != streaming_.end()) entry = it->second;
    }
    if (entry) {
      {
        std::lock_guard<std::mutex> lock(entry->mu);
        // The call returned between the lookup and here: the event goes nowhere.
        if (!entry->active) return;
        ++entry->running;
      }
      entry->callback(envelope);
      {
        std::lock_guard<std::mutex> lock(entry->mu);
        --entry->running;
      }
      entry->idle.notify_all();
      return;
    }
  }
  if (envelope.Kind == kKindEvent || envelope.Kind == kKindRequest || envelope.Kind == kKindCancel ||
      envelope.Kind == kKindAck) {
    if (onIncoming_) onIncoming_(envelope);
  }
  // Any other kind, the empty one included, is dropped.
}

void Conn::ReadLoop(const support::Context& /*ctx*/) {
  while (ReadTurn() == ReadEnd::kYielded) {
  }
}

Conn::ReadEnd Conn::ReadTurn() {
  support::Status err;
  for (;;) {
    auto envelope = reader_.ReadEnvelope();
    if (!envelope) {
      err = envelope.error();
      break;
    }
    observe(EnvelopeDirection::kIn, *envelope);
    deliver(*envelope);
    if (std::exchange(yield_, false)) return ReadEnd::kYielded;
  }
  if (!err->Is(support::ErrEOF())) log_.Debug("conn.read_error", {{"err", err->Message()}});
  failPending();
  return ReadEnd::kEnded;
}

void Conn::failPending() {
  {
    std::lock_guard<std::mutex> lock(closeMu_);
    if (closed_.load()) return;
    closed_.store(true);
  }
  std::map<std::string, std::shared_ptr<ReplySlot>> released;
  {
    std::lock_guard<std::mutex> lock(mu_);
    released.swap(pending_);
  }
  for (auto& [id, slot] : released) slot->Offer(ReplySlot::NoEnvelope{});
}

support::Status Conn::Close() {
  failPending();
  return rw_->Close();
}

void Conn::SetObserver(EnvelopeObserver observer) {
  std::unique_lock<std::shared_mutex> lock(observerMu_);
  observer_ = std::move(observer);
}

void Conn::observe(EnvelopeDirection direction, const Envelope& envelope) {
  EnvelopeObserver observer;
  {
    std::shared_lock<std::shared_mutex> lock(observerMu_);
    observer = observer_;
  }
  if (observer) observer(direction, envelope);
}

}  // namespace talvane::pluginbus
