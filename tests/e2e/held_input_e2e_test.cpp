// Keys and buttons left down by key_toggle and mouse_button stay down between calls and are let go when the session ends: unload, end of input, SIGTERM, SIGINT; a text cut short gives back its borrowed key codes and the group it locked.
#include <gtest/gtest.h>
#include <signal.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstdlib>
#include <functional>
#include <string>
#include <thread>

#include "e2e/fault_e2e_support.h"
#include "talvane/x11/xkb_protocol.h"

namespace talvane::e2e {
namespace {

using support::Json;

// Shift and the left button are pressed in separate calls and are still down after them, and a
// text has just borrowed key codes (which go back a second after it); each way a session can end
// then leaves the server (asked over a connection of its own) with nothing held and every row of
// the keymap as it was, and the process exits with status 0.
TEST(HeldInputEndToEndTest, EveryEndOfTheSessionReleasesWhatWasPressed) {
  auto server = testing::XServer::Start();
  ASSERT_TRUE(server);
  const std::string rows = server->Run({"xmodmap", "-pke"}).out;
  struct Case {
    const char* name;
    std::function<void(LoadedPlugin&)> end;
  };
  const Case cases[] = {
      {"unload",
       [](LoadedPlugin& p) {
         auto unload = p.host->Call("lifecycle.unload", Json());
         ASSERT_TRUE(unload.ok()) << unload.error().Message();
         auto unreg = p.host->ExpectRequest("tool.unregister");
         ASSERT_TRUE(unreg.ok()) << unreg.error().Message();
         ASSERT_FALSE(p.process->Send(Response(unreg->ID(), Json(Json::Object{}))));
       }},
      {"end_of_input", [](LoadedPlugin& p) { p.process->CloseStdin(); }},
      {"sigterm", [](LoadedPlugin& p) { ASSERT_EQ(::kill(p.process->Pid(), SIGTERM), 0); }},
      {"sigint", [](LoadedPlugin& p) { ASSERT_EQ(::kill(p.process->Pid(), SIGINT), 0); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto plugin = startLoaded(server->display());
    ASSERT_TRUE(plugin);
    Json shift = plugin->Call("key_toggle", {{"key", "shift"}, {"state", "down"}});
    ASSERT_EQ(*shift.Find("success"), Json(true)) << shift.Find("error")->AsString();
    Json button = plugin->Call("mouse_button", {{"button", "left"}, {"state", "down"}});
    ASSERT_EQ(*button.Find("success"), Json(true)) << button.Find("error")->AsString();
    ASSERT_EQ(*plugin->Call("mouse_position", {}).Find("success"), Json(true));
    Json typed = plugin->Call("type_text", {{"text", "é日😀"}});
    ASSERT_EQ(*typed.Find("success"), Json(true)) << typed.Find("error")->AsString();
    ASSERT_NE(server->Run({"xmodmap", "-pke"}).out, rows) << "the text borrowed no key code";

    PressedState held = pressedOn(server->display());
    ASSERT_TRUE(held.reachable);
    EXPECT_EQ(held.keys, 1);
    EXPECT_EQ(held.buttons, 1);

    c.end(*plugin);
    PressedState after = waitUntilReleased(server->display());
    EXPECT_EQ(after.keys, 0);
    EXPECT_EQ(after.buttons, 0);
    plugin->ExpectCleanExitAtEndOfInput();
    EXPECT_EQ(server->Run({"xmodmap", "-pke"}).out, rows);
  }
}

// The keyboard as another client sees it: the locked group and the number of groups XKB counts.
std::pair<int, int> groupLockAndCount(const std::string& display) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  free(xcb_xkb_use_extension_reply(c, xcb_xkb_use_extension(c, 1, 0), nullptr));
  std::pair<int, int> out{-1, -1};
  if (auto* s = xcb_xkb_get_state_reply(c, xcb_xkb_get_state(c, XCB_XKB_ID_USE_CORE_KBD), nullptr)) {
    out.first = s->lockedGroup;
    free(s);
  }
  if (auto* k = xcb_xkb_get_controls_reply(c, xcb_xkb_get_controls(c, XCB_XKB_ID_USE_CORE_KBD), nullptr)) {
    out.second = k->numGroups;
    free(k);
  }
  xcb_disconnect(c);
  return out;
}

void lockGroup(const std::string& display, uint8_t group) {
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  free(xcb_xkb_use_extension_reply(c, xcb_xkb_use_extension(c, 1, 0), nullptr));
  free(xcb_request_check(c, xcb_xkb_latch_lock_state_checked(c, XCB_XKB_ID_USE_CORE_KBD, 0, 0, 1, group, 0, 0, 0)));
  xcb_disconnect(c);
}

// A text cut short by SIGTERM while its characters sit on borrowed key codes and the Latin group
// is locked for them on a Russian layout: the process gives the codes and the group back before
// it exits, so every row of the keymap, the locked group and the group count are as they were.
TEST(HeldInputEndToEndTest, TerminationMidTextGivesBackBorrowedKeyCodes) {
  auto server = testing::XServer::Start();
  ASSERT_TRUE(server);
  ASSERT_EQ(server->Run({"setxkbmap", "-layout", "us,ru"}).status, 0);
  lockGroup(server->display(), 1);
  const std::string before = server->Run({"xmodmap", "-pke"}).out;
  const auto groupsBefore = groupLockAndCount(server->display());
  ASSERT_EQ(groupsBefore.first, 1);
  auto plugin = startLoaded(server->display());
  ASSERT_TRUE(plugin);
  std::string text;
  for (int i = 0; i < 4; ++i) text += "aébècêdëeàfâgähîiïjôkölûmünço";
  ASSERT_FALSE(plugin->process->Send(Request(
      "long", "tool.execute",
      Json(Json::Object{{"name", "type_text"}, {"args", Json(Json::Object{{"text", text}, {"interval_ms", 100}})}}))));
  std::string during;
  for (int i = 0; i < 100 && (during = server->Run({"xmodmap", "-pke"}).out) == before; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_NE(during, before) << "the text borrowed no key code";
  ASSERT_EQ(::kill(plugin->process->Pid(), SIGTERM), 0);
  auto exited = plugin->process->Wait();
  ASSERT_TRUE(exited.ok()) << exited.error().Message();
  EXPECT_EQ(server->Run({"xmodmap", "-pke"}).out, before);
  EXPECT_EQ(groupLockAndCount(server->display()), groupsBefore);
}

}  // namespace
}  // namespace talvane::e2e
