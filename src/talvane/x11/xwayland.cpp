// Recognises Xwayland by its extension or by the names of its RandR outputs.
#include "talvane/x11/xwayland.h"

#include <xcb/randr.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>
#include <string_view>

namespace talvane::x11 {
namespace {

// True only when a reply came and reports the extension present; an error counts as absent.
bool hasNamedExtension(xcb_connection_t* c, std::string_view name) {
  xcb_generic_error_t* error = nullptr;
  XcbReply<xcb_query_extension_reply_t> reply(xcb_query_extension_reply(
      c, xcb_query_extension(c, static_cast<uint16_t>(name.size()), name.data()), &error));
  std::free(error);
  return reply && reply->present;
}

}  // namespace

bool isXWayland(Connection& conn) {
  xcb_connection_t* c = conn.get();
  // The extension answers in one round trip; without it the name of the first RandR output
  // decides, which costs two more.
  if (hasNamedExtension(c, "XWAYLAND")) return true;
  if (!conn.HasExtension(&xcb_randr_id)) return false;
  xcb_generic_error_t* error = nullptr;
  XcbReply<xcb_randr_get_screen_resources_current_reply_t> resources(xcb_randr_get_screen_resources_current_reply(
      c, xcb_randr_get_screen_resources_current(c, conn.root()), &error));
  std::free(error);
  // A screen without outputs, or resources that cannot be read, is taken as not Xwayland.
  if (!resources || xcb_randr_get_screen_resources_current_outputs_length(resources.get()) < 1) return false;
  const xcb_randr_output_t output = xcb_randr_get_screen_resources_current_outputs(resources.get())[0];
  error = nullptr;
  XcbReply<xcb_randr_get_output_info_reply_t> info(xcb_randr_get_output_info_reply(
      c, xcb_randr_get_output_info(c, output, resources->config_timestamp), &error));
  std::free(error);
  if (!info) return false;
  const std::string_view name(reinterpret_cast<const char*>(xcb_randr_get_output_info_name(info.get())),
                              static_cast<size_t>(xcb_randr_get_output_info_name_length(info.get())));
  // Only the first output is looked at, and the match is case-sensitive.
  return name.starts_with("XWAYLAND");
}

}  // namespace talvane::x11
