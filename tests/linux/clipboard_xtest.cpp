// Tests the clipboard helpers against a private Xvfb: round trips checked with xclip from outside, each helper alone, stubs that misbehave, the selection's owner right after a write, pastes into a GTK entry.
#include <X11/keysym.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "app/test_env.h"
#include "support/context.h"
#include "talvane/linux/clipboard.h"
#include "talvane/platform/clipboard_write.h"
#include "talvane/platform/robot_backend.h"
#include "talvane/x11/display.h"
#include "x11/input_recorder.h"
#include "x11/xserver.h"

namespace talvane::linuxos {
namespace {

using namespace std::chrono_literals;
using app::testing::EnvGuard;
using app::testing::ScratchDir;
using support::Context;
using testing::XServer;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

namespace fs = std::filesystem;

const std::string kText = "héllo wörld ✓ 日本語\nsecond line\n";

class ClipboardTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = XServer::Start();
    ASSERT_TRUE(server_);
    env_.Set("DISPLAY", server_->display());
    x11::SharedInput::Process().ResetForTesting();  // a new server: the process settles on it anew
  }

  // A directory holding only a link to the named real helper, for PATH.
  std::string pathWithOnly(const std::string& name) {
    const fs::path dir = fs::path(scratch_.path()) / ("only-" + name);
    if (!fs::exists(dir / name)) {
      fs::create_directories(dir);
      fs::create_symlink("/usr/bin/" + name, dir / name);
    }
    return dir.string();
  }

  // A stub helper named `name` running the shell `script`.
  std::string stub(const std::string& name, const std::string& script) {
    const fs::path dir = fs::path(scratch_.path()) / ("stub-" + name + std::to_string(stubs_++));
    fs::create_directories(dir);
    const fs::path file = dir / name;
    std::ofstream(file) << "#!/bin/sh\n" << script << "\n";
    ::chmod(file.c_str(), 0755);
    return dir.string();
  }

  std::optional<ClipboardHelper> helperOn(const std::string& path) {
    EnvGuard pathEnv;
    pathEnv.Set("PATH", path);
    return findClipboardHelper();
  }

  EnvGuard env_;
  ScratchDir scratch_;
  std::unique_ptr<XServer> server_;
  int stubs_ = 0;
  const Context bg_ = Context::Background();
};

// With only one helper on PATH, that one is chosen and carries a round trip of a non-ASCII text,
// which xclip run from outside sees and replaces; xclip wins when both are there.
TEST_F(ClipboardTest, EachHelperAloneRoundTrips) {
  for (const std::string name : {"xclip", "xsel"}) {
    SCOPED_TRACE(name);
    auto helper = helperOn(pathWithOnly(name));
    ASSERT_TRUE(helper);
    EXPECT_EQ(helper->name, name);
    ASSERT_FALSE(writeClipboard(bg_, helper, kText));
    // The helper's child takes the selection on its own time after the helper exits (confirming
    // that is the platform layer's write), so the outside read waits for an owner, at most 5 s.
    auto outside = server_->Run({"xclip", "-out", "-selection", "clipboard"});
    for (const auto deadline = std::chrono::steady_clock::now() + 5s;
         outside.status != 0 && std::chrono::steady_clock::now() < deadline;) {
      std::this_thread::sleep_for(20ms);
      outside = server_->Run({"xclip", "-out", "-selection", "clipboard"});
    }
    EXPECT_EQ(outside.status, 0);
    EXPECT_EQ(outside.out, kText);
    auto read = readClipboard(bg_, helper);
    ASSERT_TRUE(read.ok()) << read.error().Message();
    EXPECT_EQ(*read, kText);

    const std::string fromOutside = "from outside: ünïcödé, no final line break";
    // xclip's forked selection owner must not hold the pipe the fixture reads to its end.
    ASSERT_EQ(server_->Run({"sh", "-c", "xclip -in -selection clipboard >/dev/null 2>&1"}, fromOutside).status, 0);
    read = readClipboard(bg_, helper);
    ASSERT_TRUE(read.ok()) << read.error().Message();
    EXPECT_EQ(*read, fromOutside);
  }
  auto both = helperOn(pathWithOnly("xsel") + ":" + pathWithOnly("xclip"));
  ASSERT_TRUE(both);
  EXPECT_EQ(both->name, "xclip");
  EXPECT_EQ(both->ReadCommand(), (std::vector<std::string>{both->path, "-out", "-selection", "clipboard"}));
  EXPECT_EQ(both->WriteCommand(), (std::vector<std::string>{both->path, "-in", "-selection", "clipboard"}));
}

