// Tests of the bus connection over a socketpair against a peer that reads and writes raw frames.
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <map>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bus_test_util.h"
#include "pluginbus/conn.h"
#include "support/context.h"
#include "support/json_record.h"
#include "support/log.h"

namespace talvane::pluginbus {
namespace {

using namespace std::chrono_literals;
using testing::Frame;
using testing::FrameHeader;
using testing::RawPeer;

// A thread-safe list of envelopes that a test can wait on.
class EnvelopeLog {
 public:
  void Push(const Envelope& e) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      items_.push_back(e);
    }
    cv_.notify_all();
  }
  // Waits (up to 10 s) until `count` envelopes have arrived, then returns them all.
  std::vector<Envelope> WaitFor(size_t count) {
    std::unique_lock<std::mutex> lock(mu_);
    EXPECT_TRUE(cv_.wait_for(lock, 10s, [&] { return items_.size() >= count; })) << "only " << items_.size();
    return items_;
  }
  std::vector<Envelope> All() {
    std::lock_guard<std::mutex> lock(mu_);
    return items_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Envelope> items_;
};

struct LogRecord {
  support::LogLevel level;
  std::string message;
  std::vector<support::LogAttr> attrs;
};

// Captures every record of the default logger while it lives.
class LogCapture {
 public:
  LogCapture() {
    previous_ = support::SetDefaultLogSink(
        [this](support::LogLevel level, std::string_view message, const std::vector<support::LogAttr>& attrs) {
          std::lock_guard<std::mutex> lock(mu_);
          records_.push_back({level, std::string(message), attrs});
        });
  }
  ~LogCapture() { support::SetDefaultLogSink(previous_); }
  std::vector<LogRecord> Records() {
    std::lock_guard<std::mutex> lock(mu_);
    return records_;
  }

 private:
  support::LogSink previous_;
  std::mutex mu_;
  std::vector<LogRecord> records_;
};

// Forwards to a socket stream and counts Close calls.
class CountingStream : public support::ByteStream {
 public:
  explicit CountingStream(int fd) : inner_(fd, fd, support::CloseFds::kYes) {}
  support::Result<size_t> Read(char* buffer, size_t size) override { return inner_.Read(buffer, size); }
  support::Status Write(const char* data, size_t size) override { return inner_.Write(data, size); }
  support::Status Close() override {
    ++closes;
    return inner_.Close();
  }
  std::atomic<int> closes{0};

 private:
  support::FdStream inner_;
};

// A connection on one end of a socketpair, a raw peer on the other, and the read loop on its own thread.
class Harness {
 public:
  Harness() {
    int fds[2];
    EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, fds), 0);
    peer = std::make_unique<RawPeer>(fds[1]);
    stream = std::make_shared<CountingStream>(fds[0]);
    conn = Conn::NewConn("conn-1", stream, [this](const Envelope& e) { incoming.Push(e); });
  }
  ~Harness() {
    (void)conn->Close();
    JoinReadLoop();
  }
  void StartReadLoop() {
    loop = std::thread([c = conn] { c->ReadLoop(support::Context::Background()); });
  }
  void JoinReadLoop() {
    if (loop.joinable()) loop.join();
  }
  std::future<CallResult> Call(std::string method, support::Context ctx = support::Context::Background(),
                               std::chrono::nanoseconds timeout = 0ns, EventCallback onEvent = nullptr) {
    return std::async(std::launch::async, [=, c = conn] { return c->CallStream(ctx, method, nullptr, timeout, onEvent); });
  }
  // Reads the next frame and decodes it.
  Envelope ReadEnvelope() {
    auto e = support::DecodeJson<Envelope>(peer->ReadFrame());
    EXPECT_TRUE(e.ok());
    return e.ok() ? *e : Envelope{};
  }
  void Reply(const std::string& id, const std::string& members) {
    peer->Write(Frame(R"({"jsonrpc":"2.0","id":")" + id + R"(",)" + members + "}"));
  }

  std::unique_ptr<RawPeer> peer;
  std::shared_ptr<CountingStream> stream;
  EnvelopeLog incoming;
  std::shared_ptr<Conn> conn;
  std::thread loop;
};

