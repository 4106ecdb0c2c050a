// The text clipboard through a helper command (xclip, else xsel), run without a shell and never waited on forever.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/context.h"
#include "support/error.h"

namespace talvane::linuxos {

// The text of a clipboard call when neither helper was found.
inline constexpr std::string_view kNoClipboardHelperText =
    "No clipboard utilities available. Please install xsel or xclip";

// How long one run of a helper may take before it is killed: a helper that never exits must not
// hold the session's action lock.
inline constexpr std::chrono::seconds kClipboardHelperLimit{5};

// The most bytes a clipboard read returns: a larger clipboard (it may hold gigabytes) fails the
// read instead of filling memory. The text goes back to the host twice (the output and the data of
// one reply, itself at most 16 MiB), so 4 MiB of text still fits with room for escapes.
inline constexpr size_t kMaxClipboardReadBytes = 4 * 1024 * 1024;

// The text of a clipboard call on a Wayland session without wl-copy and wl-paste.
inline constexpr std::string_view kNoWaylandClipboardHelperText =
    "No clipboard utilities available. Please install wl-clipboard (wl-copy and wl-paste)";
inline constexpr std::string_view kWaylandClipboardName = "wl-clipboard";

// A clipboard helper command found on the search path.
struct ClipboardHelper {
  std::string name;       // "xclip", "xsel" or "wl-clipboard"
  std::string path;       // the executable that runs (wl-copy for wl-clipboard)
  std::string pastePath;  // wl-clipboard's reading executable, wl-paste; empty for the others

  // The command lines: "xclip -out -selection clipboard", "xsel --output --clipboard",
  // "wl-paste --no-newline --type text", and the "-in", "--input" and plain wl-copy forms for
  // writing.
  std::vector<std::string> ReadCommand() const;
  std::vector<std::string> WriteCommand() const;
};

// Looks the helpers up on PATH as it is now: xclip if an executable of that name is found, else
// xsel, else nothing. Only absolute PATH directories are searched, so a helper is never run from
// the working directory.
std::optional<ClipboardHelper> findClipboardHelper();

// wl-clipboard when both wl-copy and wl-paste are found (absolute PATH directories only), for
// Wayland sessions.
std::optional<ClipboardHelper> findWaylandClipboardHelper();
// The process's wl-clipboard, looked up once by the first call. Thread-safe.
const std::optional<ClipboardHelper>& processWaylandClipboardHelper();

// The process's helper, chosen once by the first call (the backend makes it at start-up) and
// never revisited. Thread-safe.
const std::optional<ClipboardHelper>& processClipboardHelper();

// Runs the helper's read command (standard input and error on the null device) and returns its
// standard output exactly, trailing line break included. Output is collected until the helper
// itself exits; whatever it left in the pipe is read then, but a child it forked that keeps the
// pipe open is not waited for. Errors: kNoClipboardHelperText without a helper, the start error,
// "exit status N" for a non-zero exit, the context's error when it ends first, a timeout error
// after `limit`, and "the clipboard holds more than 4194304 bytes (4 MiB), ..." once the output
// passes kMaxClipboardReadBytes; in the last three cases the helper is killed.
support::Result<std::string> readClipboard(const support::Context& ctx, const std::optional<ClipboardHelper>& helper,
                                           std::chrono::milliseconds limit = kClipboardHelperLimit);

// Runs the helper's write command with `text` on its standard input (standard output and error on
// the null device, so a child that keeps owning the selection holds no pipe of ours) and waits for
// the helper to exit. Errors as for readClipboard, plus a failed write to the helper.
support::Status writeClipboard(const support::Context& ctx, const std::optional<ClipboardHelper>& helper,
                               std::string_view text, std::chrono::milliseconds limit = kClipboardHelperLimit);

}  // namespace talvane::linuxos
