// The keyboard and clipboard tools (type_text, key_press, key_toggle, clipboard) and the modifier name aliases.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "talvane/app/arguments.h"
#include "talvane/app/backend.h"
#include "talvane/app/computer_application.h"
#include "talvane/app/computer_session.h"
#include "talvane/app/wait_context.h"

namespace talvane::app {
namespace {

std::string modifierAlias(const std::string& name) {
  if (name == "ctrl") return "control";
  if (name == "meta" || name == "super" || name == "win" || name == "windows") return "cmd";
  if (name == "option") return "alt";
  return name;
}

// The "key" and "modifiers" arguments shared by key_press and key_toggle.
support::Result<std::vector<std::string>> modifiersArgument(const support::Json::Object& args) {
  auto names = stringSliceValue(args, "modifiers");
  if (!names) return names.error();
  return normalizeModifiers(*names);
}

}  // namespace

std::vector<std::string> normalizeModifiers(const std::vector<std::string>& names) {
  std::vector<std::string> out;
  for (const std::string& raw : names) {
    const std::string trimmed = trimSpace(raw);
    if (trimmed.empty()) continue;
    std::string name = modifierAlias(lowerASCII(trimmed));
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(std::move(name));
  }
  return out;
}

pluginsdk::ExecuteResult computerApplication::typeText(const support::Context& ctx,
                                                       const support::Json::Object& args) {
  return withSession(ctx, Access::kWrite, "type_text", [&](computerSession& s) -> support::Result<support::Json> {
    // A missing or null text is an error rather than its default text form:
    // typing the five characters "<nil>" into the focused window would be a fault.
    auto found = args.find("text");
    if (found == args.end() || found->second.IsNull()) return support::Error::New("text is required");
    // Not trimmed: leading and trailing blanks and line breaks are part of what is typed.
    const std::string text = support::DefaultText(found->second);
    const auto characters = static_cast<int64_t>(support::CountCharacters(text));
    if (characters > s.maxTypeChars) {
      return support::Error::New("text contains " + std::to_string(characters) +
                                 " characters, exceeding configured limit " + std::to_string(s.maxTypeChars));
    }
    const std::string method = lowerASCII(stringValue(args, "method", "type"));
    if (method == "paste") {
      if (auto err = s.backend->PasteText(ctx, text)) return *err;
    } else {
      // Every method but "paste" types; the method is reported back as given.
      const int64_t interval = std::clamp<int64_t>(intValue(args, "interval_ms", 0), 0, 10000);
      if (auto err = s.backend->TypeText(ctx, text, interval)) return *err;
    }
    support::Json::Object out;
    out["characters"] = characters;
    out["method"] = method;
    return support::Json(std::move(out));
  });
}

pluginsdk::ExecuteResult computerApplication::keyPress(const support::Context& ctx,
                                                       const support::Json::Object& args) {
  return withSession(ctx, Access::kWrite, "key_press", [&](computerSession& s) -> support::Result<support::Json> {
    // A blank key trims to nothing; the space bar is named "space".
    const std::string key = lowerASCII(stringValue(args, "key", ""));
    if (key.empty()) return support::Error::New("key is required");
    auto modifiers = modifiersArgument(args);
    if (!modifiers) return modifiers.error();
    const int64_t count = std::clamp<int64_t>(intValue(args, "repeat", 1), 1, 100);
    const std::chrono::milliseconds interval(std::clamp<int64_t>(intValue(args, "interval_ms", 30), 0, 10000));
    for (int64_t i = 1; i <= count; ++i) {
      if (auto err = s.backend->KeyPress(ctx, key, *modifiers)) return *err;
      if (i < count) {
        if (auto err = waitContext(ctx, interval)) return *err;
      }
    }
    support::Json::Object out;
    out["key"] = key;
    out["modifiers"] = support::ToJson(*modifiers);
    out["repeat"] = count;
    return support::Json(std::move(out));
  });
}

pluginsdk::ExecuteResult computerApplication::keyToggle(const support::Context& ctx,
                                                        const support::Json::Object& args) {
  return withSession(ctx, Access::kWrite, "key_toggle", [&](computerSession& s) -> support::Result<support::Json> {
    const std::string key = lowerASCII(stringValue(args, "key", ""));
    const std::string state = lowerASCII(stringValue(args, "state", ""));
    if (key.empty() || (state != "down" && state != "up")) {
      return support::Error::New("key and state=down|up are required");
    }
    auto modifiers = modifiersArgument(args);
    if (!modifiers) return modifiers.error();
    if (auto err = s.backend->KeyToggle(ctx, key, *modifiers, state == "down")) return *err;
    support::Json::Object out;
    out["key"] = key;
    out["modifiers"] = support::ToJson(*modifiers);
    out["state"] = state;
    return support::Json(std::move(out));
  });
}

pluginsdk::ExecuteResult computerApplication::clipboard(const support::Context& ctx,
                                                        const support::Json::Object& args) {
  // Read before the session: only writing is refused by a read-only instance.
  const std::string action = lowerASCII(stringValue(args, "action", ""));
  return withSession(ctx, action == "write" ? Access::kWrite : Access::kRead, "clipboard write",
                     [&](computerSession& s) -> support::Result<support::Json> {
                       support::Json::Object out;
                       if (action == "read") {
                         auto text = s.backend->ClipboardRead(ctx);
                         if (!text) return text.error();
                         out["characters"] = static_cast<int64_t>(support::CountCharacters(*text));
                         out["text"] = std::move(*text);
                         return support::Json(std::move(out));
                       }
                       if (action == "write") {
                         // A missing or null text writes the empty text, clearing the
                         // clipboard; its default text form "<nil>" would be a fault.
                         auto found = args.find("text");
                         const std::string text = found == args.end() || found->second.IsNull()
                                                      ? std::string()
                                                      : support::DefaultText(found->second);
                         if (auto err = s.backend->ClipboardWrite(ctx, text)) return *err;
                         out["characters"] = static_cast<int64_t>(support::CountCharacters(text));
                         out["written"] = true;
                         return support::Json(std::move(out));
                       }
                       return support::Error::New("action must be read or write");
                     });
}

}  // namespace talvane::app