// Neither helper: both operations fail with the documented text. A helper in a relative PATH
// entry (the working directory) is not run.
TEST_F(ClipboardTest, NoHelper) {
  for (const std::string& path : {std::string(), scratch_.path(), std::string("relative/dir")}) {
    auto helper = helperOn(path);
    EXPECT_FALSE(helper);
    auto read = readClipboard(bg_, helper);
    ASSERT_FALSE(read.ok());
    EXPECT_EQ(read.error().Message(), "No clipboard utilities available. Please install xsel or xclip");
    auto write = writeClipboard(bg_, helper, "x");
    ASSERT_TRUE(write);
    EXPECT_EQ(write->Message(), "No clipboard utilities available. Please install xsel or xclip");
  }
}

// A non-zero exit is "exit status N" (xclip on an empty clipboard exits 1); a helper that cannot
// start reports the start error.
TEST_F(ClipboardTest, FailuresOfTheHelper) {
  auto xclip = helperOn(pathWithOnly("xclip"));
  auto empty = readClipboard(bg_, xclip);
  ASSERT_FALSE(empty.ok());
  EXPECT_EQ(empty.error().Message(), "exit status 1");

  auto failing = helperOn(stub("xsel", "cat >/dev/null; exit 3"));
  auto write = writeClipboard(bg_, failing, "text");
  ASSERT_TRUE(write);
  EXPECT_EQ(write->Message(), "exit status 3");

  const ClipboardHelper missing{"xclip", scratch_.path() + "/gone/xclip"};
  auto start = readClipboard(bg_, missing);
  ASSERT_FALSE(start.ok());
  EXPECT_EQ(start.error().Message(), "start " + missing.path + ": No such file or directory");

  // A helper that quits without reading a large text: its exit status is the error when it
  // failed, the broken pipe when it claimed success.
  const std::string large(1 << 20, 'x');
  auto quits = helperOn(stub("xclip", "exit 2"));
  EXPECT_EQ(writeClipboard(bg_, quits, large)->Message(), "exit status 2");
  auto lies = helperOn(stub("xclip", "exit 0"));
  EXPECT_THAT(writeClipboard(bg_, lies, large)->Message(), HasSubstr("write to xclip: Broken pipe"));
}

// The output is taken when the helper exits, even while a child it left behind keeps the pipe
// open (as a selection owner forked by xclip does); a writer's forked child holds no pipe of ours.
// Waiting for the children instead would run into the time limit and fail the calls.
TEST_F(ClipboardTest, ChildrenThatKeepRunningAreNotWaitedFor) {
  auto forking = helperOn(stub("xclip", "printf 'data\\n'; sleep 20 & exit 0"));
  auto read = readClipboard(bg_, forking);
  ASSERT_TRUE(read.ok()) << read.error().Message();
  EXPECT_EQ(*read, "data\n");
  auto forkingWriter = helperOn(stub("xsel", "cat >/dev/null; sleep 20 & exit 0"));
  EXPECT_FALSE(writeClipboard(bg_, forkingWriter, "text"));
}

// A clipboard larger than the read limit fails the read with that limit named, and the helper that
// would go on writing (here without end) is stopped; a clipboard of exactly the limit is read whole.
TEST_F(ClipboardTest, ReadStopsAtTheLimit) {
  const std::string most = std::to_string(kMaxClipboardReadBytes);
  auto endless = helperOn(stub("xclip", "exec cat /dev/zero"));
  auto read = readClipboard(bg_, endless);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().Message(),
            "the clipboard holds more than " + most + " bytes (4 MiB), the most a read returns; xclip was stopped");
  auto justOver = helperOn(stub("xsel", "head -c " + std::to_string(kMaxClipboardReadBytes + 1) + " /dev/zero"));
  EXPECT_FALSE(readClipboard(bg_, justOver).ok());
  auto exact = helperOn(stub("xclip", "head -c " + most + " /dev/zero"));
  auto whole = readClipboard(bg_, exact);
  ASSERT_TRUE(whole.ok()) << whole.error().Message();
  EXPECT_EQ(whole->size(), kMaxClipboardReadBytes);
}

