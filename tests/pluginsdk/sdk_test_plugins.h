// Small plugins for SDK tests: a counting tool plugin base with tools for every result shape, and a bare plugin.
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "pluginsdk/plugin.h"
#include "pluginsdk/tool_plugin_base.h"
#include "support/context.h"
#include "support/error.h"
#include "support/json.h"

namespace talvane::pluginsdk::testing {

// A tool plugin base ("demo") that counts loads and unloads, can refuse its
// load, and offers tools that return each combination of result and error.
class CountingPlugin : public ToolPluginBase {
 public:
  CountingPlugin() : ToolPluginBase("demo") {
    using support::Context;
    using support::Json;
    auto ok = [](Json::Object data) {
      ToolResult r;
      r.Success = true;
      r.Data = std::move(data);
      return r;
    };
    (void)AddTool(def("echo"), [ok](const Context&, const Json::Object& args) {
      return ExecuteResult{ok({{"args", Json(args)}}), {}};
    });
    (void)AddTool(def("slow"), [this](const Context& ctx, const Json::Object&) {
      started.Set();
      auto err = support::SleepFor(ctx, std::chrono::seconds(20));
      return ExecuteResult{std::nullopt, err};
    });
    (void)AddTool(def("fail"), [](const Context&, const Json::Object&) {
      return ExecuteResult{std::nullopt, support::Error::New("boom")};
    });
    (void)AddTool(def("both"), [ok](const Context&, const Json::Object&) {
      return ExecuteResult{ok({{"partial", Json(1)}}), support::Error::New("boom")};
    });
    (void)AddTool(def("both_with_text"), [ok](const Context&, const Json::Object&) {
      ToolResult r = ok({});
      r.Error = "own text";
      return ExecuteResult{r, support::Error::New("boom")};
    });
    (void)AddTool(def("nothing"), [](const Context&, const Json::Object&) { return ExecuteResult{}; });
  }

  support::Status OnLoad(const support::Context& ctx, const support::Json::Object& config) override {
    ++loads;
    if (failLoad) return support::Error::New("load refused");
    return ToolPluginBase::OnLoad(ctx, config);
  }
  support::Status OnUnload(const support::Context& ctx) override {
    ++unloads;
    return ToolPluginBase::OnUnload(ctx);
  }

  std::atomic<int> loads{0};
  std::atomic<int> unloads{0};
  std::atomic<bool> failLoad{false};
  support::Event started;  // raised when "slow" begins

 private:
  static ToolDef def(std::string name) {
    ToolDef d;
    d.Name = std::move(name);
    d.Description = "test tool";
    return d;
  }
};

// A plugin with no capability beyond Plugin.
class BarePlugin : public Plugin {
 public:
  support::Status OnLoad(const support::Context&, const support::Json::Object&) override { return {}; }
  support::Status OnUnload(const support::Context&) override { return {}; }
  std::string PluginID() const override { return "bare"; }
};

}  // namespace talvane::pluginsdk::testing
