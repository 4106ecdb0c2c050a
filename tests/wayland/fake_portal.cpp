// A stand-in for the desktop portal's Screenshot service on a private session bus, for the portal capture tests.
//
// Usage: fake_portal <mode> <dir>
//   answer   writes a 64x48 PNG (pixel (x, y) = red x*4, green y*5, blue 7) to <dir> and answers
//            with response 0 and its file URI
//   decline  answers with response 1 (the user cancelled)
//   no-uri   answers with response 0 and no "uri"
//   silent   returns the request handle but never answers
// It owns org.freedesktop.portal.Desktop on the bus named by DBUS_SESSION_BUS_ADDRESS, creates
// <dir>/ready once it does, and appends one line per event to <dir>/log ("call <token>",
// "close <handle>").
#include <systemd/sd-bus.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "talvane/image/image.h"

namespace {

std::string mode;
std::string dir;
int shots = 0;

void logLine(const std::string& line) {
  std::ofstream(dir + "/log", std::ios::app) << line << "\n";
}

int onClose(sd_bus_message* m, void*, sd_bus_error*) {
  logLine(std::string("close ") + sd_bus_message_get_path(m));
  return sd_bus_reply_method_return(m, "");
}

const sd_bus_vtable kRequestVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Close", "", "", onClose, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

std::string writeShot() {
  talvane::image::RgbaImage img{64, 48, {}};
  for (int y = 0; y < 48; ++y) {
    for (int x = 0; x < 64; ++x) {
      img.pixels.insert(img.pixels.end(), {static_cast<uint8_t>(x * 4), static_cast<uint8_t>(y * 5), 7, 255});
    }
  }
  auto png = talvane::image::EncodeImage(img, talvane::image::ImageFormat::kPNG, 90);
  const std::string path = dir + "/Screenshot from the fake portal " + std::to_string(++shots) + ".png";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(png->data()),
                                              static_cast<std::streamsize>(png->size()));
  return path;
}

int onScreenshot(sd_bus_message* m, void*, sd_bus_error*) {
  const char* parent = nullptr;
  if (sd_bus_message_read(m, "s", &parent) < 0) return -EINVAL;
  std::string token;
  sd_bus_message_enter_container(m, 'a', "{sv}");
  while (sd_bus_message_enter_container(m, 'e', "sv") > 0) {
    const char* key = nullptr;
    sd_bus_message_read(m, "s", &key);
    if (std::strcmp(key, "handle_token") == 0) {
      const char* value = nullptr;
      sd_bus_message_read(m, "v", "s", &value);
      token = value;
    } else {
      sd_bus_message_skip(m, "v");
    }
    sd_bus_message_exit_container(m);
  }
  sd_bus_message_exit_container(m);
  logLine("call " + token);

  std::string sender = sd_bus_message_get_sender(m) + 1;
  for (char& c : sender) c = c == '.' ? '_' : c;
  const std::string handle = "/org/freedesktop/portal/desktop/request/" + sender + "/" + token;
  sd_bus* bus = sd_bus_message_get_bus(m);
  sd_bus_add_object_vtable(bus, nullptr, handle.c_str(), "org.freedesktop.portal.Request", kRequestVtable, nullptr);
  int r = sd_bus_reply_method_return(m, "o", handle.c_str());
  if (r < 0 || mode == "silent") return r;

  if (mode == "answer") {
    const std::string uri = "file://" + writeShot();
    // Blanks in the name must reach the client percent-encoded.
    std::string encoded;
    for (char c : uri) encoded += c == ' ' ? std::string("%20") : std::string(1, c);
    return sd_bus_emit_signal(bus, handle.c_str(), "org.freedesktop.portal.Request", "Response", "ua{sv}", 0u, 1,
                              "uri", "s", encoded.c_str());
  }
  if (mode == "decline") {
    return sd_bus_emit_signal(bus, handle.c_str(), "org.freedesktop.portal.Request", "Response", "ua{sv}", 1u, 0);
  }
  return sd_bus_emit_signal(bus, handle.c_str(), "org.freedesktop.portal.Request", "Response", "ua{sv}", 0u, 1,
                            "other", "s", "no file here");
}

const sd_bus_vtable kScreenshotVtable[] = {
    SD_BUS_VTABLE_START(0),
    SD_BUS_METHOD("Screenshot", "sa{sv}", "o", onScreenshot, SD_BUS_VTABLE_UNPRIVILEGED),
    SD_BUS_VTABLE_END,
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: fake_portal answer|decline|no-uri|silent <dir>\n");
    return 2;
  }
  mode = argv[1];
  dir = argv[2];
  sd_bus* bus = nullptr;
  if (sd_bus_open_user(&bus) < 0) return 1;
  if (sd_bus_add_object_vtable(bus, nullptr, "/org/freedesktop/portal/desktop", "org.freedesktop.portal.Screenshot",
                               kScreenshotVtable, nullptr) < 0) {
    return 1;
  }
  if (sd_bus_request_name(bus, "org.freedesktop.portal.Desktop", 0) < 0) return 1;
  std::ofstream(dir + "/ready") << "ready\n";
  for (;;) {
    int r = sd_bus_process(bus, nullptr);
    if (r < 0) return 1;
    if (r > 0) continue;
    if (sd_bus_wait(bus, UINT64_MAX) < 0) return 1;
  }
}
