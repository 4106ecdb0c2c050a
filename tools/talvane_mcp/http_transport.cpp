// Serves MCP over Streamable HTTP with cpp-httplib: admission (Origin, Host, token), routing to the stateless server or a handshake session, JSON or event-stream answers.
#include "talvane_mcp/http_transport.h"

#include <sys/random.h>

#include <condition_variable>
#include <deque>
#include <optional>
#include <utility>

#include <httplib.h>

#include "support/log.h"
#include "talvane_mcp/protocol.h"
#include "talvane_mcp/request_meta.h"

namespace talvane::mcp {
namespace {

using support::Json;

// Each call derives a new logger from the default one, tagged component=mcp-http.
support::Logger logger() { return support::DefaultLogger().With("component", "mcp-http"); }

// If serialising the body fails, a fixed internal-error body is sent with the chosen status, so
// the client still receives valid JSON.
void sendJson(httplib::Response& res, int status, const Json& body) {
  auto text = support::WriteJson(body);
  res.status = status;
  res.set_content(text.ok() ? *text : std::string(R"({"jsonrpc":"2.0","error":{"code":-32603,"message":"Internal error"}})"),
                  "application/json");
}

// A refusal before any message could be served: a JSON-RPC error without an id.
void refuse(httplib::Response& res, int status, int code, const std::string& message) {
  sendJson(res, status, ErrorReply(nullptr, code, message));
}

// Takes its copy by value and folds it in place. It is used on media types, which compare without
// regard to case.
std::string lower(std::string text) {
  for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return text;
}

// A header's value without the blanks around it, which are no part of it (RFC 9110, 5.5).
std::string header(const httplib::Request& req, const char* name) {
  // get_header_value gives an empty string for an absent header, so an absent header and a blank
  // one both come back empty.
  std::string value = req.get_header_value(name);
  const size_t first = value.find_first_not_of(" \t");
  if (first == std::string::npos) return {};
  return value.substr(first, value.find_last_not_of(" \t") - first + 1);
}

// Whether the params' _meta names the stateless revision's version.
bool NamesStatelessVersion(const Json& params) {
  // The two Find results below are dereferenced without null checks, so the NamesProtocolVersion
  // test must come first.
  if (!NamesProtocolVersion(params)) return false;
  const Json* version = params.Find("_meta")->Find(kMetaProtocolVersion);
  return version->IsString() && IsStatelessProtocolVersion(version->AsString());
}

bool accepts(const httplib::Request& req, std::string_view type) {
  // A substring test on the lowercased Accept header. Quality values are not weighed: only the
  // presence of the type counts.
  return lower(req.get_header_value("Accept")).find(type) != std::string::npos;
}

// The message with another id: stateless requests from many clients share one server, whose
// requests are told apart by id, so each gets one of its own.
Json withId(const Json& message, const Json& id) {
  // Member order and every other member are kept, and a message without an id gains none. Either
  // input form is read, and the result is always built as a record.
  Json::Members members;
  if (message.IsRecord()) {
    for (const auto& [key, value] : message.AsRecord()) members.emplace_back(key, key == "id" ? id : value);
  } else {
    for (const auto& [key, value] : message.AsObject()) members.emplace_back(key, key == "id" ? id : value);
  }
  return Json::MakeRecord(std::move(members));
}

// Loops until getrandom has supplied every byte. 16 bytes give a 32-character id.
std::string randomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  size_t got = 0;
  while (got < bytes) {
    const ssize_t n = ::getrandom(raw.data() + got, bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : raw) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 15]);
  }
  return out;
}

}  // namespace

// What one request has to say to its client: notifications, then its reply (or none, when it was
// cancelled). Filled by the server's threads, read by the HTTP thread answering the request.
struct HttpTransport::Exchange {
  std::mutex mu;  // guards the fields below
  std::condition_variable cv;
  std::deque<std::string> events;
  std::optional<std::string> reply;
  bool done = false;

