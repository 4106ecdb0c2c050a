// The element tools over the accessibility tree: find_elements, element_tree and element_action.
#include <algorithm>
#include <string>

#include "talvane/app/accessibility_backend.h"
#include "talvane/app/arguments.h"
#include "talvane/app/computer_application.h"
#include "talvane/app/computer_session.h"
#include "talvane/app/text.h"

namespace talvane::app {
// Each element tool returns this from inside withSession when the application has no accessibility
// backend, so even a refused call waits for the action lock first.
support::Error noAccessibility() { return support::Error::New("accessibility is not available in this build"); }

// This base implementation ignores its arguments and always fails.
support::Result<std::unique_ptr<elementWatch>> accessibilityBackend::WatchElements(const support::Context&,
                                                                                  const elementQuery&, bool) {
  return support::Error::New("waiting for elements is not available here");
}

// Out-of-range numbers are corrected rather than refused: pid -7 becomes 0 (no filter),
// max_results 0 becomes 1 and 5000 becomes 1000.
support::Result<elementQuery> readElementQuery(const support::Json::Object& args) {
  elementQuery query;
  query.Role = stringValue(args, "role", "");
  query.Name = stringValue(args, "name", "");
  query.PID = std::max<int64_t>(intValue(args, "pid", 0), 0);
  query.IncludeHidden = boolValue(args, "include_hidden", false);
  query.MaxResults = std::clamp<int64_t>(intValue(args, "max_results", 50), 1, 1000);
  // include_hidden alone does not count as a filter, and a negative pid with no role or name ends
  // here as an error.
  if (query.Role.empty() && query.Name.empty() && query.PID == 0) {
    return support::Error::New("give at least one of role, name and pid");
  }
  return query;
}

// bounds, text and value appear only when the element has them, while states and actions are
// always arrays, possibly empty. With withChildren the whole subtree is written, every level with
// its children.
support::Json::Object elementJson(const elementInfo& e, bool withChildren) {
  support::Json::Object out;
  out["id"] = e.ID;
  out["role"] = e.Role;
  out["name"] = e.Name;
  out["description"] = e.Description;
  out["pid"] = e.PID;
  out["app"] = e.App;
  if (e.Bounds) out["bounds"] = support::ToJson(*e.Bounds);
  support::Json::Array states, actions;
  for (const auto& s : e.States) states.emplace_back(s);
  for (const auto& a : e.Actions) actions.emplace_back(a);
  out["states"] = std::move(states);
  out["actions"] = std::move(actions);
  if (e.Text) out["text"] = *e.Text;
  if (e.Value) out["value"] = *e.Value;
  if (withChildren) {
    support::Json::Array children;
    for (const auto& c : e.Children) children.emplace_back(elementJson(c, true));
    out["children"] = std::move(children);
  }
  return out;
}

pluginsdk::ExecuteResult computerApplication::findElements(const support::Context& ctx,
                                                           const support::Json::Object& args) {
  return withSession(ctx, Access::kRead, "find_elements", [&](computerSession& s) -> support::Result<support::Json> {
    if (!accessibility_) return noAccessibility();
    auto query = readElementQuery(args);
    if (!query) return query.error();
    // Set after the query is read, so the session's enable_accessibility always decides and no
    // argument can override it.
    query->SwitchOn = s.enableAccessibility;
    auto found = accessibility_->FindElements(ctx, *query);
    if (!found) return found.error();
    support::Json::Array elements;
    for (const auto& e : found->Elements) elements.emplace_back(elementJson(e, false));
    support::Json::Object out;
    out["count"] = static_cast<int64_t>(elements.size());
    out["elements"] = std::move(elements);
    // The skipped key is present only when the backend reported something skipped; count and
    // elements are always present.
    if (!found->Skipped.empty()) {
      support::Json::Array skipped;
      for (const auto& why : found->Skipped) skipped.emplace_back(why);
      out["skipped"] = std::move(skipped);
    }
    return support::Json(std::move(out));
  });
}

pluginsdk::ExecuteResult computerApplication::elementTree(const support::Context& ctx,
                                                          const support::Json::Object& args) {
  return withSession(ctx, Access::kRead, "element_tree", [&](computerSession& s) -> support::Result<support::Json> {
    if (!accessibility_) return noAccessibility();
    // A pid of 0 or below selects the active window's process below; depth is clamped, so 80
    // becomes 50 and -1 becomes 0.
    int64_t pid = std::max<int64_t>(intValue(args, "pid", 0), 0);
    const int64_t depth = std::clamp<int64_t>(intValue(args, "depth", 10), 0, 50);
    const bool includeHidden = boolValue(args, "include_hidden", false);
    if (pid == 0) {
      auto active = s.backend->ActiveWindow(ctx);
      // The wrapped error keeps the backend's cause and says why the active window was needed.
      if (!active) return active.error().Wrap("no pid given and the active window is unknown");
      pid = active->PID;
    }
    auto tree = accessibility_->ElementTree(ctx, pid, depth, includeHidden, s.enableAccessibility);
    if (!tree) return tree.error();
    support::Json::Array roots;
    for (const auto& e : tree->Roots) roots.emplace_back(elementJson(e, true));
    support::Json::Object out;
    // The pid reported is the one used, so a call that omitted it learns the active window's
    // process.
    out["pid"] = pid;
    out["elements"] = std::move(roots);
    out["truncated"] = tree->Truncated;
    return support::Json(std::move(out));
  });
}

pluginsdk::ExecuteResult computerApplication::elementAction(const support::Context& ctx,
                                                            const support::Json::Object& args) {
  // kWrite: a read-only session refuses element_action after waiting for the action lock, before
  // any argument is read.
  return withSession(ctx, Access::kWrite, "element_action",
                     [&](computerSession&) -> support::Result<support::Json> {
                       if (!accessibility_) return noAccessibility();
                       const std::string id = stringValue(args, "id", "");
                       if (id.empty()) return support::Error::New("id is required");
                       // Only the set_text check below compares case-insensitively; the backend
                       // and the result get the action as written, such as "Set_Text".
                       const std::string action = stringValue(args, "action", "click");
                       // The text is taken exactly as given: blanks at its ends are part of it.
                       std::string text;
                       if (auto it = args.find("text"); it != args.end() && it->second.IsString()) {
                         text = it->second.AsString();
                       } else {
                         // A text that is present but not a string goes through stringValue like
                         // the other arguments.
                         text = stringValue(args, "text", "");
                       }
                       // Only the key's presence is required, so an empty string passes and is
                       // sent as the text.
                       if (lowerASCII(action) == "set_text" && args.find("text") == args.end()) {
                         return support::Error::New("set_text needs text");
                       }
                       auto element = accessibility_->ElementAction(ctx, id, action, text);
                       if (!element) return element.error();
                       support::Json::Object out;
                       out["action"] = action;
                       out["element"] = elementJson(*element, false);
                       return support::Json(std::move(out));
                     });
}

}  // namespace talvane::app