std::string Request(const std::string& id, const std::string& method, const std::string& meta) {
  return R"({"jsonrpc":"2.0","id":")" + id + R"(","kind":"REQUEST","method":")" + method +
         R"(","flags":{},"meta":)" + meta + "}";
}

std::string Cancel(const std::string& id) {
  return R"({"jsonrpc":"2.0","id":")" + id + R"(","reply_to":")" + id + R"(","kind":"CANCEL","flags":{},"meta":{}})";
}

// A call writes a REQUEST with a fresh v4 UUID, plugin ID and granted caps once set, and returns the reply fed byte by byte.
TEST(ConnTest, CallWritesRequestAndReturnsReply) {
  Harness h;
  std::vector<std::string> observed;
  std::mutex observedMu;
  h.conn->SetObserver([&](EnvelopeDirection d, const Envelope& e) {
    std::lock_guard<std::mutex> lock(observedMu);
    observed.push_back(std::string(EnvelopeDirectionText(d)) + " " + e.Kind);
  });
  h.StartReadLoop();
  const std::regex uuid("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

  auto first = h.Call("first");
  std::string payload = h.peer->ReadFrame();
  std::string id1 = support::DecodeJson<Envelope>(payload)->ID;
  EXPECT_TRUE(std::regex_match(id1, uuid)) << id1;
  EXPECT_EQ(payload, Request(id1, "first", "{}"));
  h.peer->WriteByteByByte(Frame(R"({"jsonrpc":"2.0","id":")" + id1 + R"(","kind":"RESPONSE","result":{"ok":true}})"));
  CallResult got = first.get();
  EXPECT_FALSE(got.err);
  ASSERT_TRUE(got.reply.has_value());
  EXPECT_EQ(got.reply->Result, support::Json(support::Json::Object{{"ok", true}}));

  h.conn->SetPluginID("talvane");
  h.conn->SetCapsGranted({"tool.register", "system.log"});
  EXPECT_EQ(h.conn->PluginID(), "talvane");
  auto second = h.Call("second");
  payload = h.peer->ReadFrame();
  std::string id2 = support::DecodeJson<Envelope>(payload)->ID;
  EXPECT_TRUE(std::regex_match(id2, uuid)) << id2;
  EXPECT_NE(id1, id2);
  EXPECT_EQ(payload, Request(id2, "second", R"({"plugin_id":"talvane","caps":["tool.register","system.log"]})"));
  h.Reply(id2, R"("kind":"RESPONSE")");
  EXPECT_FALSE(second.get().err);

  // "out" is observed after the write returns, so it may come after the reply's "in"; compare as a multiset.
  std::lock_guard<std::mutex> lock(observedMu);
  std::sort(observed.begin(), observed.end());
  EXPECT_EQ(observed, (std::vector<std::string>{"in RESPONSE", "in RESPONSE", "out REQUEST", "out REQUEST"}));
}

// An ERROR with a payload fails the call with "code: message" and still returns the reply; other replies complete it.
TEST(ConnTest, ErrorReplies) {
  struct Case {
    const char* name;
    std::string members;
    const char* wantError;  // nullptr: no error
  };
  const Case kCases[] = {
      {"error_with_payload", R"("kind":"ERROR","error":{"code":"INTERNAL","message":"unknown subject"})",
       "INTERNAL: unknown subject"},
      {"error_without_payload", R"("kind":"ERROR")", nullptr},
      {"response_with_payload", R"("kind":"RESPONSE","error":{"code":"X","message":"y"})", nullptr},
  };
  Harness h;
  h.StartReadLoop();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto call = h.Call("m");
    h.Reply(h.ReadEnvelope().ID, c.members);
    CallResult got = call.get();
    ASSERT_TRUE(got.reply.has_value());
    if (c.wantError) {
      ASSERT_TRUE(got.err);
      EXPECT_EQ(got.err->Message(), c.wantError);
      EXPECT_EQ(got.reply->Kind, "ERROR");
    } else {
      EXPECT_FALSE(got.err) << got.err->Message();
    }
  }
}

