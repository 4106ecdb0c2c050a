// The SDK record: construction, the configuration and capability accessors, the connection slot and the owned threads.
#include "pluginsdk/sdk.h"

#include <atomic>
#include <string>
#include <system_error>
#include <utility>

#include "pluginbus/conn.h"

namespace talvane::pluginsdk {

std::shared_ptr<SDK> SDK::New(std::shared_ptr<Plugin> plugin) {
  std::string id = plugin->PluginID();
  support::Logger log = support::DefaultLogger().With("component", "pluginsdk").With("plugin", id);
  return std::shared_ptr<SDK>(new SDK(std::move(plugin), std::move(log)));
}

SDK::SDK(std::shared_ptr<Plugin> plugin, support::Logger log) : plugin(std::move(plugin)), log(std::move(log)) {}

SDK::~SDK() { joinTasks(); }

support::Json::Object SDK::Config() const {
  std::lock_guard<std::mutex> lock(mu);
  return cfg;
}

void SDK::SetConfig(const support::Json::Object& config) { (void)setConfigCounted(config); }

uint64_t SDK::setConfigCounted(const support::Json::Object& config) {
  support::Json::Object copy = config;
  std::lock_guard<std::mutex> lock(mu);
  std::swap(cfg, copy);  // the replaced object is freed after the lock is released
  return ++cfgGeneration;
}

void SDK::restoreConfig(support::Json::Object previous, uint64_t generation) {
  std::lock_guard<std::mutex> lock(mu);
  if (cfgGeneration != generation) return;
  std::swap(cfg, previous);
  ++cfgGeneration;
}

void SDK::SetCapsWanted(const std::vector<std::string>& caps) {
  std::vector<std::string> copy = caps;
  std::lock_guard<std::mutex> lock(mu);
  capsWanted = std::move(copy);
}

void SDK::SetHostCallTimeout(std::chrono::nanoseconds timeout) {
  std::lock_guard<std::mutex> lock(mu);
  hostCallTimeout = timeout;
}

void SDK::SetRequestLimits(const RequestLimits& limits) {
  std::lock_guard<std::mutex> lock(mu);
  requestLimits = limits;
}

void SDK::setConnection(std::shared_ptr<pluginbus::Conn> c) {
  std::unique_lock<std::shared_mutex> lock(connMu);
  conn = std::move(c);
}

std::shared_ptr<pluginbus::Conn> SDK::connection() const {
  std::shared_lock<std::shared_mutex> lock(connMu);
  return conn;
}

support::Context SDK::serviceContext() const {
  return serviceCtx ? *serviceCtx : support::Context::Background();
}

namespace {

// Threads abandoned by serving that have not ended yet, across the process.
std::atomic<size_t> abandonedThreads{0};

}  // namespace

size_t AbandonedTaskThreads() { return abandonedThreads.load(); }

struct SDK::TaskPhase {
  enum : int { kRunning, kEnded, kAbandoned };
  std::atomic<int> value{kRunning};

