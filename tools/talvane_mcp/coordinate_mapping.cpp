// Maps the coordinate arguments and results of the pointer, pixel, screenshot, window, display, element and waiting tools between screen and desktop space.
#include "talvane_mcp/coordinate_mapping.h"

#include <cmath>
#include <optional>

namespace talvane::mcp {
namespace {

using support::Json;

// Reads a member as an integer only when it is a finite number with no fraction and a magnitude of
// at most 9e15. That bound lies within the range where doubles hold every integer exactly. A
// missing key, 12.5 or "12" gives nullopt, and callers then leave that member unchanged.
std::optional<int64_t> integer(const Json::Object& object, const std::string& key) {
  auto it = object.find(key);
  if (it == object.end() || !it->second.IsNumber()) return std::nullopt;
  const double d = it->second.AsDouble();
  if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) > 9.0e15) return std::nullopt;
  return static_cast<int64_t>(d);
}

// Numbers of untyped values are doubles on the wire; the plugin reads them so.
Json number(int64_t v) { return Json(static_cast<double>(v)); }

// Each axis is mapped on its own, so an x without a y is still rewritten.
void pointToDesktop(Json::Object& args, const std::string& x, const std::string& y, const CoordinateScale& scale) {
  if (auto v = integer(args, x)) args[x] = number(scale.ToDesktop(*v));
  if (auto v = integer(args, y)) args[y] = number(scale.ToDesktop(*v));
}

void pointToScreen(Json& point, const CoordinateScale& scale) {
  if (!point.IsObject()) return;
  // members is a separate Object, so the edits take effect only when it is assigned back to point
  // at the end.
  Json::Object members = point.ToObject();
  // Results store ToScreen's integer directly, whereas arguments are stored through number() as
  // doubles.
  if (auto v = integer(members, "x")) members["x"] = scale.ToScreen(*v);
  if (auto v = integer(members, "y")) members["y"] = scale.ToScreen(*v);
  point = Json(std::move(members));
}

void rectToScreen(Json& rect, const CoordinateScale& scale) {
  if (!rect.IsObject()) return;
  Json::Object members = rect.ToObject();
  auto x = integer(members, "x"), y = integer(members, "y");
  auto width = integer(members, "width"), height = integer(members, "height");
  // If any of the four sides is absent or not an integer, the whole rectangle is left as it came.
  if (!x || !y || !width || !height) return;
  // A window without geometry reports all zeros; it stays so rather than becoming a 1-pixel box.
  if (*width == 0 && *height == 0 && *x == 0 && *y == 0) return;
  // Each axis is converted as a start-and-length span, not as two separate corner points.
  const auto horizontal = scale.ToScreen(CoordinateScale::Span{*x, *width});
  const auto vertical = scale.ToScreen(CoordinateScale::Span{*y, *height});
  members["x"] = horizontal.start;
  members["width"] = horizontal.length;
  members["y"] = vertical.start;
  members["height"] = vertical.length;
  rect = Json(std::move(members));
}

// Applies `f` to the member `key` of every object in the list `list`.
template <class F>
void eachMember(Json* list, const std::string& key, F f) {
  // A null or non-array list is ignored, and so are elements that are not objects. Each object is
  // rebuilt from its copy whether or not it had the key.
  if (list == nullptr || !list->IsArray()) return;
  for (Json& element : list->AsArray()) {
    if (!element.IsObject()) continue;
    Json::Object members = element.ToObject();
    if (auto it = members.find(key); it != members.end()) f(it->second);
    element = Json(std::move(members));
  }
}

Json* member(Json::Object& object, const std::string& key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &it->second;
}

void windowToScreen(Json& window, const CoordinateScale& scale) {
  if (!window.IsObject()) return;
  Json::Object members = window.ToObject();
  if (Json* bounds = member(members, "bounds")) rectToScreen(*bounds, scale);
  window = Json(std::move(members));
}

void displaysToScreen(Json* displays, const CoordinateScale& scale) {
  eachMember(displays, "bounds", [&](Json& bounds) { rectToScreen(bounds, scale); });
}

// An accessible element's bounds, and those of its children at every depth (element_tree).
void elementToScreen(Json& element, const CoordinateScale& scale) {
  if (!element.IsObject()) return;
  Json::Object members = element.ToObject();
  if (Json* bounds = member(members, "bounds")) rectToScreen(*bounds, scale);
  // Recursion follows "children" to any depth. A "children" member that is not an array is left
  // alone.
  if (Json* children = member(members, "children"); children != nullptr && children->IsArray()) {
    for (Json& child : children->AsArray()) elementToScreen(child, scale);
  }
  element = Json(std::move(members));
}

}  // namespace

