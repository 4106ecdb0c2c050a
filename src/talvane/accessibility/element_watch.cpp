// ElementWatch: waits until an element matching a search appears or is gone, checking again when the applications announce a change.
#include "talvane/accessibility/element_watch.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <string>
#include <vector>

#include "talvane/accessibility/a11y_bus.h"

namespace talvane::accessibility {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr const char* kRegistryService = "org.a11y.atspi.Registry";
constexpr const char* kRegistryPath = "/org/a11y/atspi/registry";
constexpr const char* kRegistryInterface = "org.a11y.atspi.Registry";

// The events that may make an element appear or go. Toolkits send an event only when some
// listener registered for it with the registry; the match rules route them to this connection.
// GTK 3 sends no children-changed for a child added to a window already shown, but the layout
// change that makes room for it moves its container and window: bounds-changed stands in for it.
constexpr const char* kEvents[] = {
    "object:children-changed",      "object:property-change:accessible-name",
    "object:state-changed:showing", "object:state-changed:visible",
    "object:state-changed:defunct", "object:bounds-changed",
    "window:create",                "window:destroy",
};
const std::vector<std::string>& signalRules() {
  static const std::vector<std::string> rules = {
      "type='signal',interface='org.a11y.atspi.Event.Object',member='ChildrenChanged'",
      "type='signal',interface='org.a11y.atspi.Event.Object',member='PropertyChange',arg0='accessible-name'",
      "type='signal',interface='org.a11y.atspi.Event.Object',member='StateChanged',arg0='showing'",
      "type='signal',interface='org.a11y.atspi.Event.Object',member='StateChanged',arg0='visible'",
      "type='signal',interface='org.a11y.atspi.Event.Object',member='StateChanged',arg0='defunct'",
      "type='signal',interface='org.a11y.atspi.Event.Object',member='BoundsChanged'",
      "type='signal',interface='org.a11y.atspi.Event.Window',member='Create'",
      "type='signal',interface='org.a11y.atspi.Event.Window',member='Destroy'",
  };
  return rules;
}

bool unknownSignature(const Reply& reply) {
  return reply.errorName == "org.freedesktop.DBus.Error.UnknownMethod" ||
         reply.errorName == "org.freedesktop.DBus.Error.InvalidArgs";
}

}  // namespace

ElementWatch::ElementWatch(std::unique_ptr<A11yBus> bus, FindQuery query, bool gone, Options options)
    : bus_(std::move(bus)), query_(std::move(query)), gone_(gone), options_(options) {}

ElementWatch::~ElementWatch() { deregister(); }

support::Result<std::unique_ptr<ElementWatch>> ElementWatch::Start(const support::Context& ctx,
                                                                    const FindQuery& query, bool gone, bool switchOn,
                                                                    Options options) {
  auto session = ReadSessionStatus(ctx, switchOn, options.search.callTimeout);
  if (!session.ok()) return session.error();
  auto opened = A11yBus::Open(session->address, options.search.callTimeout);
  if (!opened.ok()) return opened.error();
  std::unique_ptr<ElementWatch> watch(new ElementWatch(std::move(*opened), query, gone, options));
  A11yBus& bus = *watch->bus_;
  // The match rules first, so no event sent after the registration is lost on the way.
  if (auto err = bus.AddSignalMatches(ctx, signalRules())) return *err;

  const auto registerAll = [&](bool withArguments) -> support::Result<std::vector<Reply>> {
    std::vector<MessagePtr> calls;
    for (const char* event : kEvents) {
      auto m = bus.NewCall(kRegistryService, kRegistryPath, kRegistryInterface, "RegisterEvent");
      if (!m.ok()) return m.error();
      int r = sd_bus_message_append(m->get(), "s", event);
      if (r >= 0 && withArguments) r = sd_bus_message_append(m->get(), "ass", 0, "");
      if (r < 0) return support::Error::New("accessibility bus: cannot build RegisterEvent");
      calls.push_back(std::move(*m));
    }
    return bus.Run(ctx, std::move(calls));
  };
  auto replies = registerAll(true);
  if (!replies.ok()) return replies.error();
  if (!replies->empty() && unknownSignature(replies->front())) {
    watch->registeredWithArguments_ = false;
    replies = registerAll(false);
    if (!replies.ok()) return replies.error();
  }
  // A registration the registry refused only costs events: the safety search still runs.
  for (size_t i = 0; i < replies->size(); ++i) {
    if ((*replies)[i].ok()) watch->registered_.push_back(kEvents[i]);
  }
  return watch;
}