  // Once done is set, later messages are dropped, so nothing is queued after the reply. A final
  // message that fails to serialise still sets done but leaves reply empty, and readers then treat
  // the request as cancelled.
  void push(const Json& message, bool final) {
    // Serialised before the lock is taken, to keep the time under the lock short.
    auto text = support::WriteJson(message);
    {
      std::lock_guard<std::mutex> lock(mu);
      if (done) return;
      if (final) {
        if (text.ok()) reply = *text;
        done = true;
      } else if (text.ok()) {
        events.push_back(*text);
      }
    }
    // Notified after the lock is released, so a woken reader does not block on the mutex at once.
    cv.notify_all();
  }
  // The path taken when the server reports that there is no answer. Readers see done with no
  // reply.
  void finish() {
    {
      std::lock_guard<std::mutex> lock(mu);
      done = true;
    }
    cv.notify_all();
  }
};

struct HttpTransport::Session {
  std::string id;
  std::unique_ptr<ClientChannel> channel;
  support::CancelFunc cancel;
  // Declared after channel, so it is destroyed first. The server was built with a reference to
  // that channel.
  std::unique_ptr<Server> server;
  std::chrono::steady_clock::time_point lastUsed;  // guarded by the transport's mu_
  // Set by endSession and read without mu_ by the session's GET streams, which close once they see
  // it.
  std::atomic<bool> ended{false};
};

HttpTransport::HttpTransport(HttpOptions options, MakeServer makeServer, support::Context ctx)
    : options_(std::move(options)), makeServer_(std::move(makeServer)), ctx_(std::move(ctx)) {
  // Nothing is written to the stateless requests' channel: their replies and notifications go
  // to each request's own response, and this revision sends no unsolicited log messages.
  statelessChannel_ = std::make_unique<ClientChannel>(ClientChannel::WriteFn([](std::string_view) { return true; }),
                                                      nullptr);
  // Built once and shared by every stateless request from every client.
  stateless_ = makeServer_(*statelessChannel_, ctx_);
}

HttpTransport::~HttpTransport() {
  Stop();
  std::map<std::string, std::shared_ptr<Session>> sessions;
  {
    std::lock_guard<std::mutex> lock(mu_);
    sessions = std::move(sessions_);
  }
  for (auto& [id, session] : sessions) endSession(session);
  // Shut down last, after every session has ended.
  stateless_->Shutdown();
}

support::Result<int> HttpTransport::Bind() {
  http_ = std::make_unique<httplib::Server>();
  // A thread for each stream and a few for short requests; other connections wait their turn.
  http_->new_task_queue = [threads = options_.maxStreams + 8] { return new httplib::ThreadPool(threads); };
  http_->set_payload_max_length(options_.maxBodyBytes);
  // These timeouts bound how long a stalled socket can hold a pool thread.
  http_->set_read_timeout(std::chrono::seconds(10));
  http_->set_write_timeout(std::chrono::seconds(10));
  http_->set_keep_alive_max_count(100);
  const std::string path(kEndpointPath);
  http_->Post(path, [this](const httplib::Request& req, httplib::Response& res) { handlePost(req, res); });
  http_->Get(path, [this](const httplib::Request& req, httplib::Response& res) { handleGet(req, res); });
  http_->Delete(path, [this](const httplib::Request& req, httplib::Response& res) { handleDelete(req, res); });
  // PUT and PATCH get a 405 whose Allow header lists the three routed methods.
  const auto notAllowed = [](const httplib::Request&, httplib::Response& res) {
    res.set_header("Allow", "GET, POST, DELETE");
    refuse(res, 405, kInvalidRequest, "Method Not Allowed");
  };
  http_->Put(path, notAllowed);
  http_->Patch(path, notAllowed);
  // Any exception escaping a handler becomes a 500 with a generic JSON-RPC error and no details.
  http_->set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    refuse(res, 500, kInternalError, "Internal error");
  });
  int port = options_.address.port;
  if (port == 0) {
    port = http_->bind_to_any_port(options_.address.host);
    if (port <= 0) return support::Error::New("cannot listen on " + options_.address.host + ": no free port");
  } else if (!http_->bind_to_port(options_.address.host, port)) {
    return support::Error::New("cannot listen on " + options_.address.host + ":" + std::to_string(port) +
                               " (in use, or not an address of this machine)");
  }
  // When port 0 was asked for, this is the port actually picked, so the loopback origins name the
  // right port.
  origins_ = AllowedOrigins(options_.allowedOrigins, port);
  return port;
}

