// A lifecycle step that fails, against the real binary: the plugin stays exactly as it was before the step (session, configuration), and the error names the step.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "e2e/fault_e2e_support.h"

namespace talvane::e2e {
namespace {

using support::Json;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Each case loads with `before`, brings the plugin to the state the step starts from, and runs
// one load or update that fails. Afterwards `status` (the session: loaded or not, read_only,
// output_dir) and lifecycle.config.get answer as they did before the step. A load after an unload
// used to bring back a half session: `status` succeeded and calls answered "context canceled".
TEST(FailedLifecycleEndToEndTest, AFailedStepLeavesThePluginAsItWas) {
  enum class Step { kLoadAfterUnload, kReloadRefused, kUpdateRefused, kUpdateWithoutItsDirectory };
  struct Case {
    const char* name;
    Step step;
    const char* error;  // what the ERROR starts with: the failed step
  };
  const Case cases[] = {
      {"load after an unload", Step::kLoadAfterUnload, "register tools: pluginbus: connection closed"},
      {"reload whose registration the host refuses", Step::kReloadRefused, "register tools: FORBIDDEN: no"},
      {"update whose registration the host refuses", Step::kUpdateRefused, "register tools: FORBIDDEN: no"},
      {"update whose output directory cannot be made", Step::kUpdateWithoutItsDirectory, "create output directory: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::filesystem::path scratch = scratchDir("lifecycle");
    const Json::Object before{{"output_dir", (scratch / "before").string()}, {"marker", "before"}};
    std::ofstream(scratch / "file") << "x";
    const std::string failingDir =
        c.step == Step::kUpdateWithoutItsDirectory ? (scratch / "file" / "sub").string() : (scratch / "after").string();
    const Json::Object after{{"output_dir", failingDir}, {"read_only", true}, {"marker", "after"}};

    auto plugin = startLoaded("", before);
    ASSERT_TRUE(plugin);
    PluginProcess& process = *plugin->process;
    Host& host = *plugin->host;

    if (c.step == Step::kLoadAfterUnload) {
      ASSERT_FALSE(process.Send(Request("unload", "lifecycle.unload", Json())));
      auto reply = process.Read();
      ASSERT_TRUE(reply.ok() && reply->ID() == "unload") << Describe(reply);
      auto unregister = host.ExpectRequest("tool.unregister");
      ASSERT_TRUE(unregister.ok()) << Describe(unregister);
      ASSERT_FALSE(process.Send(Response(unregister->ID(), Json(Json::Object{}))));
      // The session goes once the host has answered tool.unregister, after the unload's reply.
      for (const auto deadline = std::chrono::steady_clock::now() + 10s;;) {
        auto status = host.Execute("status", Json(Json::Object{}));
        ASSERT_TRUE(status.ok()) << Describe(status);
        if (status->payload.find("talvane session is not loaded") != std::string::npos) break;
        ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "still loaded after the unload: " << status->payload;
        std::this_thread::sleep_for(20ms);
      }
    }
    auto statusBefore = host.Execute("status", Json(Json::Object{}));
    ASSERT_TRUE(statusBefore.ok()) << Describe(statusBefore);
    auto configBefore = host.Call("lifecycle.config.get", Json());
    ASSERT_TRUE(configBefore.ok()) << Describe(configBefore);

    const bool update = c.step == Step::kUpdateRefused || c.step == Step::kUpdateWithoutItsDirectory;
    ASSERT_FALSE(process.Send(update ? Request("step", "lifecycle.config.update", Json(Json::Object{{"new_config", after}}))
                                     : Request("step", "lifecycle.load", Json(Json::Object{{"config", after}}))));
    if (c.step == Step::kUpdateRefused) {
      auto unregister = host.ExpectRequest("tool.unregister");
      ASSERT_TRUE(unregister.ok()) << Describe(unregister);
      ASSERT_FALSE(process.Send(Response(unregister->ID(), Json(Json::Object{}))));
    }
    if (c.step == Step::kReloadRefused || c.step == Step::kUpdateRefused) {
      auto reg = host.ExpectRequest("tool.register");
      ASSERT_TRUE(reg.ok()) << Describe(reg);
      ASSERT_FALSE(process.Send(ErrorReply(reg->ID(), "FORBIDDEN", "no")));
    }
    auto failed = process.Read();
    ASSERT_TRUE(failed.ok()) << failed.error().Message();
    ASSERT_EQ(failed->ID(), "step") << failed->payload;
    ASSERT_EQ(failed->Kind(), "ERROR") << failed->payload;
    const Json* message = failed->Member("error").Find("message");
    ASSERT_NE(message, nullptr) << failed->payload;
    EXPECT_THAT(message->AsString(), StartsWith(c.error));

    auto statusAfter = host.Execute("status", Json(Json::Object{}));
    ASSERT_TRUE(statusAfter.ok()) << Describe(statusAfter);
    EXPECT_EQ(*support::WriteJson(statusAfter->Member("result")), *support::WriteJson(statusBefore->Member("result")));
    auto configAfter = host.Call("lifecycle.config.get", Json());
    ASSERT_TRUE(configAfter.ok()) << Describe(configAfter);
    EXPECT_EQ(*support::WriteJson(configAfter->Member("result")), *support::WriteJson(configBefore->Member("result")));
    if (c.step == Step::kLoadAfterUnload) {
      EXPECT_THAT(statusAfter->payload, HasSubstr("talvane session is not loaded"));
    }
    plugin->ExpectCleanExitAtEndOfInput();
  }
}

}  // namespace
}  // namespace talvane::e2e