// Replies go to their call by id alone; streamed EVENTs to their call's callback; REQUEST, CANCEL, ACK and other EVENTs to the handler; other kinds nowhere.
TEST(ConnTest, RoutesByKind) {
  Harness h;
  std::atomic<int> observedIn{0};
  h.conn->SetObserver([&](EnvelopeDirection d, const Envelope&) {
    if (d == EnvelopeDirection::kIn) ++observedIn;
  });
  h.StartReadLoop();
  EnvelopeLog streamed;
  auto withCallback = h.Call("a", support::Context::Background(), 0ns, [&](const Envelope& e) { streamed.Push(e); });
  std::string a = h.ReadEnvelope().ID;
  auto without = h.Call("b");
  std::string b = h.ReadEnvelope().ID;

  const std::string frames[] = {
      R"({"kind":"EVENT","reply_to":")" + a + R"(","method":"to-a"})",
      R"({"kind":"EVENT","reply_to":")" + b + R"(","method":"to-b"})",
      R"({"kind":"EVENT","reply_to":"nobody","method":"to-nobody"})",
      R"({"kind":"EVENT","method":"plain"})",
      R"({"kind":"ACK","method":"ack"})",
      R"({"kind":"BOGUS","id":")" + a + R"("})",
      R"({"id":")" + a + R"("})",
      R"({"kind":"request","method":"lower-case"})",
      R"({"kind":"RESPONSE","id":"nobody","reply_to":")" + a + R"("})",
      R"({"kind":"REQUEST","id":"r1","method":"tool.execute"})",
      R"({"kind":"CANCEL","id":"r1","reply_to":"r1"})",
      R"({"kind":"RESPONSE","id":")" + b + R"(","result":"for-b"})",
      R"({"kind":"RESPONSE","id":")" + a + R"(","result":"for-a"})",
  };
  std::string all;
  for (const auto& f : frames) all += Frame(f);
  h.peer->Write(all);  // every frame in one write

  CallResult gotA = withCallback.get();
  CallResult gotB = without.get();
  ASSERT_TRUE(gotA.reply && gotB.reply);
  EXPECT_EQ(gotA.reply->Result, support::Json("for-a"));
  EXPECT_EQ(gotB.reply->Result, support::Json("for-b"));
  auto s = streamed.All();
  ASSERT_EQ(s.size(), 1u);
  EXPECT_EQ(s[0].Method, "to-a");
  std::vector<std::string> handled;
  for (const auto& e : h.incoming.All()) handled.push_back(e.Kind + " " + e.Method);
  EXPECT_EQ(handled, (std::vector<std::string>{"EVENT to-b", "EVENT to-nobody", "EVENT plain", "ACK ack",
                                               "REQUEST tool.execute", "CANCEL "}));
  EXPECT_EQ(observedIn.load(), int(std::size(frames)));
}

// A reply after the timeout: the call ends with "context deadline exceeded", a CANCEL with empty meta is written, the late reply is dropped silently.
TEST(ConnTest, TimeoutCancelsAndDropsLateReply) {
  LogCapture logs;
  Harness h;
  h.conn->SetPluginID("talvane");
  h.StartReadLoop();
  auto call = h.Call("slow", support::Context::Background(), 30ms);
  Envelope request = h.ReadEnvelope();
  EXPECT_EQ(request.Meta.PluginID, "talvane");
  EXPECT_EQ(h.peer->ReadFrame(), Cancel(request.ID));
  CallResult got = call.get();
  EXPECT_FALSE(got.reply.has_value());
  ASSERT_TRUE(got.err);
  EXPECT_TRUE(got.err->Is(support::ErrDeadlineExceeded()));
  EXPECT_EQ(got.err->Message(), "context deadline exceeded");

  h.Reply(request.ID, R"("kind":"RESPONSE")");
  h.peer->Write(Frame(R"({"kind":"ACK","method":"after"})"));
  auto handled = h.incoming.WaitFor(1);
  ASSERT_EQ(handled.size(), 1u);
  EXPECT_EQ(handled[0].Method, "after");
  EXPECT_TRUE(logs.Records().empty());
}

