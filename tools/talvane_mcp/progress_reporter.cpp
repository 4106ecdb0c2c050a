// Ticks of elapsed time as MCP progress notifications, on a thread that ends with the call it reports on.
#include "talvane_mcp/progress_reporter.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "talvane_mcp/protocol.h"

namespace talvane::mcp {
namespace {

using support::Json;

int64_t integer(const Json::Object& args, const std::string& key, int64_t fallback) {
  auto it = args.find(key);
  if (it == args.end() || !it->second.IsNumber()) return fallback;
  const double d = it->second.AsDouble();
  return std::isfinite(d) ? static_cast<int64_t>(std::clamp(d, -1e15, 1e15)) : fallback;
}

}  // namespace

std::optional<int64_t> ExpectedMilliseconds(std::string_view tool, const Json::Object& args) {
  if (tool == "wait") return std::clamp<int64_t>(integer(args, "milliseconds", 0), 0, 60000);
  // A wait on the desktop lasts at most its timeout, usually far less: the progress shows how
  // much of the longest wait has passed.
  if (tool == "wait_for_change" || tool == "wait_for_window" || tool == "wait_for_element") {
    return std::clamp<int64_t>(integer(args, "timeout_ms", 10000), 1, 600000);
  }
  if (tool == "mouse_move") return std::clamp<int64_t>(integer(args, "duration_ms", 0), 0, 30000);
  if (tool == "mouse_drag") return std::clamp<int64_t>(integer(args, "duration_ms", 500), 0, 30000);
  if (tool == "type_text") {
    auto text = args.find("text");
    const int64_t interval = std::clamp<int64_t>(integer(args, "interval_ms", 0), 0, 10000);
    if (text == args.end() || !text->second.IsString() || interval == 0) return std::nullopt;
    return static_cast<int64_t>(support::CountCharacters(text->second.AsString())) * interval;
  }
  if (tool == "key_press") {
    const int64_t repeat = std::clamp<int64_t>(integer(args, "repeat", 1), 1, 100);
    return (repeat - 1) * std::clamp<int64_t>(integer(args, "interval_ms", 30), 0, 10000);
  }
  return std::nullopt;
}

ProgressReporter::ProgressReporter(Json token, std::optional<int64_t> totalMs, SendFn sendFn,
                                   const support::Context& ctx, std::chrono::milliseconds every)
    : token_(std::move(token)), total_(totalMs), send_(std::move(sendFn)) {
  send(0, "started");
  auto [tickCtx, stop] = support::WithCancel(ctx);
  stop_ = stop;
  ticker_ = std::thread([this, tickCtx = tickCtx, every] {
    while (!support::SleepFor(tickCtx, every)) {
      const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
      int64_t progress = elapsed.count();
      // The last step belongs to Finish: a tick never claims the call is done.
      if (total_) progress = std::min(progress, *total_ - 1);
      send(progress, "running");
    }
  });
}

ProgressReporter::~ProgressReporter() { Finish(); }

void ProgressReporter::Finish() {
  if (finished_) return;
  finished_ = true;
  stop_();
  if (ticker_.joinable()) ticker_.join();
  const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start_);
  send(total_ ? *total_ : std::max<int64_t>(elapsed.count(), last_ + 1), "done");
}

void ProgressReporter::send(int64_t progress, std::string_view message) {
  if (progress <= last_) return;  // progress only grows
  last_ = progress;
  Json::Members params{{"progressToken", token_}, {"progress", progress}};
  if (total_) params.emplace_back("total", *total_);
  params.emplace_back("message", message);
  send_(Notification("notifications/progress", Json::MakeRecord(std::move(params))));
}

}  // namespace talvane::mcp
