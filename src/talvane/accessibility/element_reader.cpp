// Batched reads of the AT-SPI tree: applications, children, and each element's summary and details, a few D-Bus round trips per batch.
#include "talvane/accessibility/element_reader.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cstring>

#include "talvane/accessibility/atspi_names.h"

namespace talvane::accessibility {
namespace {

// Text longer than this is cut in listings; set_text reads the whole text back itself.
constexpr int32_t kListedTextChars = 2000;

// Gives "" both when the reply holds no string and when it holds an empty one, so callers cannot
// tell the two apart.
std::string readString(sd_bus_message* m) {
  const char* s = nullptr;
  if (sd_bus_message_read(m, "s", &s) < 0 || !s) return {};
  return s;
}

// GetState replies with an array of 32-bit words. A reply without that array yields no words,
// which HasState then reads as every state unset.
std::vector<uint32_t> readStates(sd_bus_message* m) {
  std::vector<uint32_t> bits;
  if (sd_bus_message_enter_container(m, 'a', "u") <= 0) return bits;
  uint32_t word = 0;
  while (sd_bus_message_read(m, "u", &word) > 0) bits.push_back(word);
  sd_bus_message_exit_container(m);
  return bits;
}

std::vector<std::string> readStrings(sd_bus_message* m) {
  std::vector<std::string> out;
  if (sd_bus_message_enter_container(m, 'a', "s") <= 0) return out;
  const char* s = nullptr;
  while (sd_bus_message_read(m, "s", &s) > 0) out.emplace_back(s ? s : "");
  sd_bus_message_exit_container(m);
  return out;
}


// A string property from Properties.Get ("v" holding "s"); empty when it holds something else.
std::string readStringVariant(sd_bus_message* m) {
  const char* value = nullptr;
  // A variant holding anything other than a string fails the read and yields "".
  if (sd_bus_message_read(m, "v", "s", &value) < 0 || !value) return {};
  return value;
}

support::Result<MessagePtr> call(A11yBus& bus, const NodeRef& ref, const char* interface, const char* member) {
  return bus.NewCall(ref.bus, ref.path, interface, member);
}

// Only builds a Properties Get(interface, property) call aimed at the node. Sending happens later,
// in a batch through Run.
support::Result<MessagePtr> propertyGet(A11yBus& bus, const NodeRef& ref, const char* interface, const char* property) {
  auto m = call(bus, ref, kProperties, "Get");
  if (!m.ok()) return m;
  sd_bus_message_append(m->get(), "ss", interface, property);
  return m;
}

}  // namespace

// Reads an array of (bus name, object path) pairs. Entries whose path equals kNullPath stand for
// no object and are dropped, so the result can be shorter than the array.
std::vector<NodeRef> ReadRefs(sd_bus_message* m) {
  std::vector<NodeRef> out;
  if (sd_bus_message_enter_container(m, 'a', "(so)") <= 0) return out;
  const char* name = nullptr;
  const char* path = nullptr;
  while (sd_bus_message_read(m, "(so)", &name, &path) > 0) {
    if (name && path && std::strcmp(path, kNullPath) != 0) out.push_back({name, path});
  }
  sd_bus_message_exit_container(m);
  return out;
}

bool NodeSummary::has(const char* interface) const {
  // Exact string comparison against the interface names that GetInterfaces reported.
  return std::find(interfaces.begin(), interfaces.end(), interface) != interfaces.end();
}

bool IsGoneError(const std::string& errorName) {
  // These errors mean the peer itself cannot be reached: its name has no owner, it never replied,
  // or the connection dropped. They are distinct from a missing object inside an application that
  // is still running.
  return errorName == "org.freedesktop.DBus.Error.ServiceUnknown" ||
         errorName == "org.freedesktop.DBus.Error.NameHasNoOwner" ||
         errorName == "org.freedesktop.DBus.Error.NoReply" || errorName == "org.freedesktop.DBus.Error.Disconnected";
}

support::Result<std::vector<AppInfo>> ListApplications(const support::Context& ctx, A11yBus& bus) {
  // The registry's root lists one (bus, path) reference per application. Each becomes an AppInfo
  // whose other fields are filled from the batch below.
  auto registry = bus.NewCall("org.a11y.atspi.Registry", kRootPath, kAccessible, "GetChildren");
  if (!registry.ok()) return registry.error();
  auto listed = bus.Call(ctx, std::move(*registry));
  if (!listed.ok()) return listed.error();
  if (!listed->ok()) return listed->error->Wrap("accessibility registry");
  std::vector<AppInfo> apps;
  for (auto& ref : ReadRefs(listed->message.get())) apps.push_back(AppInfo{.root = ref});

  // Per application: its process, its name, its interfaces, its toolkit; one batch for all.
  std::vector<MessagePtr> calls;
  // Four calls per application, in a fixed order: process ID, Name, interfaces, ToolkitName. The
  // replies for application i therefore sit at 4*i through 4*i+3; for example, the third
  // application's toolkit reply is index 11.
  for (const auto& app : apps) {
    auto pid = bus.NewCall("org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus",
                           "GetConnectionUnixProcessID");
    if (!pid.ok()) return pid.error();
    sd_bus_message_append(pid->get(), "s", app.root.bus.c_str());
    calls.push_back(std::move(*pid));
    auto name = propertyGet(bus, app.root, kAccessible, "Name");
    if (!name.ok()) return name.error();
    calls.push_back(std::move(*name));
    auto interfaces = call(bus, app.root, kAccessible, "GetInterfaces");
    if (!interfaces.ok()) return interfaces.error();
    calls.push_back(std::move(*interfaces));
    auto toolkit = propertyGet(bus, app.root, "org.a11y.atspi.Application", "ToolkitName");
    if (!toolkit.ok()) return toolkit.error();
    calls.push_back(std::move(*toolkit));
  }
  // Run sends the whole batch and returns one reply per call, in call order. Only a failure of the
  // batch itself aborts the listing.
  auto replies = bus.Run(ctx, std::move(calls));
  if (!replies.ok()) return replies.error();
  for (size_t i = 0; i < apps.size(); ++i) {
    auto& app = apps[i];
    Reply* r = &(*replies)[i * 4];
    // The pid is answered by the message bus, not by the application, so it is set even when the
    // application's own calls fail.
    if (r[0].ok()) {
      uint32_t pid = 0;
      if (sd_bus_message_read(r[0].message.get(), "u", &pid) >= 0) app.pid = pid;
    }
    // An application that cannot give its Name is kept in the list, marked with an error, and its
    // interfaces and toolkit are left unread.
    if (!r[1].ok()) {
      app.error = r[1].error ? r[1].error->Message() : "no answer";
      continue;
    }
    const char* name = nullptr;
    if (sd_bus_message_read(r[1].message.get(), "v", "s", &name) >= 0 && name) app.name = name;
    if (r[2].ok()) {
      const auto interfaces = readStrings(r[2].message.get());
      // Records whether the application's root offers the Collection interface.
      app.collection = std::find(interfaces.begin(), interfaces.end(), kCollection) != interfaces.end();
    }
    if (r[3].ok()) {
      const char* toolkit = nullptr;
      if (sd_bus_message_read(r[3].message.get(), "v", "s", &toolkit) >= 0 && toolkit) app.toolkit = toolkit;
    }
  }
  return apps;
}

support::Result<std::vector<NodeSummary>> ReadSummaries(const support::Context& ctx, A11yBus& bus,
                                                        const std::vector<NodeRef>& nodes) {
  // Name and Description one by one: Properties.GetAll ends a Qt 5.15 application (seen: the
  // process exits without replying).
  constexpr size_t kPerNode = 5;
  std::vector<MessagePtr> calls;
  calls.reserve(nodes.size() * kPerNode);
  for (const auto& ref : nodes) {
    for (const char* property : {"Name", "Description"}) {
      auto m = propertyGet(bus, ref, kAccessible, property);
      if (!m.ok()) return m.error();
      calls.push_back(std::move(*m));
    }
    for (const char* member : {"GetRoleName", "GetState", "GetInterfaces"}) {
      auto m = call(bus, ref, kAccessible, member);
      if (!m.ok()) return m.error();
      calls.push_back(std::move(*m));
    }
  }
  auto replies = bus.Run(ctx, std::move(calls));
  if (!replies.ok()) return replies.error();
  std::vector<NodeSummary> out(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    NodeSummary& node = out[i];
    node.ref = nodes[i];
    Reply* r = &(*replies)[i * kPerNode];
    for (size_t k = 0; k < kPerNode; ++k) {
      // An object without a description (an error for that property alone) is still an element.
      if (!r[k].ok() && k != 1) {
        node.error = r[k].error ? r[k].error->Message() : "no answer";
        node.errorName = r[k].errorName;
        break;
      }
    }
    // A node with an error keeps only its ref, and the output stays aligned with `nodes` index by
    // index.
    if (!node.error.empty()) continue;
    node.name = readStringVariant(r[0].message.get());
    if (r[1].ok()) node.description = readStringVariant(r[1].message.get());
    node.role = readString(r[2].message.get());
    node.states = readStates(r[3].message.get());
    node.interfaces = readStrings(r[4].message.get());
  }
  return out;
}

support::Result<std::vector<std::vector<NodeRef>>> ReadChildren(const support::Context& ctx, A11yBus& bus,
                                                                const std::vector<NodeRef>& nodes) {
  std::vector<MessagePtr> calls;
  // One GetChildren per node, all in a single batch.
  for (const auto& ref : nodes) {
    auto m = call(bus, ref, kAccessible, "GetChildren");
    if (!m.ok()) return m.error();
    calls.push_back(std::move(*m));
  }
  auto replies = bus.Run(ctx, std::move(calls));
  if (!replies.ok()) return replies.error();
  std::vector<std::vector<NodeRef>> out(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    // A node whose call failed gets an empty child list instead of failing the read, so a failed
    // node and a leaf look alike.
    if ((*replies)[i].ok()) out[i] = ReadRefs((*replies)[i].message.get());
  }
  return out;
}

support::Result<std::vector<Element>> ReadElements(const support::Context& ctx, A11yBus& bus,
                                                   const std::vector<NodeSummary>& nodes,
                                                   const std::vector<const AppInfo*>& apps) {
  // Only the calls an element's interfaces promise an answer to; `slots` remembers which is which.
  enum Kind { kExtents, kActions, kTextCall, kValueCall };
  struct Slot {
    size_t node;
    Kind kind;
  };
  std::vector<MessagePtr> calls;
  std::vector<Slot> slots;
  // Calls are queued only for interfaces the summary listed, so `calls` and `slots` run in
  // parallel and slot k describes reply k. For example, node 0 with Component and Text plus node 1
  // with Action give slots (0, extents), (0, text), (1, actions).
  for (size_t i = 0; i < nodes.size(); ++i) {
    const auto& n = nodes[i];
    if (n.has(kComponent)) {
      auto m = call(bus, n.ref, kComponent, "GetExtents");
      if (!m.ok()) return m.error();
      sd_bus_message_append(m->get(), "u", 0u);  // screen coordinates
      calls.push_back(std::move(*m));
      slots.push_back({i, kExtents});
    }
    if (n.has(kAction)) {
      auto m = call(bus, n.ref, kAction, "GetActions");
      if (!m.ok()) return m.error();
      calls.push_back(std::move(*m));
      slots.push_back({i, kActions});
    }
    if (n.has(kText)) {
      auto m = call(bus, n.ref, kText, "GetText");
      if (!m.ok()) return m.error();
      // Requests characters 0 to kListedTextChars only, so longer text arrives cut.
      sd_bus_message_append(m->get(), "ii", 0, kListedTextChars);
      calls.push_back(std::move(*m));
      slots.push_back({i, kTextCall});
    }
    if (n.has(kValue)) {
      auto m = propertyGet(bus, n.ref, kValue, "CurrentValue");
      if (!m.ok()) return m.error();
      calls.push_back(std::move(*m));
      slots.push_back({i, kValueCall});
    }
  }
  auto replies = bus.Run(ctx, std::move(calls));
  if (!replies.ok()) return replies.error();
  // Base fields come from the summary and the application. `apps` is indexed in step with `nodes`,
  // so it must be at least as long. A null entry leaves pid 0 and app and toolkit empty.
  std::vector<Element> out(nodes.size());
  for (size_t i = 0; i < nodes.size(); ++i) {
    const auto& n = nodes[i];
    Element& e = out[i];
    e.id = MakeElementID(n.ref.bus, n.ref.path);
    e.role = n.role;
    e.name = n.name;
    e.description = n.description;
    e.states = StateNames(n.states);
    if (apps[i]) {
      e.pid = apps[i]->pid;
      e.app = apps[i]->name;
      e.toolkit = apps[i]->toolkit;
    }
  }
  for (size_t k = 0; k < slots.size(); ++k) {
    Reply& r = (*replies)[k];
    // A failed detail call simply leaves that field unset or empty. The element is still returned
    // with its base fields.
    if (!r.ok()) continue;
    sd_bus_message* m = r.message.get();
    Element& e = out[slots[k].node];
    switch (slots[k].kind) {
      case kExtents: {
        Extents x;
        if (sd_bus_message_read(m, "(iiii)", &x.x, &x.y, &x.width, &x.height) >= 0) e.extents = x;
        break;
      }
      case kActions: {
        // GetActions returns (name, description, key binding) triples. Only the names are kept, in
        // list order, which is the order DoAction's index refers to.
        if (sd_bus_message_enter_container(m, 'a', "(sss)") > 0) {
          const char *name = nullptr, *description = nullptr, *keys = nullptr;
          while (sd_bus_message_read(m, "(sss)", &name, &description, &keys) > 0) e.actions.emplace_back(name ? name : "");
          sd_bus_message_exit_container(m);
        }
        break;
      }
      case kTextCall:
        e.text = readString(m);
        break;
      case kValueCall: {
        double value = 0;
        // CurrentValue is read as a variant holding a double. Any other type leaves value unset.
        if (sd_bus_message_read(m, "v", "d", &value) >= 0) e.value = value;
        break;
      }
    }
  }
  return out;
}

}  // namespace talvane::accessibility