// A call on an already cancelled context still writes its REQUEST, then its CANCEL, and returns "context canceled".
TEST(ConnTest, CancelledContextWritesRequestThenCancel) {
  Harness h;
  h.StartReadLoop();
  auto [ctx, cancel] = support::WithCancel(support::Context::Background());
  cancel();
  CallResult got = h.conn->CallStream(ctx, "m", nullptr, 5s);
  ASSERT_TRUE(got.err);
  EXPECT_TRUE(got.err->Is(support::ErrCanceled()));
  EXPECT_EQ(got.err->Message(), "context canceled");
  Envelope request = h.ReadEnvelope();
  EXPECT_EQ(request.Kind, "REQUEST");
  EXPECT_EQ(h.peer->ReadFrame(), Cancel(request.ID));
}

// The peer's clean end of stream releases both waiting calls with ErrConnectionClosed, logs nothing, and a later call fails without writing.
TEST(ConnTest, PeerCloseReleasesWaitingCalls) {
  LogCapture logs;
  Harness h;
  h.StartReadLoop();
  auto one = h.Call("one");
  auto two = h.Call("two");
  h.ReadEnvelope();
  h.ReadEnvelope();
  h.peer->ShutdownWrite();
  for (auto* call : {&one, &two}) {
    CallResult got = call->get();
    EXPECT_FALSE(got.reply.has_value());
    ASSERT_TRUE(got.err);
    EXPECT_TRUE(got.err->Is(ErrConnectionClosed()));
  }
  h.JoinReadLoop();
  EXPECT_TRUE(logs.Records().empty());

  CallResult third = h.conn->CallStream(support::Context::Background(), "three", nullptr, 0ns);
  ASSERT_TRUE(third.err);
  EXPECT_TRUE(third.err->Is(ErrConnectionClosed()));
  EXPECT_EQ(third.err->Message(), "pluginbus: connection closed");
  // Send still writes on a closed connection; the next frame the peer sees is this one, not a REQUEST.
  Envelope marker;
  marker.Kind = std::string(kKindAck);
  ASSERT_FALSE(h.conn->Send(marker));
  EXPECT_EQ(h.peer->ReadFrame(), R"({"jsonrpc":"","kind":"ACK","flags":{},"meta":{}})");
}

// A read turn ends right after the envelope whose handler yields; the next turn, on another
// thread, goes on with the frames already buffered behind it; ReadLoop reads through yields, and
// the turn that meets the end of the stream closes the connection.
TEST(ConnTest, ReadTurnsEndWhereTheHandlerYields) {
  Harness h;
  EnvelopeLog seen;
  std::shared_ptr<Conn> conn;
  conn = Conn::NewConn("turns", h.stream, [&](const Envelope& e) {
    seen.Push(e);
    if (e.Kind == kKindRequest) conn->YieldReading();
  });
  h.peer->Write(Frame(Request("r1", "a", "{}")) + Frame(Cancel("x")) + Frame(Request("r2", "b", "{}")));
  EXPECT_EQ(conn->ReadTurn(), Conn::ReadEnd::kYielded);
  EXPECT_EQ(seen.All().size(), 1u);
  auto next = std::async(std::launch::async, [&] { return conn->ReadTurn(); });
  EXPECT_EQ(next.get(), Conn::ReadEnd::kYielded);
  std::vector<Envelope> all = seen.All();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].Kind, "CANCEL");
  EXPECT_EQ(all[2].ID, "r2");

  h.peer->Write(Frame(Request("r3", "c", "{}")) + Frame(Request("r4", "d", "{}")));
  h.peer->ShutdownWrite();
  conn->ReadLoop(support::Context::Background());
  EXPECT_EQ(seen.All().size(), 5u);
  EXPECT_EQ(conn->ReadTurn(), Conn::ReadEnd::kEnded);
  CallResult after = conn->CallStream(support::Context::Background(), "late", nullptr, 0ns);
  ASSERT_TRUE(after.err);
  EXPECT_TRUE(after.err->Is(ErrConnectionClosed()));
}

