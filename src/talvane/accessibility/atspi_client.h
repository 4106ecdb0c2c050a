// Reading and acting on the AT-SPI tree of every application on the accessibility bus.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/context.h"
#include "support/error.h"

namespace talvane::accessibility {

class A11yBus;

// An element's extents in the application's screen coordinates.
struct Extents {
  int32_t x = 0, y = 0, width = 0, height = 0;
};

// One accessible object as read from its application.
struct Element {
  std::string id;  // opaque: the application's bus name and the object's path
  std::string role;
  std::string name;
  std::string description;
  int64_t pid = 0;
  std::string app;      // the application's accessible name
  std::string toolkit;  // Application.ToolkitName ("GTK", "Qt"), empty when unknown
  std::optional<Extents> extents;  // only where the element has a Component with an extent
  std::vector<std::string> states;
  std::vector<std::string> actions;
  std::optional<std::string> text;  // Text elements
  std::optional<double> value;      // Value elements
  std::vector<Element> children;    // filled by Tree only
};

struct FindQuery {
  std::string role;   // role name, any letter case; empty: any
  std::string name;   // substring of the accessible name (Unicode case folded by the caller's fold); empty: any
  int64_t pid = 0;    // 0: every application
  bool includeHidden = false;
  int64_t maxResults = 50;
};

struct FindResult {
  std::vector<Element> elements;
  // Applications whose tree could not be read (hung, gone mid-search): "<app> (pid N): <error>".
  std::vector<std::string> skipped;
  std::vector<int64_t> skippedPids;  // the process of each skipped application
};

struct TreeResult {
  std::vector<Element> roots;
  bool truncated = false;  // the node limit cut the tree
};

// Whether the session's accessibility is reachable and on.
struct A11yStatus {
  bool reachable = false;
  bool enabled = false;
  bool screenReader = false;
  std::string address;
  std::string error;  // why it is not reachable
};

// Lower-cases and folds text for the name match; given by the caller so the match agrees with
// the other tools' filters.
using FoldFunction = std::string (*)(std::string_view);

// The process's client of the accessibility bus. Keeps one connection, opened on first use and
// reopened when it breaks. Not thread-safe: callers hold the session's action lock.
class AtspiClient {
 public:
  struct Options {
    std::chrono::milliseconds callTimeout{3000};  // every D-Bus call
    int64_t treeNodeLimit = 5000;                 // nodes one Tree call reads at most
    int64_t walkNodeLimit = 20000;                // nodes one search walks in one application without Collection
    FoldFunction fold = nullptr;                  // null: ASCII lower case
  };
  explicit AtspiClient(Options options);
  AtspiClient() : AtspiClient(Options{}) {}
  ~AtspiClient();

  // With `switchOn`, accessibility is switched on first when it is off (see ReadSessionStatus).
  support::Result<FindResult> Find(const support::Context& ctx, const FindQuery& query, bool switchOn);
  // The trees of the applications of process `pid`, to `depth` levels below each application.
  support::Result<TreeResult> Tree(const support::Context& ctx, int64_t pid, int64_t depth, bool includeHidden,
                                   bool switchOn);
  // Runs `action` on the element: "click", "focus", "set_text" (with `text`) or one of its own
  // action names; returns the element as it is afterwards. Succeeds only when the effect is seen.
  support::Result<Element> Act(const support::Context& ctx, const std::string& id, const std::string& action,
                               const std::string& text);
  // Never fails: what it could not learn is in `error`.
  A11yStatus Status(const support::Context& ctx);

 private:
  support::Result<A11yBus*> bus(const support::Context& ctx, bool switchOn);
  Options options_;
  std::unique_ptr<A11yBus> bus_;
  std::string address_;
  bool switchChecked_ = false;  // the switch was looked at since the connection opened
};

// The search of Find over a connection already open (the element watch's own).
support::Result<FindResult> SearchElements(const support::Context& ctx, A11yBus& bus, const FindQuery& query,
                                           const AtspiClient::Options& options);

// The parts of an element ID; none when it is malformed.
struct ElementAddress {
  std::string busName;
  std::string path;
};
std::optional<ElementAddress> ParseElementID(const std::string& id);
std::string MakeElementID(const std::string& busName, const std::string& path);

}  // namespace talvane::accessibility