// Blocks in listen_after_bind until Stop. It does nothing if Bind made no server or Stop came
// first.
void HttpTransport::Serve() {
  if (http_ && !stopping_.load()) http_->listen_after_bind();
}

// The flag is set before httplib stops, so exchange and stream waits, which check it at every
// keep-alive interval, leave their loops.
void HttpTransport::Stop() {
  stopping_.store(true);
  if (http_) http_->stop();
}

// Origin is checked first, then Host, then the token, so a foreign page gets 403 before any token
// is looked at. A request without an Origin header skips the first check.
bool HttpTransport::admit(const httplib::Request& req, httplib::Response& res) {
  if (req.has_header("Origin") && !OriginAllowed(req.get_header_value("Origin"), origins_)) {
    logger().Warn("mcp.http.origin_refused", {{"origin", req.get_header_value("Origin")}});
    refuse(res, 403, kInvalidRequest, "Forbidden: requests from origin " + req.get_header_value("Origin") +
                                          " are not allowed (talvane-mcp --allow-origin adds one)");
    return false;
  }
  if (options_.loopbackHostsOnly && !LoopbackHostHeader(req.get_header_value("Host"))) {
    logger().Warn("mcp.http.host_refused", {{"host", req.get_header_value("Host")}});
    refuse(res, 403, kInvalidRequest, "Forbidden: this server answers only requests addressed to a loopback host");
    return false;
  }
  if (options_.token.empty()) return true;  // --no-token, on loopback only
  const std::string authorization = req.get_header_value("Authorization");
  if (!BearerMatches(authorization, options_.token)) {
    // The two cases get different challenges: the error attribute appears only when a token was
    // sent.
    const bool given = !authorization.empty();
    res.set_header("WWW-Authenticate", given ? R"(Bearer realm="talvane-mcp", error="invalid_token")"
                                             : R"(Bearer realm="talvane-mcp")");
    refuse(res, 401, kInvalidRequest, given ? "Unauthorized: the bearer token is wrong"
                                            : "Unauthorized: a bearer token is required (Authorization: Bearer TOKEN)");
    return false;
  }
  return true;
}

