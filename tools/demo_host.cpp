// Shows talvane at work: hosts it through the host library, handshakes, loads it, calls "status", unloads and closes it,
// and prints every envelope exchanged.
#include <cstdio>
#include <mutex>
#include <string>

#include "host/hosted_plugin.h"
#include "support/json_record.h"

using talvane::host::HostedPlugin;
using talvane::host::PluginOptions;
using talvane::pluginbus::Envelope;
using talvane::pluginbus::EnvelopeDirection;
using talvane::support::Context;

namespace {

// Serialises every write to stdout: envelope lines from the observer, section headings and the
// status block, so no two of them ever interleave.
std::mutex printMu;

// Observer passed to HostedPlugin through PluginOptions. It prints each envelope as JSON, tagged
// by direction, and shortens long ones to kShown bytes plus the full encoded size.
void printEnvelope(EnvelopeDirection direction, const Envelope& envelope) {
  constexpr size_t kShown = 600;  // the tool catalogue is long; its start is enough to see its shape
  auto encoded = talvane::support::EncodeJson(envelope);
  // If encoding fails, a short placeholder stands in. It is under kShown, so the truncation branch
  // below never touches a failed result.
  std::string shown = encoded.ok() ? *encoded : "<unwritable envelope>";
  if (shown.size() > kShown) {
    size_t cut = kShown;
    while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;  // keep UTF-8 whole
    // The byte count reported is that of the full encoding, not of what is shown.
    shown = shown.substr(0, cut) + "... (" + std::to_string(encoded->size()) + " bytes)";
  }
  std::lock_guard<std::mutex> lock(printMu);
  std::printf("%s %s\n\n", direction == EnvelopeDirection::kOut ? "host    -> talvane:" : "talvane -> host:   ",
              shown.c_str());
  // Flushes so envelopes appear in order even when stdout is a pipe.
  std::fflush(stdout);
}

void section(const char* title) {
  std::lock_guard<std::mutex> lock(printMu);
  std::printf("== %s\n", title);
}

int fail(const std::string& what) {
  std::fprintf(stderr, "demo_host: %s\n", what.c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  // A path in argv[1] overrides the compiled-in TALVANE_BINARY. printEnvelope sees every envelope
  // of every step below.
  PluginOptions options{.binary = argc > 1 ? argv[1] : TALVANE_BINARY, .observer = printEnvelope};
  const Context ctx = Context::Background();

  section("handshake: talvane asks, the host grants what it asks for");
  auto started = HostedPlugin::Start(ctx, options);
  // Each step that fails prints its error to stderr and exits with 1, leaving the remaining steps
  // undone.
  if (!started) return fail(started.error().Message());
  HostedPlugin& plugin = **started;

  section("load: talvane registers its tools before it answers");
  auto loaded = plugin.Load(ctx, {});
  if (!loaded) return fail(loaded.error().Message());

  section("status");
  auto status = plugin.Execute(ctx, "status", {});
  if (!status) return fail(status.error().Message());
  {
    std::lock_guard<std::mutex> lock(printMu);
    std::printf("status output:\n%s\n\n", status->Output.c_str());
  }

  section("unload: talvane answers, then withdraws its tools");
  // Unload reports failure as an optional error rather than a result, hence the
  // if-with-initializer.
  if (auto err = plugin.Unload(ctx)) return fail(err->Message());

  section("closing talvane's standard input");
  auto ended = plugin.Close(ctx);
  if (!ended) return fail(ended.error().Message());
  // The plugin's stderr is only read out after Close has ended it.
  if (!plugin.Stderr().empty()) std::printf("talvane stderr:\n%s\n", plugin.Stderr().c_str());
  std::printf("talvane %s\n", ended->Describe().c_str());
  // The exit status follows how talvane itself ended, not just whether the calls succeeded.
  return ended->Success() ? 0 : 1;
}
