// Batched reads of the AT-SPI tree: applications, children, and each element's summary and details, a few D-Bus round trips per batch.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "support/context.h"
#include "support/error.h"
#include "talvane/accessibility/a11y_bus.h"
#include "talvane/accessibility/atspi_client.h"

typedef struct sd_bus_message sd_bus_message;

namespace talvane::accessibility {

inline constexpr const char* kAccessible = "org.a11y.atspi.Accessible";
inline constexpr const char* kCollection = "org.a11y.atspi.Collection";
inline constexpr const char* kComponent = "org.a11y.atspi.Component";
inline constexpr const char* kAction = "org.a11y.atspi.Action";
inline constexpr const char* kText = "org.a11y.atspi.Text";
inline constexpr const char* kEditableText = "org.a11y.atspi.EditableText";
inline constexpr const char* kValue = "org.a11y.atspi.Value";
inline constexpr const char* kProperties = "org.freedesktop.DBus.Properties";
inline constexpr const char* kRootPath = "/org/a11y/atspi/accessible/root";
// AT-SPI's null reference: a path no object has.
inline constexpr const char* kNullPath = "/org/a11y/atspi/null";

struct NodeRef {
  std::string bus;
  std::string path;
};

// An application on the accessibility bus.
struct AppInfo {
  NodeRef root;
  int64_t pid = 0;
  std::string name;
  std::string toolkit;
  bool collection = false;  // its root offers Collection
  std::string error;        // set when it did not answer
};

// What a search needs of an element before it is chosen.
struct NodeSummary {
  NodeRef ref;
  std::string role;
  std::string name;
  std::string description;
  std::vector<uint32_t> states;
  std::vector<std::string> interfaces;
  std::string error;      // the element could not be read
  std::string errorName;  // its D-Bus error name
  bool has(const char* interface) const;
};

// The references of an a(so) reply (children, registry lists, Collection matches), null ones left
// out; the message is read in place.
std::vector<NodeRef> ReadRefs(sd_bus_message* m);

// Every application the registry lists, with process ID, name, toolkit and whether it offers Collection.
support::Result<std::vector<AppInfo>> ListApplications(const support::Context& ctx, A11yBus& bus);

// Name, description, role name, states and interfaces of each node: five calls each, one batch.
support::Result<std::vector<NodeSummary>> ReadSummaries(const support::Context& ctx, A11yBus& bus,
                                                        const std::vector<NodeRef>& nodes);

// The children of each node, one batch; a node that failed has none.
support::Result<std::vector<std::vector<NodeRef>>> ReadChildren(const support::Context& ctx, A11yBus& bus,
                                                                const std::vector<NodeRef>& nodes);

// Elements from summaries (apps[i] is the application of nodes[i]), with extents, actions, text and value read in one batch for all.
support::Result<std::vector<Element>> ReadElements(const support::Context& ctx, A11yBus& bus,
                                                   const std::vector<NodeSummary>& nodes,
                                                   const std::vector<const AppInfo*>& apps);

// The bus error name of a peer or object that is gone.
bool IsGoneError(const std::string& errorName);

}  // namespace talvane::accessibility