void HttpTransport::handlePost(const httplib::Request& req, httplib::Response& res) {
  if (!admit(req, res)) return;
  // An rfind at position 0 is a prefix test, so parameters such as "; charset=utf-8" are allowed.
  if (lower(req.get_header_value("Content-Type")).rfind("application/json", 0) != 0) {
    refuse(res, 415, kInvalidRequest, "Unsupported Media Type: the body must be application/json");
    return;
  }
  // Both types must appear in Accept, even for a request that will be answered as plain JSON.
  if (!accepts(req, "application/json") || !accepts(req, "text/event-stream")) {
    refuse(res, 406, kInvalidRequest, "Not Acceptable: the client must accept both application/json and text/event-stream");
    return;
  }
  auto value = support::ParseJson(req.body);
  if (!value) {
    refuse(res, 400, kParseError, "Parse error: " + value.error().Message());
    return;
  }
  if (value->IsArray()) {
    refuse(res, 400, kInvalidRequest, "Invalid Request: batches are not accepted over HTTP; send one message per request");
    return;
  }
  auto read = ReadMessage(*value);
  // The protocol error carries whatever id could be read from the message into its reply.
  if (auto* error = std::get_if<ProtocolError>(&read)) {
    sendJson(res, 400, ErrorReply(error->id, error->code, error->message));
    return;
  }
  const Message& message = std::get<Message>(read);
  const std::string sessionId = header(req, "Mcp-Session-Id");
  if (message.kind != MessageKind::kRequest) {
    // A client's answer needs nothing from this server; a notification goes where its requests do.
    if (message.kind == MessageKind::kNotification) {
      if (sessionId.empty()) {
        // Without a session id the notification goes to the stateless server. An unknown session
        // id gets a 404 instead.
        stateless_->HandleMessage(*value, [](std::optional<Json>) {}, [](const Json&) {});
      } else if (auto session = findSession(sessionId)) {
        session->server->HandleMessage(*value, [](std::optional<Json>) {}, [](const Json&) {});
      } else {
        refuse(res, 404, kInvalidRequest, "Session not found");
        return;
      }
    }
    // Responses and notifications that were accepted both get 202 with no body.
    res.status = 202;
    return;
  }
  // initialize opens a handshake session, unless the request says it speaks the stateless
  // revision, which has no initialize.
  const bool statelessHeader = IsStatelessProtocolVersion(header(req, "MCP-Protocol-Version"));
  // The header or the body alone is enough to keep initialize off the session path.
  if (message.method == "initialize" && !statelessHeader && !NamesStatelessVersion(message.params)) {
    startSession(*value, req, res);
    return;
  }
  // Stateless unless the request names a handshake version this server speaks, which belongs to a session.
  bool stateless = message.method == "server/discover" || message.method == "initialize";
  if (NamesProtocolVersion(message.params)) {
    // Dereferenced without checks, which relies on the NamesProtocolVersion test just above.
    const Json* version = message.params.Find("_meta")->Find(kMetaProtocolVersion);
    stateless = stateless || !version->IsString() || !IsSupportedProtocolVersion(version->AsString()) ||
                IsStatelessProtocolVersion(version->AsString());
  }
  if (stateless) {
    serveStateless(*value, message.method, req, res);
    return;
  }
  if (sessionId.empty()) {
    refuse(res, 400, kInvalidRequest,
           "Bad Request: no Mcp-Session-Id header; begin a session with initialize, or name the protocol version in "
           "_meta");
    return;
  }
  auto session = findSession(sessionId);
  if (!session) {
    refuse(res, 404, kInvalidRequest, "Session not found: it ended or never began; begin a new one with initialize");
    return;
  }
  // The version header may be omitted in a session. If it is sent, it must be a supported
  // handshake version.
  const std::string version = header(req, "MCP-Protocol-Version");
  if (!version.empty() && (!IsSupportedProtocolVersion(version) || IsStatelessProtocolVersion(version))) {
    refuse(res, 400, kInvalidRequest, "Bad Request: unsupported MCP-Protocol-Version " + version);
    return;
  }
  // Only tools/call may be streamed. Every other method waits for its reply and gets plain JSON.
  const bool stream = message.method == "tools/call" && accepts(req, "text/event-stream");
  // The session is passed so the stream callback keeps it alive while the reply is pending.
  // cancelOnClose is false, so closing the stream leaves a session request running.
  answer(*session->server, session, *value, message.id, stream, false, res);
}

