// A host that misbehaves on the wire, against the real binary: malformed frames, a flood of requests, a registration never answered, input closed under running calls, every call cancelled, a CANCEL in its request's write, output never read.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <set>
#include <string>
#include <thread>

#include "e2e/fault_e2e_support.h"

namespace talvane::e2e {
namespace {

using support::Json;
using ::testing::HasSubstr;
using ::testing::Not;
using Clock = std::chrono::steady_clock;

std::string bigEndian(uint32_t n) {
  return std::string{static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
                     static_cast<char>(n)};
}

// The bytes of one frame carrying `envelope`.
std::string frameOf(const Json& envelope) {
  const std::string payload = *support::WriteJson(envelope);
  return bigEndian(static_cast<uint32_t>(payload.size())) + payload;
}

// Waits until the thread count of `pid` is at most `limit`; returns the last count seen.
int threadsSettleAt(pid_t pid, int limit, std::chrono::milliseconds timeout = 10s) {
  const auto deadline = Clock::now() + timeout;
  int threads = resourcesOf(pid).threads;
  while (threads > limit && Clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    threads = resourcesOf(pid).threads;
  }
  return threads;
}

// After the handshake and load, bytes that are no frame end the connection: the process then
// exits with status 0 by itself, or at the latest when its input closes, and never by a signal.
// (A length over the limit right after the load is covered in e2e_test.cpp.)
TEST(ProtocolFaultsEndToEndTest, MalformedInputEndsTheConnectionCleanly) {
  struct Case {
    const char* name;
    std::string bytes;
  };
  const std::string json = R"({"jsonrpc":"2.0","id":"x","kind":"REQUEST","method":"tool.execute"})";
  const Case cases[] = {
      {"zero_length", bigEndian(0)},
      {"length_over_limit", bigEndian((16u << 20) + 1) + "{}"},
      {"cut_in_the_middle", bigEndian(static_cast<uint32_t>(json.size())) + json.substr(0, json.size() / 2)},
      {"garbage_bytes", std::string("GET / HTTP/1.1\r\nHost: x\r\n\r\n\xff\xfe\x00\x01", 31)},
      {"garbage_payload", bigEndian(9) + std::string("\x00\xff{not js", 9)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto plugin = startLoaded("");
    ASSERT_TRUE(plugin);
    ASSERT_FALSE(plugin->process->SendRaw(c.bytes));
    plugin->ExpectCleanExitAtEndOfInput();
    EXPECT_THAT(plugin->process->Stderr(), Not(HasSubstr("terminate")));
  }
}

// 1,000 requests written in one go are all answered, each once: those the request queue holds
// run, the rest are refused at once as busy (retryable). The plugin never runs more than its few
// request workers (one thread per request made 804 threads here); afterwards they are gone again
// and resident memory has not run away.
TEST(ProtocolFaultsEndToEndTest, AThousandRequestsAtOnce) {
  auto plugin = startLoaded("");
  ASSERT_TRUE(plugin);
  const ProcessResources before = resourcesOf(plugin->process->Pid());
  constexpr int kRequests = 1000;
  std::string burst;
  for (int i = 0; i < kRequests; ++i) {
    burst += frameOf(Request("burst-" + std::to_string(i), "tool.execute",
                             Json(Json::Object{{"name", "wait"}, {"args", Json::Object{{"milliseconds", 1}}}})));
  }
  // Written from another thread: the plugin may answer before it has read everything.
  std::thread writer([&] { EXPECT_FALSE(plugin->process->SendRaw(burst)); });
  std::set<std::string> answered;
  int mostThreads = 0;
  int busy = 0;
  for (int i = 0; i < kRequests; ++i) {
    if (i % 50 == 0) mostThreads = std::max(mostThreads, resourcesOf(plugin->process->Pid()).threads);
    auto reply = plugin->process->Read(30s);
    if (!reply.ok()) {
      ADD_FAILURE() << "reply " << i << ": " << reply.error().Message();
      break;
    }
    if (reply->Kind() == "ERROR") {
      ++busy;
      EXPECT_EQ(*reply->Member("error").Find("code"), Json("BUSY")) << reply->payload;
      EXPECT_EQ(*reply->Member("error").Find("retryable"), Json(true)) << reply->payload;
    } else {
      EXPECT_EQ(reply->Kind(), "RESPONSE") << reply->payload;
    }
    EXPECT_TRUE(answered.insert(reply->ID()).second) << "answered twice: " << reply->ID();
  }
  writer.join();
  EXPECT_EQ(answered.size(), size_t{kRequests});
  // Refused only once the queue (256) was full; the workers (4 for calls, 2 for the lifecycle,
  // 1 for answers) are all the threads requests add.
  EXPECT_LE(busy, kRequests - 256);
  EXPECT_LE(mostThreads, before.threads + 7 + 2);
  EXPECT_LE(threadsSettleAt(plugin->process->Pid(), before.threads), before.threads);
  const ProcessResources after = resourcesOf(plugin->process->Pid());
  if (kResidentMemoryIsMeaningful) {
    EXPECT_LT(after.rssKiB, before.rssKiB + 64 * 1024) << "before " << before.rssKiB << " KiB";
  }
  EXPECT_EQ(after.fds, before.fds);
  std::printf("%d requests (%d refused busy): threads %d, at most %d seen, then %d; RSS %lld -> %lld KiB\n", kRequests,
              busy, before.threads, mostThreads, after.threads, static_cast<long long>(before.rssKiB),
              static_cast<long long>(after.rssKiB));
  plugin->ExpectCleanExitAtEndOfInput();
}

// A host that never answers "tool.register": once the host call's limit (30 s) has passed the
// plugin cancels that call and the load fails with the deadline text; the process ends cleanly.
TEST(ProtocolFaultsEndToEndTest, RegistrationNeverAnswered) {
  auto p = PluginProcess::Start({TALVANE_BINARY, {{"HOME", scratchDir("home").string()}}});
  ASSERT_TRUE(p.ok()) << p.error().Message();
  Host host(**p);
  ASSERT_TRUE(host.Handshake(kFaultCaps).ok());
  ASSERT_FALSE((*p)->Send(Request("load-1", "lifecycle.load", Json(Json::Object{{"config", Json::Object{}}}))));
  auto reg = (*p)->Read(5s);
  ASSERT_TRUE(reg.ok()) << reg.error().Message();
  ASSERT_EQ(reg->Method(), "tool.register");
  const auto sent = Clock::now();
  // At the deadline the plugin withdraws its call, then answers the load.
  auto withdrawn = (*p)->Read(45s);
  ASSERT_TRUE(withdrawn.ok()) << withdrawn.error().Message();
  EXPECT_GE(Clock::now() - sent, 29s);
  EXPECT_EQ(withdrawn->Kind(), "CANCEL") << withdrawn->payload;
  EXPECT_EQ(withdrawn->ID(), reg->ID());
  auto load = (*p)->Read(5s);
  ASSERT_TRUE(load.ok()) << load.error().Message();
  EXPECT_EQ(load->ID(), "load-1");
  EXPECT_EQ(load->Kind(), "ERROR") << load->payload;
  EXPECT_THAT(load->payload, HasSubstr("deadline exceeded"));
  (*p)->CloseStdin();
  auto exit = (*p)->Wait();
  ASSERT_TRUE(exit.ok()) << exit.error().Message();
  EXPECT_TRUE(exit->exited);
  EXPECT_EQ(exit->code, 0) << (*p)->Stderr();
}

// Input closes while long calls run: they are cancelled and the process exits with status 0 long
// before the calls would have ended.
TEST(ProtocolFaultsEndToEndTest, InputClosedWhileCallsRun) {
  auto plugin = startLoaded("");
  ASSERT_TRUE(plugin);
  for (int i = 0; i < 8; ++i) {
    ASSERT_FALSE(plugin->process->Send(Request("long-" + std::to_string(i), "tool.execute",
                                               Json(Json::Object{{"name", "wait"},
                                                                 {"args", Json::Object{{"milliseconds", 60000}}}}))));
  }
  std::this_thread::sleep_for(300ms);
  const auto closed = Clock::now();
  plugin->ExpectCleanExitAtEndOfInput(15s);
  EXPECT_LT(Clock::now() - closed, 15s);
}

// A CANCEL for each of many calls, running or waiting for a worker, ends every one of them at
// once, each with its one reply; the process goes on serving with no request thread left behind.
TEST(ProtocolFaultsEndToEndTest, EveryRunningRequestCancelled) {
  auto plugin = startLoaded("");
  ASSERT_TRUE(plugin);
  const int baseline = resourcesOf(plugin->process->Pid()).threads;
  constexpr int kCalls = 50;
  for (int i = 0; i < kCalls; ++i) {
    ASSERT_FALSE(plugin->process->Send(Request("run-" + std::to_string(i), "tool.execute",
                                               Json(Json::Object{{"name", "wait"},
                                                                 {"args", Json::Object{{"milliseconds", 60000}}}}))));
  }
  std::this_thread::sleep_for(300ms);
  const auto cancelled = Clock::now();
  for (int i = 0; i < kCalls; ++i) {
    const std::string id = "run-" + std::to_string(i);
    ASSERT_FALSE(plugin->process->Send(Json::MakeRecord({{"jsonrpc", "2.0"}, {"id", id}, {"reply_to", id}, {"kind", "CANCEL"}})));
  }
  std::set<std::string> ended;
  for (int i = 0; i < kCalls; ++i) {
    auto reply = plugin->process->Read(10s);
    ASSERT_TRUE(reply.ok()) << reply.error().Message();
    EXPECT_TRUE(ended.insert(reply->ID()).second) << "answered twice: " << reply->ID();
    EXPECT_EQ(reply->Kind(), "RESPONSE") << reply->payload;
    EXPECT_EQ(*reply->Member("result").Find("error"), Json("context canceled")) << reply->payload;
  }
  EXPECT_LT(Clock::now() - cancelled, 10s);
  EXPECT_LE(threadsSettleAt(plugin->process->Pid(), baseline), baseline);
  Json status = plugin->Call("wait", {{"milliseconds", 1}});
  EXPECT_EQ(*status.Find("success"), Json(true));
  plugin->ExpectCleanExitAtEndOfInput();
}

// A CANCEL in the same write as its request always finds it: a 1.5 s wait cancelled so ends
// cancelled, where it used to run to success because the CANCEL was read before the request had
// been registered.
TEST(ProtocolFaultsEndToEndTest, CancelInTheSameWriteAsItsRequest) {
  auto plugin = startLoaded("");
  ASSERT_TRUE(plugin);
  for (int i = 0; i < 20; ++i) {
    const std::string id = "cancelled-" + std::to_string(i);
    const Json wait = Request(id, "tool.execute",
                              Json(Json::Object{{"name", "wait"}, {"args", Json::Object{{"milliseconds", 1500}}}}));
    const Json cancel = Json::MakeRecord({{"jsonrpc", "2.0"}, {"id", id}, {"reply_to", id}, {"kind", "CANCEL"}});
    ASSERT_FALSE(plugin->process->SendRaw(frameOf(wait) + frameOf(cancel)));
    auto reply = plugin->process->Read(10s);
    ASSERT_TRUE(reply.ok()) << reply.error().Message();
    EXPECT_EQ(reply->ID(), id);
    EXPECT_EQ(*reply->Member("result").Find("success"), Json(false)) << reply->payload;
    EXPECT_EQ(*reply->Member("result").Find("error"), Json("context canceled")) << reply->payload;
  }
  plugin->ExpectCleanExitAtEndOfInput();
}

// A host that stops reading the plugin's output: replies fill the pipe and their writes block,
// the plugin's memory stays bounded meanwhile, and closing its input still ends it with 0.
TEST(ProtocolFaultsEndToEndTest, HostStopsReadingOutput) {
  auto plugin = startLoaded("");
  ASSERT_TRUE(plugin);
  const pid_t pid = plugin->process->Pid();
  // list_processes replies are large, so the 64 KiB pipe fills after a few of them.
  std::string burst;
  for (int i = 0; i < 400; ++i) {
    burst += frameOf(Request(
        "unread-" + std::to_string(i), "tool.execute",
        Json(Json::Object{{"name", "list_processes"}, {"args", Json::Object{{"limit", 500}, {"include_path", true}}}})));
  }
  ASSERT_FALSE(plugin->process->SendRaw(burst));
  // The plugin has taken the burst in once its thread count holds still for a second; a slow
  // (sanitized) build needs longer than a plain one to start a thread per request.
  int threads = resourcesOf(pid).threads;
  for (const auto deadline = Clock::now() + 30s; Clock::now() < deadline;) {
    std::this_thread::sleep_for(1s);
    const int now = resourcesOf(pid).threads;
    if (now == threads) break;
    threads = now;
  }
  const ProcessResources stalled = resourcesOf(pid);
  EXPECT_LE(stalled.threads, 400 + 16) << "more threads than requests in flight";
  std::this_thread::sleep_for(2s);
  const ProcessResources later = resourcesOf(pid);
  if (kResidentMemoryIsMeaningful) {
    EXPECT_LT(later.rssKiB, stalled.rssKiB + 16 * 1024);
  }
  EXPECT_LE(later.threads, stalled.threads + 4);
  // Ending the input must end the process while its output is still not read; only then is the
  // exit collected (Wait drains the pipe).
  plugin->process->CloseStdin();
  const auto deadline = Clock::now() + 15s;
  while (!hasEnded(pid) && Clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(hasEnded(pid)) << "still running 15 s after its input closed";
  auto exit = plugin->process->Wait(20s);
  ASSERT_TRUE(exit.ok()) << exit.error().Message();
  EXPECT_TRUE(exit->exited);
  EXPECT_EQ(exit->code, 0) << plugin->process->Stderr();
}

}  // namespace
}  // namespace talvane::e2e