// A helper that never exits is killed at the time limit or when the call is cancelled; the call
// reports why and the session is free again.
TEST_F(ClipboardTest, HangingHelperIsKilled) {
  auto hanging = helperOn(stub("xclip", "exec sleep 600"));
  auto read = readClipboard(bg_, hanging, 200ms);
  ASSERT_FALSE(read.ok());
  EXPECT_EQ(read.error().Message(), "xclip did not exit within 200ms and was killed");
  auto write = writeClipboard(bg_, hanging, "text", 200ms);
  ASSERT_TRUE(write);
  EXPECT_EQ(write->Message(), "xclip did not exit within 200ms and was killed");

  auto [ctx, cancel] = support::WithCancel(bg_);
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto cancelled = readClipboard(ctx, hanging);
  canceller.join();
  ASSERT_FALSE(cancelled.ok());
  EXPECT_EQ(cancelled.error().Message(), "context canceled");

  auto [timed, stop] = support::WithTimeout(bg_, 100ms);
  auto expired = writeClipboard(timed, hanging, std::string(1 << 20, 'x'));
  ASSERT_TRUE(expired);
  EXPECT_EQ(expired->Message(), "context deadline exceeded");
  stop();
}

// The test's own X client, asking the server the moment a call returned who owns CLIPBOARD and
// what that owner serves as UTF8_STRING.
class SelectionProbe {
 public:
  explicit SelectionProbe(const std::string& display) : c_(xcb_connect(display.c_str(), nullptr)) {
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    window_ = xcb_generate_id(c_);
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, window_, screen->root, 0, 0, 1, 1, 0, XCB_WINDOW_CLASS_INPUT_ONLY,
                      XCB_COPY_FROM_PARENT, 0, nullptr);
    clipboard_ = atom("CLIPBOARD");
    utf8_ = atom("UTF8_STRING");
    property_ = atom("PROBE_TEXT");
  }
  ~SelectionProbe() { xcb_disconnect(c_); }

  xcb_window_t Owner() {
    auto* reply = xcb_get_selection_owner_reply(c_, xcb_get_selection_owner(c_, clipboard_), nullptr);
    const xcb_window_t owner = reply ? reply->owner : xcb_window_t{XCB_WINDOW_NONE};
    free(reply);
    return owner;
  }

  // The owner's text; nullopt when it refused or did not answer within 5 s.
  std::optional<std::string> Served() {
    xcb_convert_selection(c_, window_, clipboard_, utf8_, property_, XCB_CURRENT_TIME);
    xcb_flush(c_);
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    while (std::chrono::steady_clock::now() < deadline) {
      xcb_generic_event_t* event = xcb_poll_for_event(c_);
      if (!event) {
        pollfd fd{xcb_get_file_descriptor(c_), POLLIN, 0};
        ::poll(&fd, 1, 50);
        continue;
      }
      const bool notify = (event->response_type & 0x7f) == XCB_SELECTION_NOTIFY;
      const xcb_atom_t property = notify ? reinterpret_cast<xcb_selection_notify_event_t*>(event)->property : 0;
      free(event);
      if (!notify) continue;
      if (property == XCB_ATOM_NONE) return std::nullopt;
      auto* value = xcb_get_property_reply(
          c_, xcb_get_property(c_, 1, window_, property_, XCB_GET_PROPERTY_TYPE_ANY, 0, 1 << 20), nullptr);
      if (!value) return std::nullopt;
      std::string text(static_cast<const char*>(xcb_get_property_value(value)),
                       static_cast<size_t>(xcb_get_property_value_length(value)));
      free(value);
      return text;
    }
    return std::nullopt;
  }

 private:
  xcb_atom_t atom(const char* name) {
    auto* reply = xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(strlen(name)), name), nullptr);
    const xcb_atom_t a = reply ? reply->atom : xcb_atom_t{XCB_ATOM_NONE};
    free(reply);
    return a;
  }
  xcb_connection_t* c_;
  xcb_window_t window_ = 0;
  xcb_atom_t clipboard_ = 0, utf8_ = 0, property_ = 0;
};

// The moment a write returns, CLIPBOARD has an owner serving exactly the new text (each round's
// text is new), as the test's own client reads it: every time, with either helper (their forked
// owner often took the selection only after the helper had exited). Owner window IDs are not
// compared: a new helper's window often reuses the ID of the one before. An empty text clears or empties the clipboard;
// a large text, carried by the INCR protocol, is confirmed whole.
TEST_F(ClipboardTest, WriteReturnsOnceTheNewOwnerServesTheText) {
  SelectionProbe probe(server_->display());
  for (const auto& [name, rounds] : {std::pair{std::string("xclip"), 200}, std::pair{std::string("xsel"), 100}}) {
    SCOPED_TRACE(name);
    auto helper = helperOn(pathWithOnly(name));
    ASSERT_TRUE(helper);
    int exact = 0;
    for (int i = 0; i < rounds; ++i) {
      const std::string text = "write " + std::to_string(i) + " héllo ✓";
      auto err = platform::writeClipboardConfirmed(bg_, helper, text);
      ASSERT_FALSE(err) << err->Message();
      const xcb_window_t owner = probe.Owner();
      const auto served = probe.Served();
      if (owner != XCB_WINDOW_NONE && served == text) {
        ++exact;
      } else {
        ADD_FAILURE() << "round " << i << ": owner " << owner << " serves " << served.value_or("nothing");
      }
    }
    EXPECT_EQ(exact, rounds);

    ASSERT_FALSE(platform::writeClipboardConfirmed(bg_, helper, ""));
    EXPECT_TRUE(probe.Owner() == XCB_WINDOW_NONE || probe.Served() == "") << "after an empty write";
  }
  auto xclip = helperOn(pathWithOnly("xclip"));
  std::string large;
  for (int i = 0; large.size() < (3u << 20); ++i) large += "line " + std::to_string(i) + " ünïcödé\n";
  ASSERT_FALSE(platform::writeClipboardConfirmed(bg_, xclip, large));
  EXPECT_TRUE(server_->Run({"xclip", "-out", "-selection", "clipboard"}).out == large);
}