// An identity scale returns at once, so arguments reach the plugin untouched.
void ArgumentsToDesktop(std::string_view tool, Json::Object& args, const CoordinateScale& scale) {
  if (scale.Identity()) return;
  if (tool == "mouse_move") {
    auto relative = args.find("relative");
    // Only a JSON true makes the move relative; the string "true" or the number 1 count as
    // absolute. A relative x and y are offsets, converted with OffsetToDesktop rather than as
    // positions.
    if (relative != args.end() && relative->second.IsBool() && relative->second.AsBool()) {
      for (const char* key : {"x", "y"}) {
        if (auto v = integer(args, key)) args[key] = number(scale.OffsetToDesktop(*v));
      }
      return;
    }
    pointToDesktop(args, "x", "y", scale);
  } else if (tool == "mouse_click" || tool == "pixel_color") {
    pointToDesktop(args, "x", "y", scale);
  } else if (tool == "mouse_drag") {
    pointToDesktop(args, "from_x", "from_y", scale);
    pointToDesktop(args, "to_x", "to_y", scale);
  } else if (tool == "screenshot" || tool == "wait_for_change") {
    // The region's screen pixels as the desktop pixels they cover.
    const auto span = [&](const char* start, const char* length) {
      auto s = integer(args, start), n = integer(args, length);
      // If neither member is present, nothing happens. If only one is present, the other counts as
      // 0 for the conversion, and only the present member is rewritten.
      if (!s && !n) return;
      const auto desktop = scale.ToDesktop(CoordinateScale::Span{s.value_or(0), n.value_or(0)});
      if (s) args[start] = number(desktop.start);
      // A width or height of zero or less is passed on unchanged; only a positive length is
      // scaled.
      if (n) args[length] = number(*n > 0 ? desktop.length : *n);
    };
    span("x", "width");
    span("y", "height");
  }
}

// An identity scale returns at once. Tools not named below keep their data as it came.
void ResultToScreen(std::string_view tool, Json::Object& data, const CoordinateScale& scale) {
  if (scale.Identity()) return;
  if (tool == "mouse_position") {
    // mouse_position carries x and y at the top level of data. So data is wrapped in a Json to
    // reuse pointToScreen, then unwrapped back into data.
    Json whole(data);
    pointToScreen(whole, scale);
    data = whole.ToObject();
  } else if (tool == "mouse_move" || tool == "mouse_click" || tool == "mouse_drag") {
    if (Json* position = member(data, "position")) pointToScreen(*position, scale);
  } else if (tool == "pixel_color") {
    // pixel_color's point is likewise at the top level of data, handled the same way as
    // mouse_position.
    Json whole(data);
    pointToScreen(whole, scale);
    data = whole.ToObject();
  } else if (tool == "screen_info") {
    // screen_info holds coordinates in three places: each display's bounds, the cursor, and the
    // active window's bounds.
    displaysToScreen(member(data, "displays"), scale);
    if (Json* cursor = member(data, "cursor")) pointToScreen(*cursor, scale);
    if (Json* window = member(data, "active_window")) windowToScreen(*window, scale);
  } else if (tool == "list_windows") {
    eachMember(member(data, "windows"), "bounds", [&](Json& bounds) { rectToScreen(bounds, scale); });
  } else if (tool == "active_window") {
    if (Json* bounds = member(data, "bounds")) rectToScreen(*bounds, scale);
  } else if (tool == "find_elements" || tool == "element_tree") {
    if (Json* elements = member(data, "elements"); elements != nullptr && elements->IsArray()) {
      for (Json& element : elements->AsArray()) elementToScreen(element, scale);
    }
  } else if (tool == "element_action" || tool == "wait_for_element") {
    if (Json* element = member(data, "element")) elementToScreen(*element, scale);
  } else if (tool == "wait_for_change") {
    if (Json* regions = member(data, "regions"); regions != nullptr && regions->IsArray()) {
      for (Json& region : regions->AsArray()) rectToScreen(region, scale);
    }
  } else if (tool == "wait_for_window") {
    if (Json* window = member(data, "window")) windowToScreen(*window, scale);
  } else if (tool == "status") {
    // For status, displays sit inside diagnostics. The report is copied out, mapped, and assigned
    // back so the change reaches data.
    if (Json* diagnostics = member(data, "diagnostics"); diagnostics != nullptr && diagnostics->IsObject()) {
      Json::Object report = diagnostics->ToObject();
      displaysToScreen(member(report, "displays"), scale);
      *diagnostics = Json(std::move(report));
    }
  }
}

}  // namespace talvane::mcp
