// The private headless desktop: a free display behind a cookie, openbox, and nothing left once it stops.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>

#include "host/private_desktop.h"
#include "host/test_commands.h"

namespace talvane::host {
namespace {

using support::Context;
using ::testing::IsEmpty;

// The desktop answers clients that hold its cookie only, runs openbox, and when it stops leaves
// no process, socket or authority file behind.
TEST(PrivateDesktopTest, CookieWindowManagerAndStop) {
  testing::AdoptOrphans();
  auto started = PrivateDesktop::Start(Context::Background(), PrivateDesktopOptions{.width = 800, .height = 600});
  ASSERT_TRUE(started.ok()) << started.error().Message();
  PrivateDesktop& desktop = **started;
  const int number = std::atoi(desktop.Display().c_str() + 1);
  EXPECT_GE(number, 100) << desktop.Display();
  EXPECT_TRUE(desktop.HasWindowManager()) << desktop.WindowManagerNote();

  auto with = testing::RunCommand({"xdpyinfo"}, desktop.Env());
  EXPECT_EQ(with.status, 0) << with.err;
  EXPECT_THAT(with.out, ::testing::HasSubstr("dimensions:    800x600 pixels"));
  EXPECT_THAT(with.out, ::testing::HasSubstr("XTEST"));
  auto without = testing::RunCommand({"xdpyinfo"}, {{"DISPLAY", desktop.Display()}, {"XAUTHORITY", "/nonexistent"}});
  EXPECT_NE(without.status, 0) << "a client without the cookie got in";

  const std::string socket = "/tmp/.X11-unix/X" + std::to_string(number);
  const std::string authority = desktop.AuthorityFile();
  EXPECT_EQ(::access(authority.c_str(), R_OK), 0);
  desktop.Stop();
  EXPECT_NE(::access(socket.c_str(), F_OK), 0) << socket << " is left";
  EXPECT_NE(::access(authority.c_str(), F_OK), 0) << authority << " is left";
  EXPECT_THAT(testing::LiveChildrenOf(::getpid()), IsEmpty());
}

}  // namespace
}  // namespace talvane::host
