// A host that stops reading the plugin's output, against the real binary: the end of input still ends the process, and frames the plugin cannot run or answer yet do not pile up in its memory.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <map>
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

std::string frameOf(const Json& envelope) {
  const std::string payload = *support::WriteJson(envelope);
  return bigEndian(static_cast<uint32_t>(payload.size())) + payload;
}

Json waitCall(const std::string& id, int milliseconds, const std::string& pad = "") {
  Json::Object args{{"milliseconds", milliseconds}};
  if (!pad.empty()) args.emplace("pad", pad);
  return Request(id, "tool.execute", Json(Json::Object{{"name", "wait"}, {"args", std::move(args)}}));
}

Json cancelOf(const std::string& id) {
  return Json::MakeRecord({{"jsonrpc", "2.0"}, {"id", id}, {"reply_to", id}, {"kind", "CANCEL"}});
}

// Waits until the plugin has stopped taking bytes from its input: none left, or the same count for
// half a second. Returns the bytes left unread.
size_t inputSettles(PluginProcess& process, std::chrono::milliseconds timeout = 30s) {
  const auto deadline = Clock::now() + timeout;
  size_t unread = process.StdinUnread();
  auto since = Clock::now();
  while (unread > 0 && Clock::now() < deadline) {
    std::this_thread::sleep_for(50ms);
    const size_t now = process.StdinUnread();
    if (now != unread) {
      unread = now;
      since = Clock::now();
    } else if (Clock::now() - since >= 500ms) {
      break;
    }
  }
  return unread;
}

