// Pixel changes of the screen through the DAMAGE extension: one damage object on the root window, on a connection of its own.
#pragma once

#include <xcb/damage.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <chrono>
#include <memory>
#include <vector>

#include "support/context.h"
#include "support/error.h"
#include "talvane/app/backend.h"
#include "talvane/x11/display.h"

namespace talvane::x11 {

// Watches the root window's pixels for changes inside some areas. The server reports each
// rectangle newly added to the damage, and the watch takes only the watched areas away from the
// damage again after each report: so a change inside them is reported every time, while a part of
// the screen outside them that keeps changing (a clock, a video) reports once and then stays
// damaged and quiet. Nothing is read from the screen, and a still screen sends nothing: waiting
// costs no processor time. One thread uses a watch (its connection) at a time.
class DamageWatch {
 public:
  // Starts recording on `conn`, which the watch keeps and closes: a damage object on the root
  // window and the watched `areas` (root coordinates, positive sizes, within the root) as an
  // XFixes region. Every change drawn after Start returns is seen by Wait. Errors: "the X server
  // has no DAMAGE extension" (or XFIXES), the connection's.
  static support::Result<std::unique_ptr<DamageWatch>> Start(Connection conn, const std::vector<app::rect>& areas);
  ~DamageWatch();
  DamageWatch(const DamageWatch&) = delete;
  DamageWatch& operator=(const DamageWatch&) = delete;

  // Waits for the first change inside the areas, then, when `settle` is positive, until they
  // have had none for `settle`, but never past `deadline`. The report's regions (root
  // coordinates) cover every change seen inside the areas, cut to them, merged to at most
  // app::kMaxChangeRegions. Sleeps in poll between events; the context's cancellation wakes it
  // at once. Errors: the context's; the connection's when the server goes away.
  support::Result<app::changeReport> Wait(const support::Context& ctx, support::Clock::time_point deadline,
                                          std::chrono::milliseconds settle);

 private:
  DamageWatch(Connection conn, std::vector<app::rect> areas);
  // Takes the damage of one event: what lies inside the areas is added to the report.
  void take(const xcb_damage_notify_event_t& event, app::changeReport& report, bool& inside);

  Connection conn_;
  std::vector<app::rect> areas_;
  uint8_t notifyEvent_ = 0;  // the DamageNotify event code on this connection
  xcb_damage_damage_t damage_ = XCB_NONE;
  xcb_xfixes_region_t region_ = XCB_NONE;
  // Changes reported while Start cleared the initial damage, for the first Wait.
  std::vector<XcbReply<xcb_generic_event_t>> early_;
};

}  // namespace talvane::x11
