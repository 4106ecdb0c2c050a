// Binds each tool definition to its handler on the application, in registration order.
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include "pluginsdk/tool_plugin_base.h"
#include "talvane/app/computer_application.h"
#include "talvane/app/tool_definitions.h"

namespace talvane::app {
namespace {

using Handler = pluginsdk::ExecuteResult (computerApplication::*)(const support::Context&,
                                                                  const support::Json::Object&);

// Pairs a tool name with the member function that serves it. The string_view points at a string
// literal, so the table needs no storage of its own and can be constexpr.
struct Binding {
  std::string_view tool;
  Handler handler;
};

// One entry per definition; the definitions fix the order.
constexpr Binding kBindings[] = {
    {"status", &computerApplication::status},
    {"permissions", &computerApplication::permissions},
    {"screen_info", &computerApplication::screenInfo},
    {"screenshot", &computerApplication::screenshot},
    {"pixel_color", &computerApplication::pixelColor},
    {"mouse_position", &computerApplication::mousePosition},
    {"mouse_move", &computerApplication::mouseMove},
    {"mouse_click", &computerApplication::mouseClick},
    {"mouse_button", &computerApplication::mouseButton},
    {"mouse_drag", &computerApplication::mouseDrag},
    {"mouse_scroll", &computerApplication::mouseScroll},
    {"type_text", &computerApplication::typeText},
    {"key_press", &computerApplication::keyPress},
    {"key_toggle", &computerApplication::keyToggle},
    {"clipboard", &computerApplication::clipboard},
    {"list_windows", &computerApplication::listWindows},
    {"active_window", &computerApplication::activeWindow},
    {"window_action", &computerApplication::windowAction},
    {"list_processes", &computerApplication::listProcesses},
    {"launch_application", &computerApplication::launchApplication},
    {"terminate_process", &computerApplication::terminateProcess},
    {"wait", &computerApplication::wait},
    {"find_elements", &computerApplication::findElements},
    {"element_tree", &computerApplication::elementTree},
    {"element_action", &computerApplication::elementAction},
    {"wait_for_change", &computerApplication::waitForChange},
    {"wait_for_window", &computerApplication::waitForWindow},
    {"wait_for_element", &computerApplication::waitForElement},
};

// Writes the tool name and reason to stderr and aborts, so no failed registration is ever returned
// to the caller. `%.*s` with an explicit length is used because a string_view need not end in a
// null byte.
[[noreturn]] void registrationFault(std::string_view tool, std::string_view why) {
  std::fprintf(stderr, "talvane: cannot register tool %.*s: %.*s\n", static_cast<int>(tool.size()), tool.data(),
               static_cast<int>(why.size()), why.data());
  std::abort();
}

}  // namespace

void computerApplication::registerTools() {
  const auto& definitions = toolDefinitions();
  // The lookup below only goes from definitions to bindings, so it cannot see an extra binding.
  // This count check catches that case and reports it under the name "*".
  if (definitions.size() != std::size(kBindings)) registrationFault("*", "definitions and handlers differ in number");
  for (const auto& def : definitions) {
    const Binding* binding = nullptr;
    // A linear search over the 28 entries. The loop does not break, so if two entries share a
    // name, the later one wins.
    for (const auto& b : kBindings)
      if (b.tool == def.Name) binding = &b;
    if (!binding) registrationFault(def.Name, "no handler");
    // The registry belongs to this application's base, so the handler never outlives `this`.
    const Handler handler = binding->handler;
    // Each call forwards the host's context and argument object to the bound member of this
    // application.
    auto err = Base().AddTool(def, [this, handler](const support::Context& ctx, const support::Json::Object& args) {
      return (this->*handler)(ctx, args);
    });
    // Any error AddTool returns aborts the process with its message.
    if (err) registrationFault(def.Name, err->Message());
  }
}

}  // namespace talvane::app