// A helper that exits successfully but leaves the clipboard to nobody, or to an owner serving
// other text, fails the write once the bound has passed, saying what was seen.
TEST_F(ClipboardTest, AWriteTheClipboardDoesNotShowIsAnError) {
  struct Case {
    const char* name;
    std::string script;
    std::string want;
  };
  const Case cases[] = {
      {"nobody", "cat >/dev/null; exit 0",
       "xclip exited: the clipboard did not hold the new text within 300ms: no program took the clipboard"},
      {"other_text", "cat >/dev/null; printf other | /usr/bin/xclip -in -selection clipboard >/dev/null 2>&1",
       "serves other text"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto helper = helperOn(stub("xclip", c.script));
    auto err = platform::writeClipboardConfirmed(bg_, helper, "the new text", 300ms);
    ASSERT_TRUE(err);
    EXPECT_THAT(err->Message(), HasSubstr(c.want));
  }
  auto none = platform::writeClipboardConfirmed(bg_, std::nullopt, "text");
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Message(), "No clipboard utilities available. Please install xsel or xclip");
}

// A paste right after the write inserts the new text in a real GTK entry, every time: the entry
// holds each pasted text in turn (waiting for it before the next write), never an earlier one.
TEST_F(ClipboardTest, PasteIntoAGtkEntryRightAfterTheWrite) {
  ASSERT_TRUE(server_->StartWindowManager());
  const std::string file = scratch_.path() + "/entry.txt";
  server_->StartClient({"/usr/bin/python3", TALVANE_GTK_RECEIVER, file}, {"NO_AT_BRIDGE=1", "GDK_BACKEND=x11"});
  auto entry = [&] {
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  };
  for (int i = 0; i < 500 && !fs::exists(file); ++i) std::this_thread::sleep_for(20ms);
  ASSERT_TRUE(fs::exists(file)) << "the GTK entry did not take the focus";
  x11::SharedInput::Process().ResetForTesting();
  auto backend = platform::NewRobotBackend();
  std::string want;
  int exact = 0;
  const int rounds = 40;
  for (int i = 0; i < rounds; ++i) {
    const std::string text = "[paste " + std::to_string(i) + " héllo]";
    want += text;
    auto err = backend->PasteText(bg_, text);
    ASSERT_FALSE(err) << err->Message();
    std::string got = entry();
    for (int w = 0; w < 500 && got.size() < want.size(); ++w) {
      std::this_thread::sleep_for(20ms);
      got = entry();
    }
    if (got == want) {
      ++exact;
    } else {
      ADD_FAILURE() << "paste " << i << ": the entry holds " << got;
      want = got;
    }
  }
  EXPECT_EQ(exact, rounds);
  x11::SharedInput::Process().ResetForTesting();
}

// Pasting leaves the text on the clipboard (as another client reads it) and taps Control+V.
TEST_F(ClipboardTest, PasteWritesTheClipboardThenTapsControlV) {
  x11::SharedInput::Process().ResetForTesting();
  auto recorder = testing::InputRecorder::Start(server_->display());
  ASSERT_TRUE(recorder);
  auto backend = platform::NewRobotBackend();
  ASSERT_FALSE(backend->PasteText(bg_, "x"));
  EXPECT_EQ(server_->Run({"xclip", "-out", "-selection", "clipboard"}).out, "x");
  EXPECT_THAT(recorder->Take(), ElementsAre(testing::KeyDown(XK_Control_L), testing::KeyDown(XK_v),
                                            testing::KeyUp(XK_Control_L), testing::KeyUp(XK_v),
                                            testing::KeyUp(XK_Control_L)));
  x11::SharedInput::Process().ResetForTesting();
}

}  // namespace
}  // namespace talvane::linuxos
