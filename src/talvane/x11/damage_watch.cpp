// Pixel changes of the screen through the DAMAGE extension: setting up the damage object and the watched region, and the wait on its events.
#include "talvane/x11/damage_watch.h"

#include <algorithm>
#include <cstdlib>
#include <utility>

#include "support/subprocess.h"
#include "talvane/app/change_regions.h"
#include "talvane/x11/event_sleep.h"

namespace talvane::x11 {
namespace {

using EventPtr = XcbReply<xcb_generic_event_t>;

}  // namespace

DamageWatch::DamageWatch(Connection conn, std::vector<app::rect> areas)
    : conn_(std::move(conn)), areas_(std::move(areas)) {}

DamageWatch::~DamageWatch() {
  // The server frees both with the connection; freeing them first keeps a broken close tidy.
  if (conn_.get() == nullptr || conn_.Broken()) return;
  if (damage_ != XCB_NONE) xcb_damage_destroy(conn_.get(), damage_);
  if (region_ != XCB_NONE) xcb_xfixes_destroy_region(conn_.get(), region_);
  xcb_flush(conn_.get());
}

support::Result<std::unique_ptr<DamageWatch>> DamageWatch::Start(Connection conn, const std::vector<app::rect>& areas) {
  xcb_connection_t* c = conn.get();
  if (!conn.HasExtension(&xcb_damage_id)) return support::Error::New("the X server has no DAMAGE extension");
  if (!conn.HasExtension(&xcb_xfixes_id)) return support::Error::New("the X server has no XFIXES extension");
  // Both extensions want their versions agreed before any other request.
  auto xfixesCookie = xcb_xfixes_query_version(c, XCB_XFIXES_MAJOR_VERSION, XCB_XFIXES_MINOR_VERSION);
  auto damageCookie = xcb_damage_query_version(c, XCB_DAMAGE_MAJOR_VERSION, XCB_DAMAGE_MINOR_VERSION);
  xcb_generic_error_t* error = nullptr;
  auto xfixes = conn.Take(xcb_xfixes_query_version_reply(c, xfixesCookie, &error), &error, "query XFIXES version");
  if (!xfixes.ok()) return xfixes.error();
  auto damage = conn.Take(xcb_damage_query_version_reply(c, damageCookie, &error), &error, "query DAMAGE version");
  if (!damage.ok()) return damage.error();

  std::unique_ptr<DamageWatch> watch(new DamageWatch(std::move(conn), areas));
  c = watch->conn_.get();
  watch->notifyEvent_ = static_cast<uint8_t>(xcb_get_extension_data(c, &xcb_damage_id)->first_event + XCB_DAMAGE_NOTIFY);

  std::vector<xcb_rectangle_t> rects;
  for (const app::rect& a : areas) {
    rects.push_back(xcb_rectangle_t{static_cast<int16_t>(a.X), static_cast<int16_t>(a.Y),
                                    static_cast<uint16_t>(a.Width), static_cast<uint16_t>(a.Height)});
  }
  watch->region_ = xcb_generate_id(c);
  auto regionCookie = xcb_xfixes_create_region_checked(c, watch->region_, static_cast<uint32_t>(rects.size()), rects.data());
  watch->damage_ = xcb_generate_id(c);
  // Delta rectangles: an event for each part newly added to the damage, none for a part
  // already damaged, so what the watch leaves damaged (outside the areas) stays quiet.
  auto damageCookieCreate = xcb_damage_create_checked(c, watch->damage_, watch->conn_.root(),
                                                      XCB_DAMAGE_REPORT_LEVEL_DELTA_RECTANGLES);
  if (auto err = watch->conn_.Check(regionCookie, "create XFIXES region")) {
    watch->region_ = XCB_NONE;
    return *err;
  }
  if (auto err = watch->conn_.Check(damageCookieCreate, "create damage")) {
    watch->damage_ = XCB_NONE;
    return *err;
  }
  // A new damage object on a window starts out with the whole window damaged: clear it, and drop
  // the events that announced it, so the wait starts from the screen as it is now.
  xcb_damage_subtract(c, watch->damage_, XCB_NONE, XCB_NONE);
  if (auto err = watch->conn_.Sync()) return *err;
  const uint16_t rootWidth = watch->conn_.screen().width_in_pixels;
  const uint16_t rootHeight = watch->conn_.screen().height_in_pixels;
  std::vector<EventPtr> kept;
  while (EventPtr event{xcb_poll_for_queued_event(c)}) {
    const auto* notify = reinterpret_cast<const xcb_damage_notify_event_t*>(event.get());
    const bool initial = (event->response_type & 0x7f) == watch->notifyEvent_ && notify->area.x == 0 &&
                         notify->area.y == 0 && notify->area.width == rootWidth && notify->area.height == rootHeight;
    if (!initial) kept.push_back(std::move(event));
  }
  // Any other event reports a real change made meanwhile: the first Wait takes it.
  watch->early_ = std::move(kept);
  return watch;
}

void DamageWatch::take(const xcb_damage_notify_event_t& event, app::changeReport& report, bool& inside) {
  const app::rect changed{event.area.x, event.area.y, event.area.width, event.area.height};
  for (const app::rect& area : areas_) {
    const app::rect part = app::intersection(changed, area);
    if (part.Width <= 0 || part.Height <= 0) continue;
    app::addChangedRegion(report.Regions, part);
    inside = true;
  }
}

support::Result<app::changeReport> DamageWatch::Wait(const support::Context& ctx, support::Clock::time_point deadline,
                                                     std::chrono::milliseconds settle) {
  xcb_connection_t* c = conn_.get();
  support::CancelWake wake(ctx);
  app::changeReport report;
  support::Clock::time_point lastChange{};
  std::vector<EventPtr> pending = std::move(early_);
  for (;;) {
    // Take every event that has arrived; re-arm the areas once for the lot.
    bool damaged = false, inside = false;
    const auto takeEvent = [&](const xcb_generic_event_t& event) {
      if ((event.response_type & 0x7f) != notifyEvent_) return;  // errors and other events
      damaged = true;
      take(reinterpret_cast<const xcb_damage_notify_event_t&>(event), report, inside);
    };
    for (const EventPtr& event : pending) takeEvent(*event);
    pending.clear();
    while (EventPtr event{xcb_poll_for_event(c)}) takeEvent(*event);
    if (auto err = conn_.Broken()) return *err;
    if (damaged) {
      xcb_damage_subtract(c, damage_, region_, XCB_NONE);
      xcb_flush(c);
    }
    const auto now = support::Clock::now();
    if (inside) {
      report.Changed = true;
      lastChange = now;
    }
    if (auto err = ctx.Err()) return *err;
    if (report.Changed && now - lastChange >= settle) return report;
    if (now >= deadline) return report;
    // The flush may have read events into the queue: take them before sleeping.
    if (EventPtr event{xcb_poll_for_queued_event(c)}) {
      pending.push_back(std::move(event));
      continue;
    }
    const auto until = report.Changed ? std::min(deadline, lastChange + settle) : deadline;
    if (auto err = sleepForEvents(c, wake, until, "wait for screen changes")) return *err;
  }
}

}  // namespace talvane::x11
