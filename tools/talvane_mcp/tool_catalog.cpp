// The English guide to the tools for models: titles, descriptions, parameter texts and ranges, hints and result schemas.
#include "talvane_mcp/tool_catalog.h"

#include <algorithm>

namespace talvane::mcp {
namespace {

using support::Json;

// Coordinates in every text are "screen coordinates": the space of the screenshots this server
// returns, which is the desktop's own pixels unless the server was started with a scale.
const std::vector<ToolGuide>& guides() {
  static const std::vector<ToolGuide> kGuides = {
      {"status", "Status",
       "Report the desktop backend, the session settings (output directory, read-only, process termination) and "
       "diagnostics: displays found, session type, clipboard helpers and known limitations. Use it first when "
       "other tools fail.",
       Effect::kReadOnly, true, false, {}},
      {"permissions", "Permissions",
       "Report whether this session can control the desktop: DISPLAY, session type, whether X11 is available and "
       "whether native Wayland limits input. Linux has no permission to request; request=true only reports.",
       Effect::kAdditive, true, false,
       {{"request", "Ask the operating system for permissions (not supported on Linux: the status is reported)"}}},
      {"screen_info", "Screen layout",
       "List the displays with their bounds and scale, the pointer position and the active window, in screen "
       "coordinates (the pixels of the screenshots this server returns). Call it to learn the layout.",
       Effect::kReadOnly, true, false, {}},
      {"screenshot", "Take screenshot",
       "Capture the main display (default), one display, all displays (one image each), the active window or a "
       "region; save it as a PNG or JPEG file and return the image. Pixel (i, j) of a returned image is the "
       "screen point (bounds.x + i, bounds.y + j) that the pointer tools take. The result gives each image's "
       "path, bounds, size and scale (image pixels per desktop pixel).",
       Effect::kReadOnly, false, false,
       {{"mode", "What to capture: main display, one display (display_id), all displays, the active window, or a "
                 "region (x, y, width, height)"},
        {"display_id", "Display to capture with mode=display, an id from screen_info", 0, std::nullopt},
        {"x", "Left edge of the region with mode=region, in screen coordinates; may be negative"},
        {"y", "Top edge of the region with mode=region, in screen coordinates; may be negative"},
        {"width", "Width of the region with mode=region, in screen pixels", 1, std::nullopt},
        {"height", "Height of the region with mode=region, in screen pixels", 1, std::nullopt},
        {"path", "File to save to: absolute, or relative to the output directory; the format's extension is added "
                 "when the name has none, and mode=all adds -display-N per display. Default: a new timestamped file"},
        {"format", "Image format of the file and of the returned image"},
        {"quality", "JPEG quality from 1 to 100 (ignored for PNG)", 1, 100}}},
      {"pixel_color", "Pixel colour", "Read the colour of one screen pixel; returns the point and #rrggbb.",
       Effect::kReadOnly, true, false,
       {{"x", "X coordinate of the pixel, in screen coordinates"},
        {"y", "Y coordinate of the pixel, in screen coordinates"},
        {"display_id", "Display the point lies on, an id from screen_info; -1 (default) finds it", -1,
         std::nullopt}}},
      {"mouse_position", "Pointer position", "Return the pointer's position {x, y} in screen coordinates.",
       Effect::kReadOnly, true, false, {}},
      {"mouse_move", "Move pointer",
       "Move the pointer to a screen point, or by an offset with relative=true, jumping at once or gliding over "
       "duration_ms. Returns the position moved to.",
       Effect::kAdditive, false, false,
       {{"x", "Target X in screen coordinates, or the horizontal offset with relative=true"},
        {"y", "Target Y in screen coordinates, or the vertical offset with relative=true"},
        {"relative", "Move by x and y from the current position instead of to them"},
        {"duration_ms", "Glide time in milliseconds, 0 to 30000; 0 jumps at once", 0, 30000}}},
      {"mouse_click", "Click",
       "Click a mouse button 1 to 10 times (count=2 double-clicks) at a screen point, or where the pointer is "
       "when x and y are left out. Returns the button, the count and the pointer position afterwards.",
       Effect::kDestructive, false, false,
       {{"x", "X to click at, in screen coordinates; give x and y together, or neither to click at the pointer"},
        {"y", "Y to click at, in screen coordinates; give x and y together, or neither to click at the pointer"},
        {"button", "Mouse button"},
        {"count", "Number of clicks, 1 to 10", 1, 10}}},
      {"mouse_button", "Press or release mouse button",
       "Press (state=down) or release (state=up) a mouse button where the pointer is and leave it so, for drags "
       "with several moves. Release every button you press.",
       Effect::kDestructive, false, false,
       {{"button", "Mouse button"}, {"state", "down presses the button, up releases it"}}},
      {"mouse_drag", "Drag",
       "Press a button at the start point (or where the pointer is), glide to the target over duration_ms and "
       "release it. The button is released even when the drag fails. Returns the button and the target.",
       Effect::kDestructive, false, false,
       {{"from_x", "Start X in screen coordinates; give from_x and from_y together, or neither to start at the "
                   "pointer"},
        {"from_y", "Start Y in screen coordinates; give from_x and from_y together, or neither to start at the "
                   "pointer"},
        {"to_x", "Target X in screen coordinates"},
        {"to_y", "Target Y in screen coordinates"},
        {"button", "Mouse button to drag with"},
        {"duration_ms", "Glide time in milliseconds, 0 to 30000", 0, 30000}}},
      {"mouse_scroll", "Scroll",
       "Turn the mouse wheel where the pointer is, in wheel steps: y > 0 scrolls up, y < 0 down, x > 0 right, "
       "x < 0 left. Move the pointer over what should scroll first.",
       Effect::kAdditive, false, false,
       {{"x", "Horizontal wheel steps: positive right, negative left"},
        {"y", "Vertical wheel steps: positive up, negative down"}}},
      {"type_text", "Type text",
       "Type UTF-8 text into the window that has the focus, character by character (method=type), or paste it "
       "through the clipboard (method=paste: faster for long text, and leaves the text on the clipboard). A line "
       "break types Enter. Click into the target field first. Returns the number of characters.",
       Effect::kDestructive, false, false,
       {{"text", "The text to type, exactly as given: blanks and line breaks count"},
        {"method", "type sends each character as key strokes; paste uses the clipboard and Ctrl+V"},
        {"interval_ms", "Pause after each typed character in milliseconds, 0 to 10000", 0, 10000}}},
      {"key_press", "Press key",
       "Tap a key or a shortcut, optionally repeated: key=enter; key=ctrl+s (or key=s with "
       "modifiers=[\"control\"]) for Ctrl+S; key=ctrl+shift+t; key=alt+tab; key=tab with repeat=3. A key is a "
       "name (enter, esc, tab, space, backspace, delete, up, down, left, right, home, end, pageup or pgup, pagedown "
       "or pgdn, insert, f1 to f24, ctrl, shift, alt, super, cmd, meta), an X key symbol name (Return, Page_Down, "
       "F5, Left, KP_Enter), one character (a, 5, /, é: a character the keyboard lacks is typed as type_text types "
       "it), or modifiers (ctrl or control, shift, alt or option, super, cmd, meta or win) and a key joined with +.",
       Effect::kDestructive, false, false,
       {{"key", "Key: a name (enter, esc, pagedown), an X key symbol name (Return, Page_Down), one character (a, /, "
                "é), or modifiers and a key joined with + (ctrl+shift+t)",
         std::nullopt, std::nullopt, true},
        {"modifiers", "Keys held during the tap: control, shift, alt, cmd (the Super or Windows key; ctrl, meta, "
                      "super and win are accepted too)"},
        {"repeat", "Number of taps, 1 to 100", 1, 100},
        {"interval_ms", "Pause between taps in milliseconds, 0 to 10000", 0, 10000}}},
      {"key_toggle", "Hold or release key",
       "Press (state=down) or release (state=up) a key, with optional modifiers, and leave it so: for example hold "
       "shift while clicking. Release every key you press.",
       Effect::kDestructive, false, false,
       {{"key", "Key, as for key_press; a combination (ctrl+shift+t) presses or releases its modifiers with "
                "it. A character must be on the keyboard to be held",
         std::nullopt, std::nullopt, true},
        {"modifiers", "Modifier keys pressed or released with it: control, shift, alt, cmd"},
        {"state", "down presses the key, up releases it"}}},
      {"clipboard", "Clipboard",
       "Read the text clipboard (action=read) or replace it with text (action=write). A write returns once the "
       "clipboard serves the new text, so a paste right after it pastes that text. Returns the text read, or the "
       "number of characters written.",
       Effect::kDestructive, true, false,
       {{"action", "read returns the clipboard's text; write replaces it with text"},
        {"text", "Text to put on the clipboard with action=write"}}},
      {"list_windows", "List windows",
       "List top-level windows with their process ID, process name, title, bounds in screen coordinates and "
       "which one is active, optionally filtered by a text in the title or process name.",
       Effect::kReadOnly, true, false,
       {{"query", "Only windows whose title or process name contains this text (letter case ignored)"},
        {"limit", "Most windows to return, 1 to 200", 1, 200}}},
      {"active_window", "Active window",
       "Return the window that has the keyboard focus: process ID, process name, title and bounds in screen "
       "coordinates.",
       Effect::kReadOnly, true, false, {}},
      {"window_action", "Window action",
       "Activate (raise and focus), minimize, maximize, restore or close the window of a process, by the process "
       "ID that list_windows reports. Fails when that process has no window.",
       Effect::kDestructive, false, false,
       {{"pid", "Process ID of the window's program, from list_windows", 1, std::nullopt},
        {"action", "What to do with the window"}}},
      {"list_processes", "List processes",
       "List running processes with process ID and name, optionally with executable paths, filtered by a text in "
       "the name.",
       Effect::kReadOnly, true, false,
       {{"query", "Only processes whose name contains this text"},
        {"limit", "Most processes to return, 1 to 500", 1, 500},
        {"include_path", "Also read each executable's path (slower; may be unavailable for other users' "
                         "processes)"}}},
      {"launch_application", "Launch application",
       "Start a program without a shell (a name found on PATH, or a path) with arguments, or open a file or URL "
       "with the desktop's default application (use_system_opener=true). Returns the process ID at once; wait or "
       "take a screenshot to see its window.",
       Effect::kAdditive, false, true,
       {{"target", "Program name or path; with use_system_opener, a file path or URL", std::nullopt, std::nullopt,
         true},
        {"arguments", "Arguments for the program, one string each (no shell quoting)"},
        {"working_directory", "Directory the program starts in (default: the server's)"},
        {"use_system_opener", "Open target with xdg-open, the desktop's default application for it"}}},
      {"terminate_process", "Terminate process",
       "Kill a process by ID at once (SIGKILL; unsaved work is lost). Refused unless the server was started with "
       "--allow-process-termination.",
       Effect::kDestructive, false, false, {{"pid", "Process ID to kill", 1, std::nullopt}}},
      {"wait", "Wait",
       "Pause for a number of milliseconds (up to one minute) to let an animation, a page load or a program's "
       "start finish before the next screenshot.",
       Effect::kReadOnly, true, false, {{"milliseconds", "How long to wait, 0 to 60000", 0, 60000}}},
      {"find_elements", "Find UI elements",
       "Search the accessibility tree (AT-SPI) of running applications for controls by role and name: buttons, "
       "text fields, check boxes, labels, menu items. Each element has an id for element_action, its role, name, "
       "states, actions, text or value, and bounds in screen coordinates (click the centre to hit it). Give at "
       "least one of role, name and pid.",
       Effect::kReadOnly, true, false,
       {{"role", "Role as the toolkit names it, letter case ignored: push button, text, check box, label, menu item, "
                 "radio button, combo box, link, page tab, ..."},
        {"name", "Only elements whose accessible name contains this text (letter case ignored)"},
        {"pid", "Only the application of this process ID", 1, std::nullopt},
        {"include_hidden", "Also elements that are not showing (scrolled away, in hidden tabs)"},
        {"max_results", "Most elements to return, 1 to 1000", 1, 1000}}},
      {"element_tree", "UI element tree",
       "Return the accessibility tree of one application (default: the one of the active window): each node with "
       "its id, role, name, states, actions and bounds in screen coordinates, and its children.",
       Effect::kReadOnly, true, false,
       {{"pid", "Process ID of the application (default: the active window's)", 1, std::nullopt},
        {"depth", "Levels below the application to include, 0 to 50", 0, 50},
        {"include_hidden", "Also elements that are not showing"}}},
      {"element_action", "Act on UI element",
       "Act on an element by its id from find_elements or element_tree, without aiming the pointer: click (its "
       "default action: press a button, toggle a check box), focus, set_text (replace a field's whole text with "
       "text), or any name from its actions. Succeeds only when the effect is seen: set_text reads the text back, "
       "focus sees the element focused. Returns the element afterwards.",
       Effect::kDestructive, false, false,
       {{"id", "Element id from find_elements or element_tree", std::nullopt, std::nullopt, true},
        {"action", "click, focus, set_text or one of the element's actions (default click)"},
        {"text", "The whole new text with action=set_text, exactly as given"}}},
      {"wait_for_change", "Wait for screen change",
       "Wait until the pixels of a region (x, y, width, height), one display (display_id) or every display "
       "(default) change, instead of sleeping a fixed time: returns within milliseconds of the change, and costs "
       "nothing while the screen is still. With settle_ms it returns once the area has been still that long, so "
       "a page that paints for a second is waited out in one call. Use it after an action, then take one "
       "screenshot. A timeout without change is a success with changed=false; regions are the changed areas in "
       "screen coordinates (merged, at most 64).",
       Effect::kReadOnly, false, false,
       {{"x", "Left edge of the region, in screen coordinates; give x, y, width and height together"},
        {"y", "Top edge of the region, in screen coordinates"},
        {"width", "Width of the region, in screen pixels", 1, std::nullopt},
        {"height", "Height of the region, in screen pixels", 1, std::nullopt},
        {"display_id", "Display to watch instead of a region, an id from screen_info", 0, std::nullopt},
        {"timeout_ms", "Longest wait in milliseconds, 1 to 600000 (default 10000)", 1, 600000},
        {"settle_ms", "0 (default) returns at the first change; above 0, returns once the area has had no change "
                      "for this many milliseconds; less than timeout_ms",
         0, 600000}}},
      {"wait_for_window", "Wait for window",
       "Wait until a window whose title contains a text (letter case ignored) and/or that belongs to a process "
       "ID is present (default), is the active window, or is gone. Returns the window as list_windows gives it "
       "(for gone: the last one seen, if any). Fails when the timeout passes, naming what was awaited.",
       Effect::kReadOnly, false, false,
       {{"title", "A part of the window's title; give a title, a pid or both"},
        {"pid", "Process ID that owns the window", 1, std::nullopt},
        {"state", "present: the window exists; active: it has the focus; gone: no such window is left"},
        {"timeout_ms", "Longest wait in milliseconds, 1 to 600000 (default 10000)", 1, 600000}}},
      {"wait_for_element", "Wait for UI element",
       "Wait until a control matching a search of the accessibility tree (the same role, name, pid and "
       "include_hidden as find_elements) is present (default) or gone: a dialog's button that appears, a "
       "\"Loading\" label that goes away. Driven by the applications' accessibility events, with a search "
       "every second as well for toolkits that do not send them. Returns the element as find_elements gives it "
       "(for gone: the last one seen, if any). Fails when the timeout passes, naming what was awaited.",
       Effect::kReadOnly, false, false,
       {{"role", "Role as the toolkit names it, letter case ignored: push button, text, check box, label, ..."},
        {"name", "Only elements whose accessible name contains this text (letter case ignored)"},
        {"pid", "Only the application of this process ID", 1, std::nullopt},
        {"include_hidden", "Also elements that are not showing"},
        {"state", "present: a matching element exists; gone: none is left"},
        {"timeout_ms", "Longest wait in milliseconds, 1 to 600000 (default 10000)", 1, 600000}}},
  };
  return kGuides;
}

// Schema builders for the result shapes.
Json type(std::string_view name) { return Json::MakeRecord({{"type", name}}); }
Json arrayOf(Json items) { return Json::MakeRecord({{"type", "array"}, {"items", std::move(items)}}); }

// An object with exactly these properties, of which `required` must be present.
Json object(Json::Members properties, std::vector<std::string_view> required, bool closed = true) {
  Json::Array names;
  for (auto name : required) names.emplace_back(name);
  Json::Members schema{{"type", "object"}, {"properties", Json::MakeRecord(std::move(properties))}};
  if (!names.empty()) schema.emplace_back("required", std::move(names));
  if (closed) schema.emplace_back("additionalProperties", false);
  return Json::MakeRecord(std::move(schema));
}

Json point() { return object({{"x", type("integer")}, {"y", type("integer")}}, {"x", "y"}); }
Json rect() {
  return object({{"x", type("integer")}, {"y", type("integer")}, {"width", type("integer")}, {"height", type("integer")}},
                {"x", "y", "width", "height"});
}
Json displayInfo() {
  return object({{"id", type("integer")},
                 {"main", type("boolean")},
                 {"bounds", rect()},
                 {"scale", type("number")},
                 {"backend", type("string")}},
                {"id", "main", "bounds", "scale"});
}
Json windowInfo() {
  return object({{"pid", type("integer")},
                 {"process_name", type("string")},
                 {"title", type("string")},
                 {"bounds", rect()},
                 {"active", type("boolean")}},
                {"pid", "bounds", "active"});
}
Json stringList() { return arrayOf(type("string")); }
// An accessible element; element_tree's nodes carry children of the same shape.
Json element(bool withChildren) {
  Json::Members properties{{"id", type("string")},
                           {"role", type("string")},
                           {"name", type("string")},
                           {"description", type("string")},
                           {"pid", type("integer")},
                           {"app", type("string")},
                           {"bounds", rect()},
                           {"states", stringList()},
                           {"actions", stringList()},
                           {"text", type("string")},
                           {"value", type("number")}};
  if (withChildren) properties.emplace_back("children", arrayOf(Json::MakeRecord({{"$ref", "#/$defs/element"}})));
  return object(std::move(properties), {"id", "role", "name", "pid", "states", "actions"});
}

Json outputSchemaOf(std::string_view tool) {
  if (tool == "status") {
    return object({{"backend", type("string")},
                   {"output_dir", type("string")},
                   {"read_only", type("boolean")},
                   {"allow_process_termination", type("boolean")},
                   {"desktop_isolation", type("string")},
                   // The backend's report: its keys vary with the platform and what it found.
                   {"diagnostics", type("object")},
                   // Whether the element tools can work: bus_reachable, enabled, screen_reader_enabled, error.
                   {"accessibility", type("object")}},
                  {"backend", "output_dir", "read_only", "allow_process_termination", "desktop_isolation",
                   "diagnostics"});
  }
  if (tool == "permissions") {
    return object({{"platform", type("string")},
                   {"request_attempted", type("boolean")},
                   {"request_supported", type("boolean")},
                   {"display", type("string")},
                   {"session_type", type("string")},
                   {"x11_available", type("boolean")},
                   {"native_wayland_limited", type("boolean")}},
                  {"platform", "request_attempted", "request_supported"}, false);
  }
  if (tool == "screen_info") {
    return object({{"displays", arrayOf(displayInfo())},
                   {"cursor", point()},
                   {"cursor_error", type("string")},
                   {"active_window", windowInfo()},
                   {"active_window_error", type("string")}},
                  {"displays", "cursor"});
  }
  if (tool == "screenshot") {
    Json entry = object({{"path", type("string")},
                         {"display_id", type("integer")},
                         {"bounds", rect()},
                         {"width", type("integer")},
                         {"height", type("integer")},
                         {"format", Json::MakeRecord({{"type", "string"}, {"enum", Json::Array{"png", "jpeg"}}})},
                         {"scale", type("number")},
                         {"file_width", type("integer")},
                         {"file_height", type("integer")}},
                        {"path", "display_id", "bounds", "width", "height", "format", "scale", "file_width",
                         "file_height"});
    return object({{"screenshots", arrayOf(std::move(entry))}, {"count", type("integer")}}, {"screenshots", "count"});
  }
  if (tool == "pixel_color") {
    return object({{"x", type("integer")},
                   {"y", type("integer")},
                   {"color", Json::MakeRecord({{"type", "string"}, {"pattern", "^#[0-9a-f]{6}$"}})}},
                  {"x", "y", "color"});
  }
  if (tool == "mouse_position") return point();
  if (tool == "mouse_move") return object({{"position", point()}}, {"position"});
  if (tool == "mouse_click") {
    return object({{"button", type("string")}, {"count", type("integer")}, {"position", point()}},
                  {"button", "count", "position"});
  }
  if (tool == "mouse_button") return object({{"button", type("string")}, {"state", type("string")}}, {"button", "state"});
  if (tool == "mouse_drag") return object({{"button", type("string")}, {"position", point()}}, {"button", "position"});
  if (tool == "mouse_scroll") return object({{"x", type("integer")}, {"y", type("integer")}}, {"x", "y"});
  if (tool == "type_text") return object({{"characters", type("integer")}, {"method", type("string")}}, {"characters", "method"});
  if (tool == "key_press") {
    return object({{"key", type("string")}, {"modifiers", stringList()}, {"repeat", type("integer")}},
                  {"key", "modifiers", "repeat"});
  }
  if (tool == "key_toggle") {
    return object({{"key", type("string")}, {"modifiers", stringList()}, {"state", type("string")}},
                  {"key", "modifiers", "state"});
  }
  if (tool == "clipboard") {
    // read: text and characters; write: written and characters.
    return object({{"text", type("string")}, {"characters", type("integer")}, {"written", type("boolean")}},
                  {"characters"});
  }
  if (tool == "list_windows") return object({{"windows", arrayOf(windowInfo())}, {"count", type("integer")}}, {"windows", "count"});
  if (tool == "active_window") return windowInfo();
  if (tool == "window_action") return object({{"pid", type("integer")}, {"action", type("string")}}, {"pid", "action"});
  if (tool == "list_processes") {
    Json process = object({{"pid", type("integer")}, {"name", type("string")}, {"path", type("string")}}, {"pid", "name"});
    return object({{"processes", arrayOf(std::move(process))}, {"count", type("integer")}}, {"processes", "count"});
  }
  if (tool == "launch_application") {
    return object({{"pid", type("integer")},
                   {"target", type("string")},
                   {"command", type("string")},
                   {"arguments", stringList()},
                   {"detached", type("boolean")}},
                  {"target", "command", "detached"});
  }
  if (tool == "terminate_process") {
    return object({{"pid", type("integer")}, {"terminated", type("boolean")}}, {"pid", "terminated"});
  }
  if (tool == "wait") return object({{"waited_ms", type("integer")}}, {"waited_ms"});
  if (tool == "find_elements") {
    return object({{"elements", arrayOf(element(false))}, {"count", type("integer")}, {"skipped", stringList()}},
                  {"elements", "count"});
  }
  if (tool == "element_tree") {
    Json schema = object({{"pid", type("integer")},
                          {"elements", arrayOf(Json::MakeRecord({{"$ref", "#/$defs/element"}}))},
                          {"truncated", type("boolean")}},
                         {"pid", "elements", "truncated"});
    Json::Members members = schema.AsRecord();
    members.emplace_back("$defs", Json::MakeRecord({{"element", element(true)}}));
    return Json::MakeRecord(std::move(members));
  }
  if (tool == "element_action") {
    return object({{"action", type("string")}, {"element", element(false)}}, {"action", "element"});
  }
  if (tool == "wait_for_change") {
    return object({{"changed", type("boolean")}, {"regions", arrayOf(rect())}, {"elapsed_ms", type("integer")}},
                  {"changed", "regions", "elapsed_ms"});
  }
  if (tool == "wait_for_window") return object({{"window", windowInfo()}, {"elapsed_ms", type("integer")}}, {"elapsed_ms"});
  if (tool == "wait_for_element") {
    return object({{"element", element(false)}, {"elapsed_ms", type("integer")}}, {"elapsed_ms"});
  }
  return Json();
}

}  // namespace

const ToolGuide* FindToolGuide(std::string_view name) {
  const auto& all = guides();
  auto it = std::find_if(all.begin(), all.end(), [&](const ToolGuide& g) { return g.name == name; });
  return it == all.end() ? nullptr : &*it;
}

const ParamGuide* FindParamGuide(const ToolGuide& tool, std::string_view param) {
  auto it = std::find_if(tool.params.begin(), tool.params.end(), [&](const ParamGuide& p) { return p.name == param; });
  return it == tool.params.end() ? nullptr : &*it;
}

Json OutputSchema(std::string_view tool) { return outputSchemaOf(tool); }

}  // namespace talvane::mcp