void ElementWatch::deregister() {
  if (!bus_ || !bus_->Usable()) return;
  // Sent without waiting for answers; the registry also forgets a listener whose connection closed.
  for (const char* event : registered_) {
    auto m = bus_->NewCall(kRegistryService, kRegistryPath, kRegistryInterface, "DeregisterEvent");
    if (!m.ok()) continue;
    int r = sd_bus_message_append(m->get(), "s", event);
    if (r >= 0 && registeredWithArguments_) r = sd_bus_message_append(m->get(), "s", "");
    if (r >= 0) (void)bus_->Send(std::move(*m));
  }
  registered_.clear();
}

support::Result<bool> ElementWatch::check(const support::Context& ctx) {
  auto found = SearchElements(ctx, *bus_, query_, options_.search);
  if (!found.ok()) return found.error();
  if (!found->elements.empty()) {
    lastSeen_ = std::move(found->elements.front());
    return !gone_;
  }
  if (!gone_) return false;
  // Nothing matched; but an application that could not be searched may still hold the element:
  // the one where it was last seen, or, before anything was seen, any.
  for (int64_t pid : found->skippedPids) {
    if (!lastSeen_ || lastSeen_->pid == pid) return false;
  }
  return true;
}

support::Result<ElementWatch::Outcome> ElementWatch::Wait(const support::Context& ctx,
                                                            SteadyClock::time_point deadline) {
  // The later searches stop at the deadline too: one that is cut off there is the wait's timeout.
  const auto boundedPair = support::WithDeadline(ctx, deadline);
  const support::Context& bounded = boundedPair.first;
  const support::CancelFunc& cancel = boundedPair.second;
  const auto outcome = [&](bool met) -> Outcome {
    cancel();
    return Outcome{met, lastSeen_};
  };
  // The first search is not cut off: a state that holds at once is reported even with a short timeout.
  for (bool first = true;; first = false) {
    const uint64_t seenBefore = bus_->SignalsSeen();
    auto met = check(first ? ctx : bounded);
    if (auto err = ctx.Err()) return *err;
    if (!met.ok()) {
      if (SteadyClock::now() >= deadline) return outcome(false);
      cancel();
      return met.error();
    }
    if (*met) return outcome(true);

    // Idle until an event or the safety search; events that came during the search count.
    const auto recheckAt = std::min(SteadyClock::now() + options_.recheck, deadline);
    while (bus_->SignalsSeen() == seenBefore && SteadyClock::now() < recheckAt) {
      if (auto err = bus_->AwaitSignal(ctx, recheckAt)) return *err;
    }
    if (SteadyClock::now() >= deadline) return outcome(false);
    if (bus_->SignalsSeen() != seenBefore) {
      // A burst (a dialog builds dozens of children) is searched once, when it is over.
      const auto latest = std::min(SteadyClock::now() + options_.longestDelay, deadline);
      for (uint64_t count = 0; count != bus_->SignalsSeen() && SteadyClock::now() < latest;) {
        count = bus_->SignalsSeen();
        if (auto err = bus_->AwaitSignal(ctx, std::min(SteadyClock::now() + options_.quiet, latest))) return *err;
      }
      if (SteadyClock::now() >= deadline) return outcome(false);
    }
  }
}

}  // namespace talvane::accessibility