void HttpTransport::serveStateless(const Json& value, const std::string& method, const httplib::Request& req,
                                   httplib::Response& res) {
  const Json& id = *value.Find("id");
  const Json params = value.Find("params") != nullptr ? *value.Find("params") : Json();
  const Json* meta = params.IsObject() ? params.Find("_meta") : nullptr;
  const Json* bodyVersion = meta != nullptr && meta->IsObject() ? meta->Find(kMetaProtocolVersion) : nullptr;
  // The headers mirror the body so that a proxy may route on them; they must agree with it.
  const auto mismatch = [&](const std::string& why) {
    sendJson(res, 400, ErrorReply(id, kHeaderMismatch, "Header mismatch: " + why));
  };
  // The version header is compared only when the body names a version as a string.
  if (bodyVersion != nullptr && bodyVersion->IsString()) {
    const std::string headerVersion = header(req, "MCP-Protocol-Version");
    if (headerVersion != bodyVersion->AsString()) {
      mismatch(!req.has_header("MCP-Protocol-Version")
                   ? "the MCP-Protocol-Version header is missing"
                   : "MCP-Protocol-Version header value '" + headerVersion + "' does not match body value '" +
                         bodyVersion->AsString() + "'");
      return;
    }
  }
  auto read = ReadRequestProtocol(id, params);
  if (auto* refusal = std::get_if<Json>(&read)) {
    sendJson(res, 400, *refusal);
    return;
  }
  // Mcp-Method is required and must equal the body's method exactly.
  if (!req.has_header("Mcp-Method") || header(req, "Mcp-Method") != method) {
    mismatch(req.has_header("Mcp-Method") ? "Mcp-Method header value '" + header(req, "Mcp-Method") +
                                                "' does not match body value '" + method + "'"
                                          : "the Mcp-Method header is missing");
    return;
  }
  // For tools/call with a name, Mcp-Name must be present and, once decoded where it uses the
  // base64 form, equal the name. A name that is not a string always mismatches.
  if (const Json* name = params.IsObject() ? params.Find("name") : nullptr; method == "tools/call" && name != nullptr) {
    if (!req.has_header("Mcp-Name")) {
      mismatch("the Mcp-Name header is missing");
      return;
    }
    const auto decoded = DecodeHeaderValue(header(req, "Mcp-Name"));
    if (!decoded || !name->IsString() || *decoded != name->AsString()) {
      mismatch("Mcp-Name header value '" + header(req, "Mcp-Name") + "' does not match body value");
      return;
    }
  }
  // Only these three methods are served without a session. Others, including a stateless
  // initialize, get 404 after the header checks.
  if (method != "server/discover" && method != "tools/list" && method != "tools/call") {
    sendJson(res, 404, ErrorReply(id, kMethodNotFound, "Method not found: " + method));
    return;
  }
  // Ids such as http-0 and http-1 are unique within this transport, so replies from the shared
  // server cannot be confused between clients.
  const Json own = "http-" + std::to_string(nextRequest_.fetch_add(1));
  const bool stream = method == "tools/call" && accepts(req, "text/event-stream");
  answer(*stateless_, nullptr, withId(value, own), id, stream, true, res);
}

