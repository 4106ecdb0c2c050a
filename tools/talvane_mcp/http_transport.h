// talvane-mcp over MCP's Streamable HTTP transport: one endpoint, bearer tokens, Origin and Host checks, sessions for handshake clients, a stream per request.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "support/context.h"
#include "support/error.h"
#include "support/json.h"
#include "talvane_mcp/client_channel.h"
#include "talvane_mcp/http_access.h"
#include "talvane_mcp/server.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace talvane::mcp {

inline constexpr std::string_view kEndpointPath = "/mcp";

struct HttpOptions {
  ListenAddress address;
  std::string token;                        // every request must carry it (empty: --no-token)
  std::vector<std::string> allowedOrigins;  // besides the server's own loopback origins
  // Host headers must name a loopback address: set when listening on loopback only, where no
  // honest client names another host.
  bool loopbackHostsOnly = true;
  size_t maxBodyBytes = 4 * 1024 * 1024;
  // Responses that stream (tool calls with progress, GET streams) open at once; more are refused
  // with 503 rather than holding a thread each.
  size_t maxStreams = 16;
  // Handshake sessions kept; beyond it the one used least recently is ended.
  size_t maxSessions = 32;
  // How often a quiet stream gets a comment line, which also finds a client that has gone.
  std::chrono::milliseconds keepAlive = std::chrono::seconds(1);
};

// Serves the MCP endpoint. A request that names the stateless revision's version in _meta is
// served on its own; an initialize begins a session (Mcp-Session-Id) served by a Server of its
// own, as handshake revisions expect. Each request is answered with JSON, or for a tool call
// with a server-sent event stream carrying its progress and then its reply. Nothing runs for a
// request without the token. Thread-safe.
class HttpTransport {
 public:
  // Makes the MCP server of one session (or of the stateless requests) writing to `channel`,
  // whose requests end when `ctx` does.
  using MakeServer = std::function<std::unique_ptr<Server>(ClientChannel& channel, support::Context ctx)>;

  HttpTransport(HttpOptions options, MakeServer makeServer, support::Context ctx);
  ~HttpTransport();
  HttpTransport(const HttpTransport&) = delete;
  HttpTransport& operator=(const HttpTransport&) = delete;

  // Binds the listening socket; returns the port bound (the one asked for, or a free one for 0).
  support::Result<int> Bind();
  // Serves until Stop is called from another thread.
  void Serve();
  // Ends every stream and makes Serve return; requests in progress are answered or cancelled
  // by the context given at construction, which the caller cancels first.
  void Stop();

 private:
  struct Exchange;
  struct Session;

  void handlePost(const httplib::Request& req, httplib::Response& res);
  void handleGet(const httplib::Request& req, httplib::Response& res);
  void handleDelete(const httplib::Request& req, httplib::Response& res);
  // Origin, Host and token: false when the request was answered with a refusal.
  bool admit(const httplib::Request& req, httplib::Response& res);
  void startSession(const support::Json& message, const httplib::Request& req, httplib::Response& res);
  void serveStateless(const support::Json& message, const std::string& method, const httplib::Request& req,
                      httplib::Response& res);
  // Hands a request to `server` and answers it with JSON, or as an event stream when `stream`;
  // `cancelOnClose` cancels the request when the client closes its stream.
  // `replyId` is the id the client gave the request (`message` may carry one of the transport's own).
  void answer(Server& server, std::shared_ptr<Session> keep, const support::Json& message,
              const support::Json& replyId, bool stream, bool cancelOnClose, httplib::Response& res);
  std::shared_ptr<Session> findSession(const std::string& id);
  void endSession(const std::shared_ptr<Session>& session);
  bool takeStream();
  void releaseStream();

  const HttpOptions options_;
  const MakeServer makeServer_;
  const support::Context ctx_;
  std::unique_ptr<httplib::Server> http_;
  std::vector<std::string> origins_;
  std::atomic<bool> stopping_{false};
  std::atomic<size_t> streams_{0};
  std::atomic<uint64_t> nextRequest_{0};

  // The stateless requests' server and its channel, which nothing is written to.
  std::unique_ptr<ClientChannel> statelessChannel_;
  std::unique_ptr<Server> stateless_;

  std::mutex mu_;  // guards sessions_
  std::map<std::string, std::shared_ptr<Session>> sessions_;
};

}  // namespace talvane::mcp
