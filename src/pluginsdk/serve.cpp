// Serving one stream: the connection read on the request pool's threads, the system.hello handshake and the capabilities asked for.
#include <cstdlib>
#include <thread>
#include <utility>

#include "pluginbus/conn.h"
#include "pluginbus/hello.h"
#include "pluginbus/protocol_version.h"
#include "pluginsdk/sdk.h"
#include "support/json_record.h"

namespace talvane::pluginsdk {

support::Status SDK::ServeRW(const support::Context& ctx, std::shared_ptr<support::ByteStream> stream) {
  if (!stream) return support::Error::New("nil plugin connection");

  rw = std::move(stream);
  auto [service, cancel] = support::WithCancel(ctx);
  serviceCtx = service;
  serviceCancel = cancel;

  RequestLimits limits;
  {
    std::lock_guard<std::mutex> lock(mu);
    limits = requestLimits;
  }
  auto c = pluginbus::Conn::NewConn("sdk-" + plugin->PluginID(), rw,
                                    [this](pluginbus::Envelope& envelope) { handleIncoming(envelope); });
  c->SetPluginID(plugin->PluginID());
  setConnection(c);

  support::Event readLoopEnded;
  std::function<bool()> inputEnded;
  if (auto* visible = dynamic_cast<InputEndVisible*>(rw.get())) {
    inputEnded = [visible, keep = rw] { return visible->InputEnded(); };
  }
  requests = std::make_unique<RequestPool>(
      limits, RequestPool::Hooks{
                  [this](std::function<void()> body) { return startTask(std::move(body)); },
                  [this](HostRequest& request) { runRequest(request); },
                  [this](const pluginbus::Envelope& request, const support::Error& refusal) {
                    refuseRequest(request, refusal);
                  },
                  [c, readLoopEnded]() mutable {
                    if (c->ReadTurn() == pluginbus::Conn::ReadEnd::kYielded) return true;
                    readLoopEnded.Set();
                    return false;
                  },
                  std::move(inputEnded),
              });

  // Reading moves among the request pool's threads, so a tool call runs on the thread that
  // read it; only when no thread can be started there does it keep a thread of its own.
  std::thread reader;
  if (!requests->StartReading()) {
    reader = std::thread([c, service = service, readLoopEnded]() mutable {
      c->ReadLoop(service);
      readLoopEnded.Set();
    });
  }

  // Every way out: end the serving context, close the request pool (what still
  // waits is answered as cancelled, and the read loop no longer waits for the
  // answer line), make the read loop's pending Read return when closing the
  // stream could not, wait for reading to end (it runs no request, so it ends
  // once its Read returns), and give the tasks still running a
  // grace period before abandoning them: work that ignores its cancelled
  // context, or a reply blocked because the host stopped reading, must not keep
  // serving from ending. `grace` ends that period; the shutdown before it
  // counts against the same period.
  auto finish = [&](const support::Context& grace) {
    serviceCancel();
    requests->Close();
    if (auto* interruptible = dynamic_cast<ReadInterruptible*>(rw.get())) interruptible->InterruptRead();
    if (reader.joinable()) {
      reader.join();
    } else {
      (void)readLoopEnded.Wait(support::Context::Background());
    }
    joinTasksWithin(grace);
  };

  if (auto err = hello(service)) {
    (void)c->Close();
    auto [grace, release] = support::WithTimeout(support::Context::Background(), kStopGrace);
    finish(grace);
    release();
    return err;
  }

  // Only the caller's context is watched here: the serving context also ends
  // when an unload shuts the service down, but serving goes on until the
  // stream ends. A shutdown already under way elsewhere (an unload's) gets the
  // same grace period as the tasks.
  (void)readLoopEnded.Wait(ctx);
  auto [grace, release] = support::WithTimeout(support::Context::Background(), kStopGrace);
  shutdown(support::Context::Background(), grace);
  finish(grace);
  release();
  return {};
}

namespace {

// The handshake's answer read as a HelloResponse; empty when it carries no result.
support::Result<pluginbus::HelloResponse> decodeHello(const pluginbus::Envelope& reply) {
  pluginbus::HelloResponse response;
  if (!reply.Result.IsNull()) {
    if (auto err = support::FromJson(reply.Result, response)) return err->Wrap("decode hello");
  }
  return response;
}

}  // namespace

support::Status SDK::hello(const support::Context& ctx) {
  auto c = connection();
  if (!c) return pluginbus::ErrConnectionClosed();

  pluginbus::HelloRequest request;
  request.CapsWanted = resolveCapsWanted();
  request.PluginID = plugin->PluginID();
  request.Name = plugin->PluginID();
  request.ProtocolVersion = pluginbus::kProtocolVersion;

  std::chrono::nanoseconds timeout;
  {
    std::lock_guard<std::mutex> lock(mu);
    timeout = hostCallTimeout;
  }
  // The granted capabilities are stored while the read loop routes the reply,
  // before it reads the next frame: a request read after the hello reply calls
  // the host with them, one read before it calls without them, and neither
  // waits for the handshake.
  auto grant = [this, c](const pluginbus::Envelope& reply) {
    if (reply.Kind == pluginbus::kKindError && reply.Error) return;
    auto response = decodeHello(reply);
    if (!response) return;
    c->SetCapsGranted(response->CapsGranted);
    std::lock_guard<std::mutex> lock(mu);
    capsGranted = response->CapsGranted;
  };
  auto call = c->CallStream(ctx, "system.hello", support::ToJson(request), timeout, nullptr, grant);
  if (call.err) return call.err->Wrap("system.hello");
  // A successful call's reply has been through `grant` already; only a
  // result that does not fit is left to report.
  if (call.reply) {
    if (auto response = decodeHello(*call.reply); !response) return response.error();
  }
  return {};
}

std::vector<std::string> SDK::resolveCapsWanted() const {
  {
    std::lock_guard<std::mutex> lock(mu);
    if (!capsWanted.empty()) return capsWanted;
  }
  const char* env = std::getenv("YARVEX_PLUGIN_CAPS");
  if (env != nullptr && *env != '\0') return splitCSV(env);
  return builtinCapabilities();
}

}  // namespace talvane::pluginsdk
