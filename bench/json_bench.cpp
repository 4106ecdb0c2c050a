// JSON reader and writer throughput on bus-sized payloads: a tool result with a large text and a wide argument map.
#include <benchmark/benchmark.h>

#include <string>

#include "support/json.h"

namespace {

using talvane::support::Json;
using talvane::support::JsonStyle;
using talvane::support::ParseJson;
using talvane::support::WriteJson;

// A RESPONSE envelope carrying `textBytes` of mixed ASCII and Chinese output text.
Json LargeTextEnvelope(size_t textBytes) {
  std::string text;
  while (text.size() < textBytes) text += "line <b>&</b> 中文输出 \"quoted\"\n";
  return Json(Json::Object{{"jsonrpc", "2.0"}, {"id", "7f1c2d4e-0000-4000-8000-000000000000"}, {"kind", "RESPONSE"},
                           {"result", Json::Object{{"success", true}, {"output", text}}}});
}

// A map of many members with numbers, strings and small nested values.
Json WideMap(size_t members) {
  Json::Object object;
  for (size_t i = 0; i < members; ++i) {
    object["key" + std::to_string(i)] =
        Json(Json::Array{static_cast<double>(i) * 0.25, "value " + std::to_string(i), Json::Object{{"x", 1}, {"y", 2}}});
  }
  return Json(object);
}

void BM_WriteLargeText(benchmark::State& state) {
  Json value = LargeTextEnvelope(static_cast<size_t>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = WriteJson(value);
    bytes = out->size();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_WriteLargeText)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

void BM_ParseLargeText(benchmark::State& state) {
  std::string text = *WriteJson(LargeTextEnvelope(static_cast<size_t>(state.range(0))));
  for (auto _ : state) benchmark::DoNotOptimize(ParseJson(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseLargeText)->Arg(1 << 20)->Arg(16 << 20)->Unit(benchmark::kMillisecond);

void BM_RoundTripWideMap(benchmark::State& state) {
  std::string text = *WriteJson(WideMap(static_cast<size_t>(state.range(0))));
  for (auto _ : state) {
    auto parsed = ParseJson(text);
    benchmark::DoNotOptimize(WriteJson(*parsed, JsonStyle::kIndented));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RoundTripWideMap)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
