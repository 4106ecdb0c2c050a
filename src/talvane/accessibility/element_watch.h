// ElementWatch: waits until an element matching a search appears or is gone, checking again when the applications announce a change.
#pragma once

#include <chrono>
#include <memory>
#include <optional>

#include "support/context.h"
#include "support/error.h"
#include "talvane/accessibility/atspi_client.h"

namespace talvane::accessibility {

class A11yBus;

// One wait for an element, on an accessibility bus connection of its own, so it needs no lock and
// blocks no other caller. It asks the registry to have applications send the events that say the
// tree changed (children added or removed, a name changed, showing or visible changed, windows
// created or destroyed) and searches again shortly after each burst of them. Not every toolkit
// sends every event, so it also searches again at a slow safety interval. Used by one thread.
class ElementWatch {
 public:
  struct Options {
    AtspiClient::Options search;
    std::chrono::milliseconds quiet{40};        // a burst of events is over after this long without one
    std::chrono::milliseconds longestDelay{250};  // ... or this long after its first event
    std::chrono::milliseconds recheck{1000};    // the safety search, this long after the last one
  };

  // Connects and subscribes; with `switchOn`, switches the session's accessibility on first when
  // it is off. `gone`: the wait is for no element to match. Errors: the bus's ("accessibility bus
  // is unavailable: ...").
  static support::Result<std::unique_ptr<ElementWatch>> Start(const support::Context& ctx, const FindQuery& query,
                                                              bool gone, bool switchOn, Options options);
  ~ElementWatch();
  ElementWatch(const ElementWatch&) = delete;
  ElementWatch& operator=(const ElementWatch&) = delete;

  struct Outcome {
    bool met = false;
    // present: the element found; gone: the last element seen before it went, if any was seen.
    std::optional<Element> element;
  };
  // Searches at once, then after events and at the safety interval, until the state holds or
  // `deadline` passes (met false). Ends at once with the context's error when `ctx` ends.
  support::Result<Outcome> Wait(const support::Context& ctx, std::chrono::steady_clock::time_point deadline);

 private:
  ElementWatch(std::unique_ptr<A11yBus> bus, FindQuery query, bool gone, Options options);
  // One search; true when the awaited state holds.
  support::Result<bool> check(const support::Context& ctx);
  void deregister();

  std::unique_ptr<A11yBus> bus_;
  FindQuery query_;
  bool gone_;
  Options options_;
  bool registeredWithArguments_ = true;  // RegisterEvent took (s, as, s); older registries take (s)
  std::vector<const char*> registered_;
  std::optional<Element> lastSeen_;
};

}  // namespace talvane::accessibility