void HttpTransport::answer(Server& server, std::shared_ptr<Session> keep, const Json& message, const Json& replyId,
                           bool stream, bool cancelOnClose, httplib::Response& res) {
  // The stream slot is taken before the message is handed over, so a busy server refuses without
  // running the tool.
  if (stream && !takeStream()) {
    res.set_header("Retry-After", "1");
    sendJson(res, 503, ErrorReply(replyId, kServerBusy,
                                  "Server busy: " + std::to_string(options_.maxStreams) + " streams are open"));
    return;
  }
  auto exchange = std::make_shared<Exchange>();
  server.HandleMessage(
      message,
      [exchange, replyId](std::optional<Json> reply) {
        if (reply) {
          // The reply gets the client's own id back, undoing the renumbering of stateless
          // requests.
          exchange->push(withId(*reply, replyId), true);
        } else {
          exchange->finish();
        }
      },
      [exchange](const Json& notification) { exchange->push(notification, false); });

  if (!stream) {
    // Waits in keepAlive steps so that a Stop is noticed within one interval. Notifications pushed
    // during this wait are not sent.
    std::unique_lock<std::mutex> lock(exchange->mu);
    while (!exchange->done && !stopping_.load()) exchange->cv.wait_for(lock, options_.keepAlive);
    if (exchange->reply) {
      res.status = 200;
      res.set_content(*exchange->reply, "application/json");
    } else {
      // Reached when the server finished without a reply, or when stopping ended the wait.
      refuse(res, 503, kInternalError, stopping_.load() ? "the server is stopping" : "the request was cancelled");
    }
    return;
  }
  res.status = 200;
  res.set_header("Cache-Control", "no-cache");
  // Asks proxies that honour this header to pass events on at once instead of buffering them.
  res.set_header("X-Accel-Buffering", "no");
  // The id the server knows the request by, renumbered for stateless requests. A cancel
  // notification must name this id.
  const Json requestId = *message.Find("id");
  Server* target = &server;
  // httplib calls the provider again and again on the connection's thread. Returning false drops
  // the connection, and sink.done() ends the stream normally. The releaser given last returns the
  // slot taken by takeStream.
  res.set_chunked_content_provider(
      "text/event-stream",
      [this, exchange, keep, target, requestId, cancelOnClose](size_t, httplib::DataSink& sink) {
        // Each call waits up to keepAlive for news, then writes whatever has arrived.
        std::unique_lock<std::mutex> lock(exchange->mu);
        exchange->cv.wait_for(lock, options_.keepAlive,
                              [&] { return !exchange->events.empty() || exchange->done || stopping_.load(); });
        // Events are moved out and the lock released before writing, so a slow client does not
        // block the threads pushing more events.
        std::deque<std::string> events = std::move(exchange->events);
        exchange->events.clear();
        const bool done = exchange->done;
        // The reply is queued after the notifications taken in the same call. It is reset so it is
        // never written twice.
        if (done && exchange->reply) events.push_back(std::move(*exchange->reply));
        exchange->reply.reset();
        lock.unlock();

        bool written = true;
        for (const std::string& event : events) {
          const std::string frame = "event: message\ndata: " + event + "\n\n";
          // After the first failed write, the remaining events are skipped.
          written = written && sink.write(frame.data(), frame.size());
        }
        // A comment keeps a quiet stream open through proxies and finds a client that has gone.
        if (events.empty() && !done) written = sink.write(":\n\n", 3);
        if (!written) {
          // Closing the stream cancels the request, in the revision that says so.
          if (cancelOnClose && !done) {
            // Sent to the same server under the renumbered id, with callbacks that discard any
            // answer.
            target->HandleMessage(Notification("notifications/cancelled",
                                               Json::MakeRecord({{"requestId", requestId}, {"reason", "stream closed"}})),
                                  [](std::optional<Json>) {}, [](const Json&) {});
          }
          return false;
        }
        // While the server is stopping, the stream is ended even without a reply.
        if (done || stopping_.load()) sink.done();
        return true;
      },
      [this](bool) { releaseStream(); });
}

void HttpTransport::startSession(const Json& message, const httplib::Request&, httplib::Response& res) {
  auto session = std::make_shared<Session>();
  // 16 random bytes, so the session id has 32 hex characters.
  session->id = randomHex(16);
  session->channel = std::make_unique<ClientChannel>(ClientChannel::WriteFn([](std::string_view) { return true; }),
                                                     nullptr);
  auto [ctx, cancel] = support::WithCancel(ctx_);
  session->cancel = cancel;
  session->server = makeServer_(*session->channel, ctx);
  std::optional<Json> reply;
  // initialize is answered at once, on this thread.
  session->server->HandleMessage(message, [&reply](std::optional<Json> answer) { reply = std::move(answer); },
                                 [](const Json&) {});
  // An error reply, or no reply at all, ends the new session before it is registered. The client
  // receives it with status 400.
  if (!reply || reply->Find("result") == nullptr) {
    endSession(session);
    sendJson(res, 400, reply ? *reply : ErrorReply(*message.Find("id"), kInternalError, "Internal error: no reply"));
    return;
  }
  std::shared_ptr<Session> evicted;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // At the limit, a linear scan finds the session with the oldest lastUsed and evicts it.
    if (sessions_.size() >= options_.maxSessions) {
      auto oldest = sessions_.begin();
      for (auto it = sessions_.begin(); it != sessions_.end(); ++it) {
        if (it->second->lastUsed < oldest->second->lastUsed) oldest = it;
      }
      // Ended below, outside the lock, because ending it shuts down its server.
      evicted = oldest->second;
      sessions_.erase(oldest);
    }
    // lastUsed is written under mu_, like the updates in findSession.
    session->lastUsed = std::chrono::steady_clock::now();
    sessions_[session->id] = session;
  }
  if (evicted) {
    logger().Info("mcp.http.session_evicted", {{"session", evicted->id}});
    endSession(evicted);
  }
  res.set_header("Mcp-Session-Id", session->id);
  sendJson(res, 200, *reply);
}

