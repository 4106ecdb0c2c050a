// The MCP session of talvane-mcp: lifecycle, dispatch of each client message, tool calls on threads of their own in arrival order, cancellation.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "support/context.h"
#include "support/json.h"
#include "talvane_mcp/client_channel.h"
#include "talvane_mcp/coordinate_scale.h"
#include "talvane_mcp/plugin_supervisor.h"
#include "talvane_mcp/protocol.h"
#include "talvane_mcp/tool_schema.h"

namespace talvane::mcp {

inline constexpr std::string_view kServerName = "talvane-mcp";

struct ServerOptions {
  int64_t maxImageBytes = 3 * 1024 * 1024;
  // Requests served at once on threads of their own (tools/list, tools/call); more are refused
  // with kServerBusy.
  size_t maxRunning = 64;
  // Relay arguments as they come, for the plugin's own lenient coercion, instead of checking
  // them against the advertised inputSchema first.
  bool lenient = false;
  Descriptions descriptions = Descriptions::kEnglish;
  // The size screenshots are scaled to; every coordinate then is in that scaled space.
  ScaleTarget scaleTarget;
  bool saveScaled = false;  // scaled screenshots also replace their files
  // The tools run on a display of the user's choosing (no --xvfb): a failure that shows no
  // display is reachable gets the hint to set DISPLAY or use --xvfb, once.
  bool hintDisplay = false;
  bool displaySet = true;  // DISPLAY is not empty
};

// Serves one client. Lines are handed in by one reading thread; initialize, ping, logging and
// notifications are answered on it at once, tools/list and tools/call run on a thread each, so
// a long tool call never holds up a ping or a cancellation. Tool calls run one after another
// in the order they arrived. A request cancelled by
// notifications/cancelled has its plugin call cancelled and gets no reply. Malformed input is
// answered with the JSON-RPC error it deserves and never ends the session. Thread-safe.
class Server {
 public:
  // `ctx` ends every request in progress when it ends (a signal, a client that has gone).
  Server(ServerOptions options, PluginSupervisor& plugin, ClientChannel& channel, support::Context ctx);
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  using ReplyFn = std::function<void(std::optional<support::Json>)>;
  // Notifications about one request (progress) on their way to the client.
  using NotifyFn = std::function<void(const support::Json&)>;

  // One line from the client, without its line feed.
  void HandleLine(std::string_view line);
  // One decoded message (not a batch) whose reply, if it gets one, goes to `reply` (called once,
  // perhaps from another thread) and whose notifications go to `notify`: a transport with a
  // stream per request (HTTP) answers each there.
  void HandleMessage(const support::Json& value, ReplyFn reply, NotifyFn notify);
  // A line longer than the reader keeps (it is dropped): answered with a parse error.
  void HandleOverlongLine(size_t limit);
  // Refuses new requests and waits for those in progress to finish (cancel `ctx` to hurry them).
  void Shutdown();

 private:
  struct Running {
    support::CancelFunc cancel;
    bool cancelledByClient = false;
  };
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  // Tool calls act on the desktop one at a time (the plugin serialises them too); this keeps
  // them in the order the client sent them, which the plugin's own lock does not promise.
  class CallOrder {
   public:
    // Takes the next place in line; the place is left by Leave (repeating it is harmless).
    uint64_t Enter();
    // Waits until every earlier place has been left, or `ctx` ends.
    support::Status WaitTurn(const support::Context& ctx, uint64_t place);
    void Leave(uint64_t place);

   private:
    std::shared_ptr<support::WaitPoint> point_ = std::make_shared<support::WaitPoint>();
    // point_->mu guards both fields.
    uint64_t next_ = 0;
    std::set<uint64_t> waiting_;
  };

  void handleValue(const support::Json& value, const ReplyFn& reply, const NotifyFn& notify);
  void handleRequest(const Message& message, const ReplyFn& reply, const NotifyFn& notify);
  // A request of the stateless revision, which names `version` in its _meta and needs no handshake.
  void handleStateless(const Message& message, const std::string& version, const ReplyFn& reply,
                       const NotifyFn& notify);
  void startCall(const Message& message, const ReplyFn& reply, const NotifyFn& notify,
                 std::optional<std::string> version);
  void handleNotification(const Message& message);
  support::Json initialize(const Message& message);
  support::Json discover(const support::Json& id);
  std::string instructions() const;
  // Runs `work` on a thread of its own under a cancellable context registered by request id,
  // for the protocol `version` (the session's when not given).
  void spawn(const Message& message, const ReplyFn& reply, std::optional<std::string> version,
             std::function<support::Json(const support::Context&, const std::string& version)> work);
  support::Json listTools(const support::Context& ctx, const support::Json& id, const support::Json& params,
                          const std::string& version);
  support::Json callTool(const support::Context& ctx, const support::Json& id, const std::string& name,
                         const support::Json::Object& args, uint64_t place, const std::string& version,
                         const support::Json& progressToken, const NotifyFn& notify);
  // The scale between desktop and screen coordinates, worked out from the displays the first
  // time a call needs it (the identity when no scale was asked for, or none can be read yet).
  CoordinateScale coordinateScale(const support::Context& ctx);
  // The hint for a failed call's text when it is the first to fail for want of a display.
  std::string displayHint(std::string_view errorText);

  const ServerOptions options_;
  PluginSupervisor& plugin_;
  ClientChannel& channel_;
  const support::Context ctx_;
  CallOrder calls_;

  std::mutex mu_;  // guards the fields below
  bool initialized_ = false;
  bool clientReady_ = false;  // notifications/initialized arrived
  std::string version_;       // the negotiated protocol version
  bool shuttingDown_ = false;
  std::map<std::string, Running> running_;  // by IdKey
  std::list<Worker> workers_;
  std::optional<CoordinateScale> scale_;  // once worked out
  bool hinted_ = false;                   // the display hint was given
};

}  // namespace talvane::mcp