// The host writes a burst of calls, reads none of the replies, and closes the plugin's input. The
// answers the plugin gives without running (busy) fill its answer line, so it stops reading; it
// still sees the end of input and exits with 0 within its stop grace (2 s) and the key release
// (at most 1 s) after it, where it used to wait until the host read again. Ended is judged from
// /proc, before anything of the output is read.
TEST(UnreadOutputEndToEndTest, EndOfInputEndsTheProcessWhileItsOutputIsUnread) {
  struct Case {
    const char* name;
    int calls;
    int milliseconds;  // of each wait
    bool unloadFirst;
    bool fillsTheAnswerLine;  // the plugin stops reading before the end of the burst
  };
  const Case cases[] = {
      {"2,000 long calls", 2000, 60000, false, true},
      {"2,000 quick calls", 2000, 0, false, true},
      {"3,000 calls after an unload", 3000, 60000, true, true},
      {"400 long calls, the answer line never full", 400, 60000, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto plugin = startLoaded("");
    ASSERT_TRUE(plugin);
    PluginProcess& process = *plugin->process;
    const pid_t pid = process.Pid();
    if (c.unloadFirst) {
      ASSERT_FALSE(process.Send(Request("unload", "lifecycle.unload", Json())));
      auto reply = process.Read();
      ASSERT_TRUE(reply.ok()) << reply.error().Message();
      ASSERT_EQ(reply->ID(), "unload");
      auto unregister = plugin->host->ExpectRequest("tool.unregister");
      ASSERT_TRUE(unregister.ok()) << Describe(unregister);
      ASSERT_FALSE(process.Send(Response(unregister->ID(), Json(Json::Object{}))));
    }
    // Room for the whole burst in the pipe, so writing it never waits for the plugin.
    ASSERT_FALSE(process.SetStdinPipeBytes(1 << 20));
    std::string burst;
    for (int i = 0; i < c.calls; ++i) burst += frameOf(waitCall("unread-" + std::to_string(i), c.milliseconds));
    ASSERT_FALSE(process.SendRawWithin(burst, 10s));
    const size_t unread = inputSettles(process);
    EXPECT_EQ(unread > 0, c.fillsTheAnswerLine) << unread << " bytes unread";
    process.CloseStdin();
    const auto closed = Clock::now();
    while (!hasEnded(pid) && Clock::now() - closed < 20s) std::this_thread::sleep_for(20ms);
    const double seconds = std::chrono::duration<double>(Clock::now() - closed).count();
    EXPECT_TRUE(hasEnded(pid)) << "still running 20 s after its input closed, " << unread << " bytes unread";
    std::printf("%s: %zu bytes unread at the close, ended %.2f s after it\n", c.name, unread, seconds);
    auto exit = process.Wait(20s);
    ASSERT_TRUE(exit.ok()) << exit.error().Message();
    EXPECT_TRUE(exit->exited) << "signal " << exit->code;
    EXPECT_EQ(exit->code, 0) << process.Stderr();
    EXPECT_THAT(process.Stderr(), Not(HasSubstr("terminate")));
  }
}

// Large frames the plugin can neither run nor answer yet, with the host not reading: what waits in
// the call lane is bounded in bytes (32 MiB; past it a call is refused BUSY, retryable, like one
// finding the queue full), and a refused or cancelled request keeps only its ID and subject until
// its answer is written. The peak resident size stays under 64 MiB above idle, where it used to
// grow with every frame (16 to 297 MiB for 1,500 frames of 256 KiB). Once the host reads again,
// every request has exactly one answer.
TEST(UnreadOutputEndToEndTest, LargeFramesDoNotPileUpWhileTheHostDoesNotRead) {
  struct Case {
    const char* name;
    bool cancelEach;
  };
  const Case cases[] = {
      {"calls behind a running one", false},
      {"calls cancelled while they wait", true},
  };
  // Under the sanitizers resident memory says nothing (see kResidentMemoryIsMeaningful): fewer
  // frames then, for the answers alone.
  const int frames = kResidentMemoryIsMeaningful ? 800 : 200;
  const std::string pad(256 * 1024, 'x');
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto plugin = startLoaded("");
    ASSERT_TRUE(plugin);
    PluginProcess& process = *plugin->process;
    const pid_t pid = process.Pid();
    // A call that holds the action lock, so the calls behind it wait.
    ASSERT_FALSE(process.Send(waitCall("hold", 60000)));
    const int64_t idleKiB = resourcesOf(pid).rssKiB;
    ASSERT_TRUE(resetPeakRss(pid));

    std::map<std::string, int> answers;
    std::string burst;
    for (int i = 0; i < frames; ++i) {
      const std::string id = "big-" + std::to_string(i);
      answers[id] = 0;
      burst += frameOf(waitCall(id, 1, pad));
      if (c.cancelEach) burst += frameOf(cancelOf(id));
    }
    ASSERT_FALSE(process.SendRawWithin(burst, 60s));
    EXPECT_EQ(inputSettles(process), 0u) << "the plugin stopped reading";
    const int64_t peakKiB = resourcesOf(pid).peakRssKiB;
    std::printf("%s: %d frames of 256 KiB unread: resident %lld KiB idle, peak %lld KiB (+%lld)\n", c.name, frames,
                static_cast<long long>(idleKiB), static_cast<long long>(peakKiB),
                static_cast<long long>(peakKiB - idleKiB));
    if (kResidentMemoryIsMeaningful) {
      EXPECT_LT(peakKiB - idleKiB, 64 * 1024);
    }

    // The host reads again: one answer each, busy ones retryable.
    ASSERT_FALSE(process.Send(cancelOf("hold")));
    answers["hold"] = 0;
    int busy = 0;
    for (size_t got = 0; got < answers.size(); ++got) {
      auto reply = process.Read(30s);
      ASSERT_TRUE(reply.ok()) << reply.error().Message() << " after " << got << " answers";
      auto it = answers.find(reply->ID());
      ASSERT_NE(it, answers.end()) << reply->payload;
      EXPECT_EQ(++it->second, 1) << "answered twice: " << reply->ID();
      if (reply->Kind() == "ERROR") {
        EXPECT_EQ(*reply->Member("error").Find("code"), Json("BUSY")) << reply->payload;
        EXPECT_EQ(*reply->Member("error").Find("retryable"), Json(true)) << reply->payload;
        ++busy;
      }
    }
    if (c.cancelEach) {
      EXPECT_EQ(busy, 0);
    } else {
      EXPECT_GT(busy, 0) << "nothing was refused: the burst did not fill the lane";
    }
    plugin->ExpectCleanExitAtEndOfInput();
  }
}

}  // namespace
}  // namespace talvane::e2e