  // The thread's last word: it has ended (and, if it was abandoned, no longer counts).
  void End() {
    if (value.exchange(kEnded) == kAbandoned) abandonedThreads.fetch_sub(1);
  }
  // Marks a running thread abandoned and counts it; false when it has ended already.
  bool Abandon() {
    abandonedThreads.fetch_add(1);  // counted first, so End never subtracts an uncounted thread
    int expected = kRunning;
    if (value.compare_exchange_strong(expected, kAbandoned)) return true;
    abandonedThreads.fetch_sub(1);
    return false;
  }
  bool Ended() const { return value.load() == kEnded; }
};

namespace {

// The shortest time between two lines about threads that could not start.
constexpr std::chrono::seconds kStartFailureLogInterval{1};

}  // namespace

bool SDK::startTask(std::function<void()> body) {
  auto phase = std::make_shared<TaskPhase>();
  std::vector<Task> finished;
  bool started = true;
  std::string startError;
  size_t failuresToLog = 0;  // the failures the line below reports; none: no line
  bool recovered = false;
  {
    std::lock_guard<std::mutex> lock(tasksMu);
    // Reap the threads whose bodies have ended; they are joined below,
    // outside the lock.
    for (auto it = tasks.begin(); it != tasks.end();) {
      if (it->phase->Ended()) {
        finished.push_back(std::move(*it));
        it = tasks.erase(it);
      } else {
        ++it;
      }
    }
    // A fault escaping a task's body is logged, never allowed to end the
    // process; a thread that cannot be started is reported to the caller (the
    // request pool then answers what it would have run). The thread holds the
    // SDK, so a thread that serving abandons never outlives it.
    try {
      tasks.push_back(Task{std::thread([self = shared_from_this(), body = std::move(body), phase,
                                        ended = taskEnded, logger = log] {
                             try {
                               body();
                             } catch (const std::exception& fault) {
                               logger.Warn("pluginsdk.task_fault", {{"err", fault.what()}});
                             } catch (...) {
                               logger.Warn("pluginsdk.task_fault", {{"err", "unknown fault"}});
                             }
                             phase->End();
                             ended->NotifyAll();
                           }),
                           phase});
    } catch (const std::system_error& err) {
      startError = err.what();
      started = false;
    }
    StartFailures& failures = startFailures;
    if (!started) ++failures.unlogged;
    const auto now = std::chrono::steady_clock::now();
    if (failures.unlogged > 0 && (!failures.logged || now - failures.lastLine >= kStartFailureLogInterval)) {
      failuresToLog = std::exchange(failures.unlogged, 0);
      recovered = started;
      failures.logged = true;
      failures.lastLine = now;
    }
  }
  // Logged outside the lock: a line is a write to standard error.
  if (failuresToLog > 0 && recovered) {
    log.Warn("pluginsdk.task_start_recovered", {{"failed_since_last_line", std::to_string(failuresToLog)}});
  } else if (failuresToLog == 1) {
    log.Warn("pluginsdk.task_start_failed", {{"err", startError}});
  } else if (failuresToLog > 1) {
    log.Warn("pluginsdk.task_start_failed", {{"err", startError}, {"count", std::to_string(failuresToLog)}});
  }
  for (auto& t : finished) t.thread.join();
  return started;
}

void SDK::joinTasks() {
  for (;;) {
    std::vector<Task> all;
    {
      std::lock_guard<std::mutex> lock(tasksMu);
      all.swap(tasks);
    }
    if (all.empty()) return;
    for (auto& t : all) {
      // Only possible when the last reference to the SDK is dropped inside
      // one of its own tasks; that thread cannot join itself.
      if (t.thread.get_id() == std::this_thread::get_id()) {
        t.thread.detach();
      } else {
        t.thread.join();
      }
    }
  }
}

void SDK::joinTasksWithin(const support::Context& ctx) {
  size_t abandoned = 0;
  for (;;) {
    std::vector<Task> all;
    {
      std::lock_guard<std::mutex> lock(tasksMu);
      all.swap(tasks);
    }
    if (all.empty()) break;
    for (auto& t : all) {
      {
        std::unique_lock<std::mutex> lock(taskEnded->mu);
        (void)support::WaitUntil(ctx, taskEnded, lock, [&] { return t.phase->Ended(); });
      }
      if (t.thread.get_id() == std::this_thread::get_id()) {
        t.thread.detach();  // as in joinTasks: a thread cannot join itself
      } else if (t.phase->Abandon()) {
        t.thread.detach();
        ++abandoned;
      } else {
        t.thread.join();
      }
    }
  }
  if (abandoned > 0) log.Warn("pluginsdk.tasks_abandoned", {{"count", std::to_string(abandoned)}});
}

void SDK::ignoringFaults(const char* op, const std::function<void()>& call) const {
  try {
    call();
  } catch (const std::exception& fault) {
    log.Warn("pluginsdk.plugin_fault", {{"op", op}, {"err", fault.what()}});
  } catch (...) {
    log.Warn("pluginsdk.plugin_fault", {{"op", op}, {"err", "unknown fault"}});
  }
}

namespace {

// Decodes one UTF-8 sequence starting at `i`; returns its code point and
// length, or U+FFFD and 1 for a byte that starts no valid sequence.
std::pair<char32_t, size_t> decodeAt(std::string_view s, size_t i) {
  auto byte = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char b0 = byte(i);
  if (b0 < 0x80) return {b0, 1};
  size_t n = b0 >= 0xF0 ? 4 : b0 >= 0xE0 ? 3 : b0 >= 0xC0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return {0xFFFD, 1};
  char32_t cp = b0 & (0x7F >> n);
  for (size_t k = 1; k < n; ++k) {
    if ((byte(i + k) & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (byte(i + k) & 0x3F);
  }
  return {cp, n};
}

// White space as Unicode's White_Space property defines it.
bool isSpace(char32_t c) {
  switch (c) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return c >= 0x2000 && c <= 0x200A;
  }
}

std::string_view trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    auto [cp, n] = decodeAt(s, start);
    if (!isSpace(cp)) break;
    start += n;
  }
  size_t end = start;  // one past the last non-space character
  for (size_t i = start; i < s.size();) {
    auto [cp, n] = decodeAt(s, i);
    i += n;
    if (!isSpace(cp)) end = i;
  }
  return s.substr(start, end - start);
}

}  // namespace

std::vector<std::string> splitCSV(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = text.find(',', start);
    std::string_view piece = trimSpace(text.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start));
    if (!piece.empty()) out.emplace_back(piece);
    if (comma == std::string_view::npos) return out;
    start = comma + 1;
  }
}

const std::vector<std::string>& builtinCapabilities() {
  static const std::vector<std::string> kCaps = {
      "tool.register", "tool.unregister", "hook.register", "hook.unregister", "perception.emit",
      "perception.route", "transmission.send", "memory.episodic.recall", "memory.episodic.search",
      "memory.episodic.store", "memory.cognitive.search", "memory.cognitive.add", "memory.cognitive.reinforce",
      "memory.sensory.push", "memory.sensory.check", "memory.users.resolve", "memory.users.set_name",
      "memory.users.link_identity", "llm.complete", "llm.stream", "event.publish", "event.subscribe",
      "event.unsubscribe", "agent.event.subscribe", "agent.event.unsubscribe", "system.ping", "system.log",
      "chain.state.get", "chain.nodes.list", "chain.node.append", "chain.child.create", "secret.get",
      "plugin.config.update", "plugin.storage.get", "plugin.storage.put", "plugin.storage.delete",
      "plugin.storage.list", "routing.bind", "routing.resolve", "routing.unbind", "routing.list", "chain.close",
      "chain.archive", "chain.delete", "skill.list", "skill.get", "skill.active.list", "skill.install",
      "skill.delete", "skill.activate", "skill.deactivate", "resource.list", "resource.read",
  };
  return kCaps;
}

}  // namespace talvane::pluginsdk
