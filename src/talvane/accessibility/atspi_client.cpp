// The accessibility client: its connection, element IDs, the status report, and searches and trees over every application.
#include "talvane/accessibility/atspi_client.h"

#include <systemd/sd-bus.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <thread>

#include "talvane/accessibility/a11y_bus.h"
#include "talvane/accessibility/atspi_names.h"
#include "talvane/accessibility/element_reader.h"

namespace talvane::accessibility {
namespace {

using namespace std::chrono_literals;

// AT-SPI's match types and sort order (Collection).
constexpr int32_t kMatchAll = 1;
// Role bits use kMatchAny and state bits kMatchAll; kSortCanonical asks for results in the
// application's tree order.
constexpr int32_t kMatchAny = 2;
constexpr uint32_t kSortCanonical = 1;

// Works byte by byte; it is used for role names and as the name fold when options.fold is unset.
std::string asciiLower(std::string_view text) {
  std::string out(text);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// GetMatches of one application's root: roles (when the table knows the name) and the showing
// state are matched by the application itself, in one call.
support::Result<MessagePtr> matchCall(A11yBus& bus, const AppInfo& app, std::optional<uint32_t> role, bool showingOnly,
                                      int32_t count) {
  // Sent to the application's root object; the rule is built into this one message.
  auto m = bus.NewCall(app.root.bus, app.root.path, kCollection, "GetMatches");
  if (!m.ok()) return m;
  sd_bus_message* msg = m->get();
  // States travel as a two-word bit set and roles as a four-word one; bit n sits in word n/32 at
  // position n%32. Example: role 70 sets bit 6 of roles[2].
  int32_t states[2] = {0, 0};
  if (showingOnly) states[kStateShowing / 32] |= static_cast<int32_t>(1u << (kStateShowing % 32));
  int32_t roles[4] = {0, 0, 0, 0};
  if (role) roles[*role / 32] |= static_cast<int32_t>(1u << (*role % 32));
  // The rule is a struct of states and their match type, attributes and their match type, roles
  // and their match type, interfaces and their match type, and an invert flag.
  int r = sd_bus_message_open_container(msg, 'r', "aiia{ss}iaiiasib");
  // A zero size sends an empty array, which leaves that criterion out.
  if (r >= 0) r = sd_bus_message_append_array(msg, 'i', states, showingOnly ? sizeof states : 0);
  if (r >= 0) r = sd_bus_message_append(msg, "i", kMatchAll);
  if (r >= 0) r = sd_bus_message_append(msg, "a{ss}", 0);
  if (r >= 0) r = sd_bus_message_append(msg, "i", kMatchAll);
  if (r >= 0) r = sd_bus_message_append_array(msg, 'i', roles, role ? sizeof roles : 0);
  if (r >= 0) r = sd_bus_message_append(msg, "i", role ? kMatchAny : kMatchAll);
  // No interfaces, match type all, not inverted.
  if (r >= 0) r = sd_bus_message_append(msg, "asib", 0, kMatchAll, 0);
  if (r >= 0) r = sd_bus_message_close_container(msg);
  // Traverse: the whole subtree, not only the root's children.
  if (r >= 0) r = sd_bus_message_append(msg, "uib", kSortCanonical, count, 1);
  if (r < 0) return support::Error::New("build the match rule: " + std::string(std::strerror(-r)));
  return m;
}

std::string appLabel(const AppInfo& app) {
  return (app.name.empty() ? app.root.bus : app.name) + " (pid " + std::to_string(app.pid) + ")";
}

// The nodes a walk of one application visits, breadth first, a batch per level, at most `limit`;
// hidden subtrees are left out unless `includeHidden`.
support::Result<std::vector<NodeSummary>> walk(const support::Context& ctx, A11yBus& bus, const AppInfo& app,
                                               bool includeHidden, int64_t limit) {
  std::vector<NodeSummary> visited;
  std::vector<NodeRef> level{app.root};
  bool isRoot = true;
  while (!level.empty() && static_cast<int64_t>(visited.size()) < limit) {
    if (auto err = ctx.Err()) return *err;
    if (static_cast<int64_t>(level.size()) > limit - static_cast<int64_t>(visited.size())) {
      level.resize(static_cast<size_t>(limit - static_cast<int64_t>(visited.size())));
    }
    auto summaries = ReadSummaries(ctx, bus, level);
    if (!summaries.ok()) return summaries.error();
    std::vector<NodeRef> open;
    for (auto& s : *summaries) {
      // Nodes whose summary could not be read are neither returned nor opened.
      if (!s.error.empty()) continue;
      // Children of an object that manages its descendants are made on demand (huge lists and tables).
      const bool hidden = !isRoot && !includeHidden && !HasState(s.states, kStateShowing);
      // A hidden node is neither returned nor opened, so its whole subtree is skipped.
      if (!hidden && !HasState(s.states, 31)) open.push_back(s.ref);
      if (!hidden && !isRoot) visited.push_back(std::move(s));
    }
    isRoot = false;
    // One child list comes back per opened node; they are joined, in order, into the next level.
    auto children = ReadChildren(ctx, bus, open);
    if (!children.ok()) return children.error();
    level.clear();
    for (auto& list : *children) level.insert(level.end(), list.begin(), list.end());
  }
  return visited;
}

}  // namespace

// The path always starts with '/', and bus names contain none, so ParseElementID splits at the
// first '/'. Example: ":1.42" and "/org/a11y/atspi/accessible/7" give
// ":1.42/org/a11y/atspi/accessible/7".
std::string MakeElementID(const std::string& busName, const std::string& path) { return busName + path; }

std::optional<ElementAddress> ParseElementID(const std::string& id) {
  const size_t slash = id.find('/');
  // Rejects an ID with an empty bus name (a leading '/') or with no path.
  if (slash == 0 || slash == std::string::npos) return std::nullopt;
  ElementAddress address{id.substr(0, slash), id.substr(slash)};
  for (char c : address.busName) {
    // Allows only letters, digits and the punctuation used in unique and well-known D-Bus names.
    if (!(std::isalnum(static_cast<unsigned char>(c)) || c == ':' || c == '.' || c == '_' || c == '-')) {
      return std::nullopt;
    }
  }
  if (!sd_bus_object_path_is_valid(address.path.c_str())) return std::nullopt;
  return address;
}

AtspiClient::AtspiClient(Options options) : options_(options) {}
AtspiClient::~AtspiClient() = default;

support::Result<A11yBus*> AtspiClient::bus(const support::Context& ctx, bool switchOn) {
  // The open connection is reused unless it broke, or unless switching on was asked for and has
  // not yet been done once by this client.
  if (bus_ && bus_->Usable() && !(switchOn && !switchChecked_)) return bus_.get();
  auto session = ReadSessionStatus(ctx, switchOn, options_.callTimeout);
  if (!session.ok()) return session.error();
  // Set only after a successful status read, so a failed attempt is tried again on the next call.
  if (switchOn) switchChecked_ = true;
  // A new connection replaces the old one when there is none, when it broke, or when the session
  // reports another address; assigning to bus_ closes the old one.
  if (!bus_ || !bus_->Usable() || session->address != address_) {
    auto opened = A11yBus::Open(session->address, options_.callTimeout);
    if (!opened.ok()) return opened.error();
    bus_ = std::move(*opened);
    address_ = session->address;
  }
  if (session->switchedOn) {
    // Toolkits that serve their tree only when accessibility is on (Qt, Chromium) join the
    // registry a moment after the switch; wait until the list of applications stops growing.
    size_t seen = 0;
    // Stops after two rounds in a row with an unchanged count, or after 10 rounds (1.5 s).
    // Example: counts 3, 5, 5, 5 end after four rounds (600 ms). A failed listing counts as 0
    // applications.
    for (int quiet = 0, round = 0; quiet < 2 && round < 10; ++round) {
      if (auto err = support::SleepFor(ctx, 150ms)) return *err;
      auto apps = ListApplications(ctx, *bus_);
      const size_t now = apps.ok() ? apps->size() : 0;
      quiet = now == seen ? quiet + 1 : 0;
      seen = now;
    }
  }
  return bus_.get();
}

// Never switches accessibility on, and waits at most 1 s for the session bus. Failures end up in
// status.error, never as a failed call; reachable is set only when the registry answers
// GetChildren.
A11yStatus AtspiClient::Status(const support::Context& ctx) {
  A11yStatus status;
  auto session = ReadSessionStatus(ctx, false, std::min<std::chrono::milliseconds>(options_.callTimeout, 1000ms));
  if (!session.ok()) {
    status.error = session.error().Message();
    return status;
  }
  status.enabled = session->enabled;
  status.screenReader = session->screenReader;
  status.address = session->address;
  auto connection = bus(ctx, false);
  if (!connection.ok()) {
    status.error = connection.error().Message();
    return status;
  }
  auto registry = (*connection)->NewCall("org.a11y.atspi.Registry", kRootPath, kAccessible, "GetChildren");
  if (!registry.ok()) {
    status.error = registry.error().Message();
    return status;
  }
  auto reply = (*connection)->Call(ctx, std::move(*registry));
  if (!reply.ok()) {
    status.error = reply.error().Message();
  } else if (!reply->ok()) {
    status.error = "accessibility registry: " + reply->error->Message();
  } else {
    status.reachable = true;
  }
  return status;
}

support::Result<FindResult> AtspiClient::Find(const support::Context& ctx, const FindQuery& query, bool switchOn) {
  auto connection = bus(ctx, switchOn);
  if (!connection.ok()) return connection.error();
  return SearchElements(ctx, **connection, query, options_);
}

// Applications with Collection are searched by their own GetMatches; the others are walked. Both
// sets of candidates pass the same final check, in application order, until maxResults are chosen.
support::Result<FindResult> SearchElements(const support::Context& ctx, A11yBus& b, const FindQuery& query,
                                           const AtspiClient::Options& options) {
  auto listed = ListApplications(ctx, b);
  if (!listed.ok()) return listed.error();
  FindResult result;
  std::vector<AppInfo> apps;
  for (auto& app : *listed) {
    // A pid of 0 or less keeps every application; the ones whose listing failed are reported as
    // skipped.
    if (query.pid > 0 && app.pid != query.pid) continue;
    if (!app.error.empty()) {
      result.skipped.push_back(appLabel(app) + ": " + app.error);
      result.skippedPids.push_back(app.pid);
      continue;
    }
    apps.push_back(std::move(app));
  }
  // An unknown role name cannot go into the application's bit set; it is checked later through
  // GetRoleName.
  const std::optional<uint32_t> roleNumber = query.role.empty() ? std::nullopt : RoleNumber(query.role);
  const bool roleUnresolved = !query.role.empty() && !roleNumber;
  const auto fold = [&](std::string_view text) { return options.fold ? options.fold(text) : asciiLower(text); };
  const std::string wantName = fold(query.name);
  const std::string wantRole = asciiLower(query.role);
  // A maxResults below 1 is treated as 1.
  const size_t maxResults = static_cast<size_t>(std::max<int64_t>(query.maxResults, 1));

  // Applications with Collection: one GetMatches each, all in one batch.
  std::vector<MessagePtr> matchCalls;
  std::vector<const AppInfo*> matched;
  // With no name wanted and the role resolved, the application's own filter is the whole query, so
  // it may stop at maxResults by itself.
  const bool exactCount = query.name.empty() && !roleUnresolved;
  for (const auto& app : apps) {
    if (!app.collection) continue;
    auto m = matchCall(b, app, roleNumber, !query.includeHidden, exactCount ? static_cast<int32_t>(maxResults) : 0);
    if (!m.ok()) return m.error();
    matchCalls.push_back(std::move(*m));
    matched.push_back(&app);
  }
  auto matchReplies = b.Run(ctx, std::move(matchCalls));
  if (!matchReplies.ok()) return matchReplies.error();

  std::vector<NodeSummary> chosen;
  std::vector<const AppInfo*> chosenApps;
  // The final check on full summaries: role by lower-cased name, the showing state, then the
  // folded name as a substring.
  const auto accept = [&](const NodeSummary& s) {
    if (!s.error.empty()) return false;
    if (!wantRole.empty() && asciiLower(s.role) != wantRole) return false;
    if (!query.includeHidden && !HasState(s.states, kStateShowing)) return false;
    return wantName.empty() || fold(s.name).find(wantName) != std::string::npos;
  };

  // Candidates of every Collection application: their names (and role names where the table
  // could not say the role) in one batch, then the full summary of the ones that match.
  std::vector<NodeRef> candidates;
  std::vector<const AppInfo*> candidateApps;
  for (size_t i = 0; i < matched.size(); ++i) {
    const Reply& r = (*matchReplies)[i];
    // An application whose GetMatches failed is reported and contributes no candidates.
    if (!r.ok()) {
      result.skipped.push_back(appLabel(*matched[i]) + ": " + (r.error ? r.error->Message() : "no answer"));
      result.skippedPids.push_back(matched[i]->pid);
      continue;
    }
    // candidateApps stays parallel to candidates: entry i is the application of candidate i.
    for (auto& ref : ReadRefs(r.message.get())) {
      candidates.push_back(std::move(ref));
      candidateApps.push_back(matched[i]);
    }
  }
  if (!exactCount && !candidates.empty()) {
    std::vector<MessagePtr> calls;
    for (const auto& ref : candidates) {
      auto m = b.NewCall(ref.bus, ref.path, kProperties, "Get");
      if (!m.ok()) return m.error();
      sd_bus_message_append(m->get(), "ss", kAccessible, "Name");
      calls.push_back(std::move(*m));
      if (roleUnresolved) {
        auto roleCall = b.NewCall(ref.bus, ref.path, kAccessible, "GetRoleName");
        if (!roleCall.ok()) return roleCall.error();
        calls.push_back(std::move(*roleCall));
      }
    }
    auto replies = b.Run(ctx, std::move(calls));
    if (!replies.ok()) return replies.error();
    // With an unresolved role, each candidate has two replies: its name at 2i and its role name at
    // 2i+1. Example: candidate 3 uses replies 6 and 7.
    const size_t stride = roleUnresolved ? 2 : 1;
    std::vector<NodeRef> kept;
    std::vector<const AppInfo*> keptApps;
    // Keeps candidates in order and stops at maxResults, so the summaries read next never exceed
    // the cap.
    for (size_t i = 0; i < candidates.size() && kept.size() < maxResults; ++i) {
      const Reply& nameReply = (*replies)[i * stride];
      if (!nameReply.ok()) continue;
      const char* name = nullptr;
      // The reply is a variant holding the name string.
      if (sd_bus_message_read(nameReply.message.get(), "v", "s", &name) < 0) continue;
      if (!wantName.empty() && fold(name ? name : "").find(wantName) == std::string::npos) continue;
      if (roleUnresolved) {
        const Reply& roleReply = (*replies)[i * stride + 1];
        const char* role = nullptr;
        if (!roleReply.ok() || sd_bus_message_read(roleReply.message.get(), "s", &role) < 0) continue;
        if (asciiLower(role ? role : "") != wantRole) continue;
      }
      kept.push_back(candidates[i]);
      keptApps.push_back(candidateApps[i]);
    }
    candidates = std::move(kept);
    candidateApps = std::move(keptApps);
  }
  // In the exact-count case, each application capped its own matches, so the cap across
  // applications is applied here.
  auto summaries = ReadSummaries(ctx, b, candidates);
  if (!summaries.ok()) return summaries.error();
  for (size_t i = 0; i < summaries->size() && chosen.size() < maxResults; ++i) {
    if (!accept((*summaries)[i])) continue;
    chosen.push_back(std::move((*summaries)[i]));
    chosenApps.push_back(candidateApps[i]);
  }

  // Applications without Collection: walked a level per batch.
  for (const auto& app : apps) {
    // Skipped once enough results are chosen, which also skips their walks.
    if (app.collection || chosen.size() >= maxResults) continue;
    auto visited = walk(ctx, b, app, query.includeHidden, options.walkNodeLimit);
    if (!visited.ok()) {
      // A walk that failed because ctx ended fails the whole search; any other failure only skips
      // that application.
      if (auto err = ctx.Err()) return *err;
      result.skipped.push_back(appLabel(app) + ": " + visited.error().Message());
      result.skippedPids.push_back(app.pid);
      continue;
    }
    for (auto& s : *visited) {
      if (chosen.size() >= maxResults) break;
      if (!accept(s)) continue;
      chosen.push_back(std::move(s));
      chosenApps.push_back(&app);
    }
  }
  auto elements = ReadElements(ctx, b, chosen, chosenApps);
  if (!elements.ok()) return elements.error();
  result.elements = std::move(*elements);
  return result;
}

support::Result<TreeResult> AtspiClient::Tree(const support::Context& ctx, int64_t pid, int64_t depth,
                                              bool includeHidden, bool switchOn) {
  // Every application of the process with a readable listing becomes a root, in listing order.
  auto connection = bus(ctx, switchOn);
  if (!connection.ok()) return connection.error();
  A11yBus& b = **connection;
  auto listed = ListApplications(ctx, b);
  if (!listed.ok()) return listed.error();
  std::vector<const AppInfo*> apps;
  for (const auto& app : *listed) {
    if (app.pid == pid && app.error.empty()) apps.push_back(&app);
  }
  if (apps.empty()) {
    return support::Error::New("no application of process " + std::to_string(pid) + " is on the accessibility bus");
  }
  // Breadth first, one batch of summaries and one of children per level; parent[i] indexes nodes.
  std::vector<NodeSummary> nodes;
  std::vector<const AppInfo*> nodeApps;
  std::vector<int64_t> parent;
  std::vector<NodeRef> level;
  std::vector<int64_t> levelParent;
  std::vector<const AppInfo*> levelApps;
  for (const auto* app : apps) {
    level.push_back(app->root);
    levelParent.push_back(-1);
    levelApps.push_back(app);
  }
  TreeResult result;
  for (int64_t d = 0; !level.empty(); ++d) {
    if (auto err = ctx.Err()) return *err;
    // room can drop to zero once the limit is reached; the level is then emptied, the loop ends,
    // and the tree is marked truncated.
    const int64_t room = options_.treeNodeLimit - static_cast<int64_t>(nodes.size());
    if (static_cast<int64_t>(level.size()) > room) {
      level.resize(static_cast<size_t>(std::max<int64_t>(room, 0)));
      result.truncated = true;
    }
    auto summaries = ReadSummaries(ctx, b, level);
    if (!summaries.ok()) return summaries.error();
    std::vector<NodeRef> open;
    std::vector<int64_t> openIndex;
    std::vector<const AppInfo*> openApps;
    for (size_t i = 0; i < summaries->size(); ++i) {
      auto& s = (*summaries)[i];
      if (!s.error.empty()) continue;
      // Roots are kept whatever their state; deeper nodes must be showing unless hidden ones are
      // asked for.
      if (d > 0 && !includeHidden && !HasState(s.states, kStateShowing)) continue;
      // The index a node will have in `nodes`, taken before the push, so its children can name it
      // as their parent.
      const int64_t index = static_cast<int64_t>(nodes.size());
      // Nodes at depth d are opened only while d < depth, so depth 0 returns the roots alone.
      if (d < depth && !HasState(s.states, 31)) {
        open.push_back(s.ref);
        openIndex.push_back(index);
        openApps.push_back(levelApps[i]);
      }
      nodes.push_back(std::move(s));
      nodeApps.push_back(levelApps[i]);
      parent.push_back(levelParent[i]);
    }
    auto children = ReadChildren(ctx, b, open);
    if (!children.ok()) return children.error();
    level.clear();
    levelParent.clear();
    levelApps.clear();
    for (size_t i = 0; i < children->size(); ++i) {
      for (auto& ref : (*children)[i]) {
        level.push_back(std::move(ref));
        levelParent.push_back(openIndex[i]);
        levelApps.push_back(openApps[i]);
      }
    }
  }
  auto elements = ReadElements(ctx, b, nodes, nodeApps);
  if (!elements.ok()) return elements.error();
  // Children are attached deepest first, so each subtree is complete before it moves into its parent.
  for (size_t i = elements->size(); i-- > 0;) {
    if (parent[i] < 0) continue;
    auto& siblings = (*elements)[static_cast<size_t>(parent[i])].children;
    siblings.insert(siblings.begin(), std::move((*elements)[i]));
  }
  for (size_t i = 0; i < elements->size(); ++i) {
    // Only the roots are still in place; all other nodes were moved into their parents.
    if (parent[i] < 0) result.roots.push_back(std::move((*elements)[i]));
  }
  return result;
}

}  // namespace talvane::accessibility
