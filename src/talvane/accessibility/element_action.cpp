// element actions over AT-SPI: the default action, a named action, focus and replacing a text, each checked by reading the element back.
#include <systemd/sd-bus.h>

#include <algorithm>
#include <cctype>
#include <functional>

#include "talvane/accessibility/a11y_bus.h"
#include "talvane/accessibility/atspi_client.h"
#include "talvane/accessibility/atspi_names.h"
#include "talvane/accessibility/element_reader.h"

namespace talvane::accessibility {
namespace {

using namespace std::chrono_literals;

// How long a focus or a new text may take to show in the element before the action counts as failed.
constexpr auto kEffectWait = 2000ms;
// Interval between read-backs in waitFor. Together with kEffectWait this allows at most about 80
// polls, and fewer when each read-back itself takes time.
constexpr auto kPollStep = 25ms;

// Default actions in the order they are preferred; toolkits name them differently (GTK "Click",
// Qt "Press", "Toggle").
constexpr std::string_view kDefaultActions[] = {"click", "press", "activate", "toggle", "jump"};

// ASCII-only lower casing, used to match action names and the requested verb without regard to
// case. Bytes outside ASCII pass through unchanged.
std::string lower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Joins action names with ", " for error messages, and gives "none" when the element lists no
// action, so the message never ends in an empty list.
std::string actionList(const std::vector<std::string>& actions) {
  if (actions.empty()) return "none";
  std::string out;
  for (const auto& a : actions) out += (out.empty() ? "" : ", ") + a;
  return out;
}

// The element's summary, or the error that says why it cannot be reached.
support::Result<NodeSummary> summary(const support::Context& ctx, A11yBus& bus, const std::string& id,
                                     const NodeRef& ref) {
  // Reads one summary through the batched reader. A failure of the batch as a whole returns at
  // once, while a failure of this element's own calls arrives in s.error and is turned into a
  // message below.
  auto read = ReadSummaries(ctx, bus, {ref});
  if (!read.ok()) return read.error();
  NodeSummary s = std::move(read->front());
  // Turns the element's D-Bus error into a message. Names accepted by IsGoneError mean the owning
  // application has left the bus. UnknownObject or UnknownMethod mean the path no longer answers.
  // Any other error is passed on with its own text.
  if (!s.error.empty()) {
    if (IsGoneError(s.errorName)) {
      return support::Error::New("element " + id + " is gone: its application has left the accessibility bus");
    }
    if (s.errorName == "org.freedesktop.DBus.Error.UnknownObject" ||
        s.errorName == "org.freedesktop.DBus.Error.UnknownMethod") {
      return support::Error::New("element " + id + " no longer exists");
    }
    return support::Error::New("element " + id + ": " + s.error);
  }
  // A defunct object can still answer calls, but it is treated exactly like one that no longer
  // exists.
  if (HasState(s.states, 6)) return support::Error::New("element " + id + " no longer exists");  // defunct
  return s;
}

// One method call whose reply is a boolean; false when the application says no.
support::Result<bool> callBool(const support::Context& ctx, A11yBus& bus, MessagePtr call) {
  // Transport failures and an error reply from the application both become errors. Only a reply
  // that reads as boolean false counts as the application saying no.
  auto reply = bus.Call(ctx, std::move(call));
  if (!reply.ok()) return reply.error();
  if (!reply->ok()) return *reply->error;
  int value = 0;
  if (sd_bus_message_read(reply->message.get(), "b", &value) < 0) return true;  // no verdict given: not a refusal
  return value != 0;
}

support::Result<std::string> readWholeText(const support::Context& ctx, A11yBus& bus, const NodeRef& ref) {
  auto m = bus.NewCall(ref.bus, ref.path, kText, "GetText");
  if (!m.ok()) return m.error();
  // Offsets 0 and -1 request the whole text, unlike the listing read in ReadElements, which stops
  // at kListedTextChars. set_text needs the full text to compare what it wrote.
  sd_bus_message_append(m->get(), "ii", 0, -1);
  auto reply = bus.Call(ctx, std::move(*m));
  if (!reply.ok()) return reply.error();
  if (!reply->ok()) return *reply->error;
  const char* text = nullptr;
  if (sd_bus_message_read(reply->message.get(), "s", &text) < 0) return support::Error::New("the text is unreadable");
  return std::string(text ? text : "");
}

// Polls until `seen` holds, at most kEffectWait; the last error of `seen` is not an answer yet.
support::Result<bool> waitFor(const support::Context& ctx, const std::function<support::Result<bool>()>& seen) {
  // `seen` runs before the deadline is checked, so it is evaluated at least once even if the first
  // read is slow. An error from it ends the wait at once and is not retried, and a cancelled
  // context ends the wait through SleepFor.
  const auto deadline = support::Clock::now() + kEffectWait;
  for (;;) {
    auto now = seen();
    if (!now.ok()) return now.error();
    if (*now) return true;
    if (support::Clock::now() >= deadline) return false;
    if (auto err = support::SleepFor(ctx, kPollStep)) return *err;
  }
}

}  // namespace

support::Result<Element> AtspiClient::Act(const support::Context& ctx, const std::string& id,
                                          const std::string& action, const std::string& text) {
  // Order of work: parse the ID, read the summary to prove the element still exists, look up its
  // application, read the full element to learn its actions, then dispatch on the lower-cased
  // verb. Every path ends by re-reading the element.
  auto address = ParseElementID(id);
  if (!address) return support::Error::New("malformed element id \"" + id + "\"");
  // false: acting never switches accessibility on. It uses the connection only if accessibility is
  // already reachable.
  auto connection = bus(ctx, false);
  if (!connection.ok()) return connection.error();
  A11yBus& b = **connection;
  const NodeRef ref{address->busName, address->path};
  auto before = summary(ctx, b, id, ref);
  if (!before.ok()) return before.error();
  // The application list supplies the pid, name and toolkit of the returned element. If several
  // entries share the bus name, the last one wins. If none matches, app stays null, which
  // ReadElements accepts and leaves those fields empty.
  auto listed = ListApplications(ctx, b);
  if (!listed.ok()) return listed.error();
  const AppInfo* app = nullptr;
  for (const auto& a : *listed) {
    if (a.root.bus == ref.bus) app = &a;
  }
  // Re-reads both summary and details each time it is called. The element returned after an action
  // therefore shows its state at that moment, not the `before` snapshot.
  auto read = [&]() -> support::Result<Element> {
    auto s = summary(ctx, b, id, ref);
    if (!s.ok()) return s.error();
    auto elements = ReadElements(ctx, b, {*s}, {app});
    if (!elements.ok()) return elements.error();
    return std::move(elements->front());
  };
  auto element = read();
  if (!element.ok()) return element.error();

  // Matching is case-insensitive, so "Focus", "SET_TEXT" and "Click" select the built-in verbs
  // too.
  const std::string wanted = lower(action);
  if (wanted == "focus") {
    // GrabFocus belongs to the Component interface, so an element that lacks it is refused before
    // any call is made.
    if (!before->has(kComponent)) return support::Error::New("element " + id + " cannot take the focus");
    auto m = b.NewCall(ref.bus, ref.path, kComponent, "GrabFocus");
    if (!m.ok()) return m.error();
    auto granted = callBool(ctx, b, std::move(*m));
    if (!granted.ok()) return granted.error().Wrap("focus");
    // The focus only counts once the element itself reports the focused state, polled for at most
    // kEffectWait.
    auto focused = waitFor(ctx, [&]() -> support::Result<bool> {
      auto s = summary(ctx, b, id, ref);
      if (!s.ok()) return s.error();
      return HasState(s->states, kStateFocused);
    });
    if (!focused.ok()) return focused.error();
    if (!*focused) {
      return support::Error::New("focus: element " + id +
                                 " does not report the focus (its window may not be the active one)");
    }
    return read();
  }
  if (wanted == "set_text") {
    // Both interfaces are needed: EditableText to write the new text and Text to read it back for
    // the comparison.
    if (!before->has(kEditableText) || !before->has(kText)) {
      return support::Error::New("element " + id + " has no editable text");
    }
    auto m = b.NewCall(ref.bus, ref.path, kEditableText, "SetTextContents");
    if (!m.ok()) return m.error();
    sd_bus_message_append(m->get(), "s", text.c_str());
    auto accepted = callBool(ctx, b, std::move(*m));
    if (!accepted.ok()) return accepted.error().Wrap("set_text");
    if (!*accepted) return support::Error::New("set_text: the application refused the text");
    // Holds the most recent read-back, so the failure message can show what the field actually
    // contains.
    std::string last;
    auto equal = waitFor(ctx, [&]() -> support::Result<bool> {
      auto now = readWholeText(ctx, b, ref);
      if (!now.ok()) return now.error();
      last = std::move(*now);
      // An exact byte comparison: a field that trims, truncates or reformats the text fails here
      // even though it accepted the call.
      return last == text;
    });
    if (!equal.ok()) return equal.error().Wrap("set_text");
    if (!*equal) {
      return support::Error::New("set_text: the element's text reads back as \"" + last +
                                 "\", not the text that was set (the field may limit or filter what it takes)");
    }
    return read();
  }

  // An action of the element's own list; "click" is its default action under whichever name it has.
  int32_t index = -1;
  // `find` fills index and chosen. index stays -1 while nothing has matched, and the click branch
  // uses that as its "not found" marker.
  std::string chosen;
  const auto find = [&](std::string_view name) {
    for (size_t i = 0; i < element->actions.size(); ++i) {
      // Compares lower-cased names with an already lower-case target. If an element lists the same
      // name twice, the first position wins.
      if (lower(element->actions[i]) == name) {
        index = static_cast<int32_t>(i);
        chosen = element->actions[i];
        return true;
      }
    }
    return false;
  };
  if (wanted == "click") {
    // The preference follows kDefaultActions, not the element's own order. For example, an element
    // listing "Toggle" then "Press" gets "Press" at index 1, because "press" is tried before
    // "toggle".
    for (auto name : kDefaultActions) {
      if (find(name)) break;
    }
    // Names may be translated; by AT-SPI's convention the first action is the default one.
    if (index < 0 && !element->actions.empty()) {
      index = 0;
      chosen = element->actions[0];
    }
    if (index < 0) {
      return support::Error::New("element " + id + " has no default action; its actions: " +
                                 actionList(element->actions));
    }
  } else if (!find(wanted)) {
    return support::Error::New("element " + id + " has no action \"" + action +
                               "\"; its actions: " + actionList(element->actions));
  }
  auto m = b.NewCall(ref.bus, ref.path, kAction, "DoAction");
  if (!m.ok()) return m.error();
  // DoAction takes a position in the element's action list, so the index refers to the list
  // exactly as it was read just above.
  sd_bus_message_append(m->get(), "i", index);
  auto done = callBool(ctx, b, std::move(*m));
  if (!done.ok()) return done.error().Wrap(chosen);
  // A reply that carries no readable boolean counts as done (see callBool). Only an explicit false
  // is reported as a refusal.
  if (!*done) return support::Error::New("the application refused action \"" + chosen + "\"");
  return read();
}

}  // namespace talvane::accessibility
