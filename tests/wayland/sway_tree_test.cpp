// sway's tree: which nodes are windows, with which process, app ID, title, rectangle and focus.
#include <gtest/gtest.h>

#include "talvane/wayland/sway_ipc.h"

namespace talvane::wayland {
namespace {

// Tiled and floating views of a workspace are found at any depth; containers, outputs and
// workspaces are not windows; an Xwayland view's app ID is its X class.
TEST(SwayTreeTest, WindowsOfATree) {
  const char* tree = R"({"id":1,"type":"root","nodes":[{"id":3,"type":"output","name":"HEADLESS-1","nodes":[
    {"id":4,"type":"workspace","name":"1","nodes":[
      {"id":7,"type":"con","layout":"splitv","nodes":[
        {"id":8,"type":"con","pid":100,"app_id":"foot","name":"one","focused":true,
         "rect":{"x":0,"y":0,"width":640,"height":720},"nodes":[]}]}],
     "floating_nodes":[{"id":9,"type":"floating_con","pid":200,"app_id":null,"name":"xterm",
       "window_properties":{"class":"XTerm"},"rect":{"x":10,"y":20,"width":300,"height":200},"nodes":[]}]}]}]})";
  auto windows = swayWindowsFromTree(tree);
  ASSERT_TRUE(windows.ok());
  ASSERT_EQ(windows->size(), 2u);
  EXPECT_EQ((*windows)[0].pid, 100);
  EXPECT_EQ((*windows)[0].appID, "foot");
  EXPECT_TRUE((*windows)[0].focused);
  EXPECT_EQ((*windows)[0].width, 640);
  EXPECT_EQ((*windows)[1].appID, "XTerm");
  EXPECT_EQ((*windows)[1].x, 10);
  EXPECT_FALSE((*windows)[1].focused);
  EXPECT_FALSE(swayWindowsFromTree("[1]").ok());
  EXPECT_FALSE(swayWindowsFromTree("{").ok());
}

}  // namespace
}  // namespace talvane::wayland
