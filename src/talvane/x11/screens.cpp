// Display enumeration: the screen layout read from the X server, and the display list and scale built from it.
#include "talvane/x11/screens.h"

#include <xcb/xcb.h>
#include <xcb/xcb_xrm.h>
#include <xcb/xinerama.h>

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <memory>

#include "talvane/app/text.h"
#include "talvane/x11/display.h"

namespace talvane::x11 {
namespace {

// The resource database is a text property; a few megabytes is far more than any desktop sets.
constexpr uint32_t kResourceWords = 4u << 20;

// This lets a unique_ptr free the resource database on every return path of xftDpiFrom.
struct XrmDeleter {
  void operator()(xcb_xrm_database_t* db) const { xcb_xrm_database_free(db); }
};

// Xft.dpi from the text of a RESOURCE_MANAGER property, through the X resource matching rules.
std::optional<std::string> xftDpiFrom(std::string text) {
  // The text arrives by value because the database parser needs a null-terminated string, which
  // the property value itself is not.
  std::unique_ptr<xcb_xrm_database_t, XrmDeleter> db(xcb_xrm_database_from_string(text.c_str()));
  if (!db) return std::nullopt;
  char* value = nullptr;
  // The value is allocated by the library and freed here after copying. A negative result or a
  // null value means Xft.dpi is absent.
  if (xcb_xrm_resource_get_string(db.get(), "Xft.dpi", nullptr, &value) < 0 || value == nullptr) return std::nullopt;
  std::string out(value);
  std::free(value);
  return out;
}

}  // namespace

app::point ScreenLayout::origin() const {
  if (screens.empty()) return {};
  return {screens.front().X, screens.front().Y};
}

support::Result<ScreenLayout> readScreenLayout(const Connection& conn) {
  xcb_connection_t* c = conn.get();
  const xcb_window_t root = conn.root();
  // All requests go out before the first reply is awaited: one round trip for the whole layout.
  const bool xinerama = conn.HasExtension(&xcb_xinerama_id);
  xcb_xinerama_query_screens_cookie_t screensCookie{};
  if (xinerama) screensCookie = xcb_xinerama_query_screens(c);
  const xcb_get_geometry_cookie_t geometryCookie = xcb_get_geometry(c, root);
  const xcb_get_property_cookie_t resourcesCookie =
      xcb_get_property(c, 0, root, XCB_ATOM_RESOURCE_MANAGER, XCB_ATOM_STRING, 0, kResourceWords);

  ScreenLayout layout;
  if (xinerama) {
    xcb_generic_error_t* error = nullptr;
    auto reply = conn.Take(xcb_xinerama_query_screens_reply(c, screensCookie, &error), &error, "query screens");
    if (!reply.ok()) {
      // Before returning, the replies already requested are discarded so they do not stay queued
      // on the kept connection.
      xcb_discard_reply(c, geometryCookie.sequence);
      xcb_discard_reply(c, resourcesCookie.sequence);
      return reply.error();
    }
    const xcb_xinerama_screen_info_t* info = xcb_xinerama_query_screens_screen_info(reply->get());
    const int n = xcb_xinerama_query_screens_screen_info_length(reply->get());
    for (int i = 0; i < n; ++i) layout.screens.push_back({info[i].x_org, info[i].y_org, info[i].width, info[i].height});
  }
  xcb_generic_error_t* error = nullptr;
  auto geometry = conn.Take(xcb_get_geometry_reply(c, geometryCookie, &error), &error, "read root geometry");
  if (!geometry.ok()) {
    xcb_discard_reply(c, resourcesCookie.sequence);
    return geometry.error();
  }
  layout.rootWidth = (*geometry)->width;
  layout.rootHeight = (*geometry)->height;
  error = nullptr;
  auto resources = conn.Take(xcb_get_property_reply(c, resourcesCookie, &error), &error, "read resource database");
  // A failed resource read fails the whole layout, even though only the scale depends on it.
  if (!resources.ok()) return resources.error();
  const int length = xcb_get_property_value_length(resources->get());
  // When the property is missing, its type is not STRING and its length is 0, so xftDpi stays
  // empty.
  if ((*resources)->type == XCB_ATOM_STRING && length > 0) {
    const char* text = static_cast<const char*>(xcb_get_property_value(resources->get()));
    layout.xftDpi = xftDpiFrom(std::string(text, static_cast<size_t>(length)));
  }
  // These come from the default screen in the connection set-up, not from the geometry reply
  // above.
  layout.widthPixels = conn.screen().width_in_pixels;
  layout.widthMillimetres = conn.screen().width_in_millimeters;
  return layout;
}

double desktopScale(const ScreenLayout& layout) {
  if (layout.xftDpi) {
    // A decimal number in the C locale's form, whatever the process locale; anything else
    // yields no scale.
    const std::string text = app::trimSpace(*layout.xftDpi);
    double dpi = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), dpi);
    // The whole trimmed text must parse. For example, " 144 " gives 1.5, while "144dpi" gives 0.
    if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(dpi)) return 0;
    return dpi / 96.0;
  }
  if (layout.widthMillimetres <= 0) return 0;
  // For example, 1920 pixels across 508 mm gives 1920 × 25.4 / 508 = 96, so the scale is 1.
  return static_cast<double>(layout.widthPixels) * 25.4 / static_cast<double>(layout.widthMillimetres) / 96.0;
}

support::Result<std::vector<app::displayInfo>> displaysFromLayout(const ScreenLayout& layout,
                                                                  const std::string& backend) {
  if (layout.screens.empty()) return support::Error::New("no desktop displays were detected");
  double scale = desktopScale(layout);
  // It is written negated so that zero, negative and NaN scales all become 1.
  if (!(scale > 0)) scale = 1;
  const app::point origin = layout.origin();
  std::vector<app::displayInfo> displays;
  for (size_t i = 0; i < layout.screens.size(); ++i) {
    const app::rect& s = layout.screens[i];
    if (s.Width <= 0 || s.Height <= 0) continue;  // its index stays unused
    app::displayInfo d;
    d.ID = static_cast<int64_t>(i);
    // Bounds are relative to the first screen's origin, which itself may be a screen that is left
    // out.
    d.Bounds = {s.X - origin.X, s.Y - origin.Y, s.Width, s.Height};
    d.Main = d.Bounds.X == 0 && d.Bounds.Y == 0;
    d.Scale = scale;
    d.Backend = backend;
    displays.push_back(std::move(d));
  }
  if (displays.empty()) return support::Error::New("display enumeration returned no usable bounds");
  bool anyMain = false;
  for (const auto& d : displays) anyMain = anyMain || d.Main;
  // If no display sits at (0, 0), for example when the first screen was left out, the first kept
  // display becomes main.
  if (!anyMain) displays.front().Main = true;
  return displays;
}

}  // namespace talvane::x11
