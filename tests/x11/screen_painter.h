// Test helper: paints known colours on a private X server (root background, override-redirect rectangles) and reads captured pixels.
#pragma once

#include <xcb/xcb.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "talvane/image/image.h"

namespace talvane::testing {

// Paints on one X server over a connection of its own; the rectangles vanish when the painter
// ends. Colours are 0xRRGGBB on a 24-bit true-colour screen. Each call returns once the server
// has painted.
class ScreenPainter {
 public:
  explicit ScreenPainter(const std::string& display) : conn_(xcb_connect(display.c_str(), nullptr)) {
    screen_ = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
  }
  ~ScreenPainter() { xcb_disconnect(conn_); }
  ScreenPainter(const ScreenPainter&) = delete;
  ScreenPainter& operator=(const ScreenPainter&) = delete;

  bool ok() const { return xcb_connection_has_error(conn_) == 0 && screen_ != nullptr; }

  // The whole root window in one colour.
  void Root(uint32_t rgb) {
    xcb_change_window_attributes(conn_, screen_->root, XCB_CW_BACK_PIXEL, &rgb);
    xcb_clear_area(conn_, 0, screen_->root, 0, 0, 0, 0);
    sync();
  }

  // A rectangle in root-window coordinates: a mapped override-redirect window of that colour,
  // so no window manager moves or decorates it.
  void Rect(int16_t x, int16_t y, uint16_t width, uint16_t height, uint32_t rgb) {
    const xcb_window_t id = xcb_generate_id(conn_);
    const uint32_t values[] = {rgb, 1};
    xcb_create_window(conn_, XCB_COPY_FROM_PARENT, id, screen_->root, x, y, width, height, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT,
                      values);
    xcb_map_window(conn_, id);
    sync();
  }

 private:
  void sync() { std::free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr)); }

  xcb_connection_t* conn_;
  xcb_screen_t* screen_ = nullptr;
};

// The four bytes of pixel (x, y) of an RGBA image.
inline std::vector<uint8_t> PixelAt(const image::RgbaImage& img, int64_t x, int64_t y) {
  const size_t at = static_cast<size_t>(y * img.width + x) * 4;
  return std::vector<uint8_t>(img.pixels.begin() + static_cast<std::ptrdiff_t>(at),
                              img.pixels.begin() + static_cast<std::ptrdiff_t>(at + 4));
}

// The RGBA bytes of an opaque 0xRRGGBB colour.
inline std::vector<uint8_t> Rgba(uint32_t rgb) {
  return {static_cast<uint8_t>(rgb >> 16), static_cast<uint8_t>(rgb >> 8), static_cast<uint8_t>(rgb), 255};
}

}  // namespace talvane::testing