// One bad frame ends the read loop with a single debug "conn.read_error" record and releases the waiting call.
TEST(ConnTest, BadFrameEndsReadLoop) {
  struct Case {
    const char* name;
    std::string bytes;
    std::string wantPrefix;
  };
  const Case kCases[] = {
      {"zero_length", FrameHeader(0), "invalid frame length 0"},
      {"too_long", FrameHeader(16777217) + "{}", "invalid frame length 16777217"},
      {"undecodable", Frame("{\"kind\":"), "decode envelope: "},
      {"cut_inside_header", FrameHeader(5).substr(0, 2), "unexpected EOF"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    LogCapture logs;
    Harness h;
    h.StartReadLoop();
    auto call = h.Call("waiting");
    h.ReadEnvelope();
    h.peer->Write(c.bytes);
    h.peer->ShutdownWrite();
    CallResult got = call.get();
    ASSERT_TRUE(got.err);
    EXPECT_TRUE(got.err->Is(ErrConnectionClosed()));
    h.JoinReadLoop();
    auto records = logs.Records();
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].level, support::LogLevel::kDebug);
    EXPECT_EQ(records[0].message, "conn.read_error");
    std::map<std::string, std::string> attrs;
    for (const auto& a : records[0].attrs) attrs[a.key] = a.value;
    EXPECT_EQ(attrs["component"], "pluginbus.conn");
    EXPECT_EQ(attrs["conn"], "conn-1");
    EXPECT_EQ(attrs["err"].substr(0, c.wantPrefix.size()), c.wantPrefix) << attrs["err"];
  }
}

// Close releases the waiting call and closes the stream; a second Close releases nothing and closes the stream again.
TEST(ConnTest, CloseTwice) {
  Harness h;
  h.StartReadLoop();
  auto call = h.Call("waiting");
  h.ReadEnvelope();
  EXPECT_FALSE(h.conn->Close());
  CallResult got = call.get();
  ASSERT_TRUE(got.err);
  EXPECT_TRUE(got.err->Is(ErrConnectionClosed()));
  h.JoinReadLoop();  // the closed stream ends the loop
  EXPECT_FALSE(h.conn->Close());
  EXPECT_EQ(h.stream->closes.load(), 2);
  CallResult after = h.conn->CallStream(support::Context::Background(), "late", nullptr, 0ns);
  ASSERT_TRUE(after.err);
  EXPECT_TRUE(after.err->Is(ErrConnectionClosed()));
}

// A call does not return while its event callback is still running, so the callback never outlives what it refers to.
TEST(ConnTest, CallWaitsForRunningEventCallback) {
  Harness h;
  h.StartReadLoop();
  auto [ctx, cancel] = support::WithCancel(support::Context::Background());
  support::Event entered, release;
  std::atomic<bool> callbackDone{false};
  auto call = h.Call("stream", ctx, 0ns, [&](const Envelope&) {
    entered.Set();
    (void)release.Wait(support::Context::Background());
    callbackDone = true;
  });
  std::string id = h.ReadEnvelope().ID;
  h.peer->Write(Frame(R"({"kind":"EVENT","reply_to":")" + id + R"("})"));
  ASSERT_FALSE(entered.Wait(support::Context::Background()));
  cancel();
  EXPECT_EQ(h.peer->ReadFrame(), Cancel(id));
  EXPECT_EQ(call.wait_for(20ms), std::future_status::timeout);
  release.Set();
  CallResult got = call.get();
  EXPECT_TRUE(callbackDone.load());
  ASSERT_TRUE(got.err);
  EXPECT_TRUE(got.err->Is(support::ErrCanceled()));
}

}  // namespace
}  // namespace talvane::pluginbus