void HttpTransport::handleGet(const httplib::Request& req, httplib::Response& res) {
  if (!admit(req, res)) return;
  const std::string sessionId = header(req, "Mcp-Session-Id");
  if (sessionId.empty()) {
    // The stateless revision has no stream of its own; handshake clients open one in a session.
    res.set_header("Allow", "POST");
    refuse(res, 405, kInvalidRequest, "Method Not Allowed: a GET stream belongs to a session (Mcp-Session-Id)");
    return;
  }
  if (!accepts(req, "text/event-stream")) {
    refuse(res, 406, kInvalidRequest, "Not Acceptable: the client must accept text/event-stream");
    return;
  }
  auto session = findSession(sessionId);
  if (!session) {
    refuse(res, 404, kInvalidRequest, "Session not found");
    return;
  }
  if (!takeStream()) {
    res.set_header("Retry-After", "1");
    refuse(res, 503, kServerBusy, "Server busy: " + std::to_string(options_.maxStreams) + " streams are open");
    return;
  }
  res.status = 200;
  res.set_header("Cache-Control", "no-cache");
  res.set_header("X-Accel-Buffering", "no");
  // This server sends nothing unasked, so the stream carries only comments until the session or the server ends.
  auto wake = std::make_shared<Exchange>();
  res.set_chunked_content_provider(
      "text/event-stream",
      [this, session, wake](size_t, httplib::DataSink& sink) {
        {
          std::unique_lock<std::mutex> lock(wake->mu);
          wake->cv.wait_for(lock, options_.keepAlive, [&] { return session->ended.load() || stopping_.load(); });
        }
        if (session->ended.load() || stopping_.load()) {
          sink.done();
          // Returning true after done ends the response normally rather than as a failed write.
          return true;
        }
        // A failed write returns false, which drops the connection and frees the stream slot
        // through the releaser.
        return sink.write(":\n\n", 3);
      },
      [this](bool) { releaseStream(); });
}

// The session leaves the map under mu_ before it is ended, so no later findSession can return it.
// A second DELETE of the same id gets 404.
void HttpTransport::handleDelete(const httplib::Request& req, httplib::Response& res) {
  if (!admit(req, res)) return;
  const std::string sessionId = header(req, "Mcp-Session-Id");
  if (sessionId.empty()) {
    res.set_header("Allow", "POST");
    refuse(res, 405, kInvalidRequest, "Method Not Allowed: only a session (Mcp-Session-Id) can be deleted");
    return;
  }
  std::shared_ptr<Session> session;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (auto it = sessions_.find(sessionId); it != sessions_.end()) {
      session = it->second;
      sessions_.erase(it);
    }
  }
  if (!session) {
    refuse(res, 404, kInvalidRequest, "Session not found");
    return;
  }
  endSession(session);
  res.status = 200;
}

// Each successful lookup refreshes lastUsed, which is the value eviction orders by. An unknown id
// gives nullptr.
std::shared_ptr<HttpTransport::Session> HttpTransport::findSession(const std::string& id) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = sessions_.find(id);
  if (it == sessions_.end()) return nullptr;
  it->second->lastUsed = std::chrono::steady_clock::now();
  return it->second;
}

// Sets ended first so GET streams close, then cancels the session's context and shuts its server
// down. Callers remove the session from sessions_ themselves.
void HttpTransport::endSession(const std::shared_ptr<Session>& session) {
  session->ended.store(true);
  session->cancel();
  session->server->Shutdown();
}

// When compare_exchange_weak fails, it reloads open with the current count and the limit is
// checked again, so concurrent callers never raise the count past maxStreams.
bool HttpTransport::takeStream() {
  size_t open = streams_.load();
  do {
    if (open >= options_.maxStreams) return false;
  } while (!streams_.compare_exchange_weak(open, open + 1));
  return true;
}

// Called once for each successful takeStream, from the releaser of a stream response.
void HttpTransport::releaseStream() { streams_.fetch_sub(1); }

}  // namespace talvane::mcp
