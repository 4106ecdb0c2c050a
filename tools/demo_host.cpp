// Shows talvane at work: starts it as a host would, handshakes, loads it, calls "status", unloads it,
// and prints every envelope exchanged.
#include <cstdio>
#include <string>

#include "e2e/host_harness.h"

using talvane::e2e::Frame;
using talvane::e2e::Host;
using talvane::e2e::PluginProcess;
using talvane::support::Json;

namespace {

void printEnvelope(bool toPlugin, const std::string& payload) {
  constexpr size_t kShown = 600;  // the tool catalogue is long; its start is enough to see its shape
  std::string shown = payload;
  if (payload.size() > kShown) {
    size_t cut = kShown;
    while (cut > 0 && (static_cast<unsigned char>(payload[cut]) & 0xC0) == 0x80) --cut;  // keep UTF-8 whole
    shown = payload.substr(0, cut) + "... (" + std::to_string(payload.size()) + " bytes)";
  }
  std::printf("%s %s\n\n", toPlugin ? "host    -> talvane:" : "talvane -> host:   ", shown.c_str());
}

int fail(const std::string& what) {
  std::fprintf(stderr, "demo_host: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string binary = argc > 1 ? argv[1] : TALVANE_BINARY;
  auto started = PluginProcess::Start({binary, {}});
  if (!started.ok()) return fail(started.error().Message());
  PluginProcess& plugin = **started;
  plugin.SetObserver(printEnvelope);
  Host host(plugin);

  std::printf("== handshake\n");
  if (auto r = host.Handshake({"tool.register", "tool.unregister"}); !r.ok()) return fail(r.error().Message());

  std::printf("== load\n");
  auto load = host.Load(Json(Json::Object{}));
  if (!load.ok()) return fail(load.error().Message());

  std::printf("== status\n");
  auto status = host.Execute("status", Json(Json::Object{}));
  if (!status.ok()) return fail(status.error().Message());
  if (const Json* out = status->Member("result").Find("output"); out != nullptr && out->IsString()) {
    std::printf("status output:\n%s\n\n", out->AsString().c_str());
  }

  std::printf("== unload\n");
  auto unload = host.Call("lifecycle.unload", Json());
  if (!unload.ok()) return fail(unload.error().Message());
  auto unreg = host.ExpectRequest("tool.unregister");
  if (!unreg.ok()) return fail(unreg.error().Message());
  if (auto err = plugin.Send(talvane::e2e::Response(unreg->ID(), Json(Json::Object{})))) return fail(err->Message());

  std::printf("== closing talvane's standard input\n");
  plugin.CloseStdin();
  auto exit = plugin.Wait();
  if (!exit.ok()) return fail(exit.error().Message());
  if (!plugin.Stderr().empty()) std::printf("talvane stderr:\n%s\n", plugin.Stderr().c_str());
  std::printf("talvane %s %d\n", exit->exited ? "exited with status" : "was killed by signal", exit->code);
  return exit->exited && exit->code == 0 ? 0 : 1;
}
