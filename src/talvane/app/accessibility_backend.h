// The accessibilityBackend contract between the element tools and the platform's accessibility tree, and its records.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/context.h"
#include "support/error.h"
#include "support/json.h"
#include "talvane/app/backend.h"

namespace talvane::app {

// One accessible element: a control, a text, a window or the application itself.
struct elementInfo {
  std::string ID;  // opaque; valid while the element exists
  std::string Role;
  std::string Name;
  std::string Description;
  int64_t PID = 0;
  std::string App;
  std::optional<rect> Bounds;  // desktop pixels, as the pointer tools take them; none when it cannot be placed
  std::vector<std::string> States;
  std::vector<std::string> Actions;
  std::optional<std::string> Text;
  std::optional<double> Value;
  std::vector<elementInfo> Children;  // element_tree only
};

// What find_elements looks for. Empty texts and a zero PID do not filter.
struct elementQuery {
  std::string Role;  // role name, letter case ignored
  std::string Name;  // substring of the name, letter case ignored
  int64_t PID = 0;
  bool IncludeHidden = false;
  int64_t MaxResults = 50;
  bool SwitchOn = true;  // switch the session's accessibility on first when it is off
};

struct elementSearch {
  std::vector<elementInfo> Elements;
  std::vector<std::string> Skipped;  // applications that could not be searched, and why
};

struct elementTree {
  std::vector<elementInfo> Roots;
  bool Truncated = false;
};

// What an element watch saw when it ended.
struct elementWaitReport {
  bool Met = false;  // the state was reached
  // present: the element found; gone: the last one seen before it went, if any was seen.
  std::optional<elementInfo> Element;
};

// One started wait for an element, made by WatchElements. It runs without the action lock, on a
// connection of its own, used by the one thread that waits on it.
class elementWatch {
 public:
  virtual ~elementWatch() = default;
  // Returns as soon as the awaited state holds (also when it holds at once), or at `deadline`
  // with Met false. Ends at once with the context's error when the context ends.
  virtual support::Result<elementWaitReport> Wait(const support::Context& ctx, support::Clock::time_point deadline) = 0;
};

// The seam between the element tools and the desktop's accessibility tree (AT-SPI on Linux).
// Callers hold the session's action lock, so implementations lock nothing. Every operation
// checks the context first and is bounded in time.
class accessibilityBackend {
 public:
  virtual ~accessibilityBackend() = default;
  virtual support::Result<elementSearch> FindElements(const support::Context& ctx, const elementQuery& query) = 0;
  // The applications of process `pid` with their descendants to `depth` levels.
  virtual support::Result<elementTree> ElementTree(const support::Context& ctx, int64_t pid, int64_t depth,
                                                   bool includeHidden, bool switchOn) = 0;
  // Runs `action` ("click", "focus", "set_text" with `text`, or one of the element's actions) and
  // returns the element afterwards; succeeds only when the effect was seen.
  virtual support::Result<elementInfo> ElementAction(const support::Context& ctx, const std::string& id,
                                                     const std::string& action, const std::string& text) = 0;
  // Whether the accessibility bus is reachable and accessibility is on; never fails.
  virtual support::Json::Object Status(const support::Context& ctx) = 0;
  // Starts waiting for an element matching `query` (its MaxResults is ignored) to be present, or
  // with `gone` for none to match. Unlike the operations above it may be called without the
  // action lock, from any thread: the watch touches no state shared with them. A backend that
  // cannot watch keeps this default, which says so.
  virtual support::Result<std::unique_ptr<elementWatch>> WatchElements(const support::Context& ctx,
                                                                       const elementQuery& query, bool gone);
};

// What every element tool says when the build has no accessibility backend.
support::Error noAccessibility();

// find_elements' search parameters (role, name, pid, include_hidden, max_results, at least one
// of the first three), read the same way for every tool that searches; SwitchOn is left to the caller.
support::Result<elementQuery> readElementQuery(const support::Json::Object& args);

// The element as the tools return it: bounds, text and value only where present, children only when asked.
support::Json::Object elementJson(const elementInfo& element, bool withChildren);

}  // namespace talvane::app
