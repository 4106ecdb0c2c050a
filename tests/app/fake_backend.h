// A recording in-memory desktopBackend for the application's tests: calls in order, settable results and faults.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "support/json.h"
#include "talvane/app/backend.h"
#include "talvane/app/change_regions.h"

namespace talvane::app::testing {

// One operation that reached the backend (its context was live).
struct FakeCall {
  // Keys the lookups in errors_, throws_ and hooks_ as well as CallsOf, so it must match exactly
  // the name given to SetError, ThrowNext or SetHook.
  std::string op;              // the operation's name, e.g. "Move"
  // Call fills this with insert_or_assign, so if a name appears twice the later value is kept
  // here, while text still shows both values.
  support::Json::Object args;  // its arguments by name, e.g. {"x": 10, "y": 20}
  // Each value is rendered with support::DefaultText and joined by commas in the order the
  // arguments were given; a call without arguments reads "Cursor()".
  std::string text;            // compact form for whole-sequence checks: "Move(10,20)"
};

// Behaves like a small desktop: Move sets the cursor, ClipboardWrite and
// PasteText set the clipboard, Capture makes solid frames of the displays.
// Operations apply the same context check and call guard as the real backend
// (so a cancelled call records nothing, and a thrown fault becomes
// "<action> failed: <what>"). Calls made while an operation's context was
// already ended are not recorded. Thread-safe; hooks run without the lock held.
class FakeBackend : public desktopBackend {
 public:
  // Runs inside an operation's work, after it was recorded; a returned error
  // becomes the operation's error (results are then meaningless).
  using Hook = std::function<support::Status(const support::Context&, const FakeCall&)>;

  // Starts with one main display, ID 0, with 64x48 bounds at the origin, so Displays, PixelColor
  // and the main, display 0 and all capture modes work without setup.
  explicit FakeBackend(std::string name = "fake") : name_(std::move(name)) {
    displays_.push_back(displayInfo{0, true, rect{0, 0, 64, 48}, 1.0, name_});
  }

  // ---- configuration -------------------------------------------------------
  // Every later call of `op` fails with `err` (until ClearError).
  void SetError(const std::string& op, support::Error err) { With([&] { errors_.insert_or_assign(op, err); }); }
  // Erasing an op with no error set does nothing.
  void ClearError(const std::string& op) { With([&] { errors_.erase(op); }); }
  // The next call of `op` throws std::runtime_error(what) inside its guard.
  void ThrowNext(const std::string& op, std::string what) { With([&] { throws_[op] = std::move(what); }); }
  // Runs `hook` on every later call of `op` (nullptr removes it).
  void SetHook(const std::string& op, Hook hook) { With([&] { hooks_[op] = std::move(hook); }); }

  // Every setter replaces its state under mu_, so the change is seen by calls that reach their own
  // locked read afterwards.
  void SetCursor(point p) { With([&] { cursor_ = p; }); }
  // An empty list makes Displays, capture modes main and all, and WatchChanges (through
  // watchedAreas) fail, and makes display-specific PixelColor calls report the display as not
  // found.
  void SetDisplays(std::vector<displayInfo> d) { With([&] { displays_ = std::move(d); }); }
  // None: ActiveWindow fails with "active window PID is unavailable".
  void SetActiveWindow(std::optional<windowInfo> w) { With([&] { active_ = std::move(w); }); }
  void SetWindows(std::vector<windowInfo> w) { With([&] { windows_ = std::move(w); }); }
  void SetProcesses(std::vector<processInfo> p) { With([&] { processes_ = std::move(p); }); }
  void SetClipboard(std::string text) { With([&] { clipboard_ = std::move(text); }); }
  // PixelColor returns this text unchanged for every coordinate; the default is the value set on
  // pixel_.
  void SetPixel(std::string color) { With([&] { pixel_ = std::move(color); }); }
  // Diagnostics adds a "backend" entry to a copy of this object on every call; the stored object
  // itself is not changed.
  void SetDiagnostics(support::Json::Object d) { With([&] { diagnostics_ = std::move(d); }); }
  // Frames Capture returns instead of its own (until cleared with nullopt).
  void SetFrames(std::optional<std::vector<captureFrame>> f) { With([&] { frames_ = std::move(f); }); }
  // What the watches' Wait does, instead of waiting until the deadline or the context's end
  // and reporting nothing (changed false, state not met).
  using ChangeWait = std::function<support::Result<changeReport>(const support::Context&, support::Clock::time_point,
                                                                 std::chrono::milliseconds)>;
  using WindowWait = std::function<support::Result<windowReport>(const support::Context&, support::Clock::time_point)>;
  // The function is copied into each watch when WatchChanges creates it, so a later SetChangeWait
  // does not affect watches that already exist.
  void SetChangeWait(ChangeWait wait) { With([&] { changeWait_ = std::move(wait); }); }
  // Copied into each watch by WatchWindows in the same way, so set it before the call that creates
  // the watch.
  void SetWindowWait(WindowWait wait) { With([&] { windowWait_ = std::move(wait); }); }
  // The result Launch returns instead of its own.
  void SetLaunchResult(std::optional<launchResult> r) { With([&] { launch_ = std::move(r); }); }

  // ---- observation ---------------------------------------------------------
  std::vector<FakeCall> Calls() const { return With([&] { return calls_; }); }
  // Returns a copy taken under the lock, so a test can compare the whole sequence while other
  // threads keep making calls.
  std::vector<std::string> CallTexts() const {
    return With([&] {
      std::vector<std::string> out;
      for (const auto& c : calls_) out.push_back(c.text);
      return out;
    });
  }
  // The recorded calls of one operation, in order.
  std::vector<FakeCall> CallsOf(const std::string& op) const {
    // Filters a copy under the lock; the relative order of that op's calls is the order Record saw
    // them in.
    return With([&] {
      std::vector<FakeCall> out;
      for (const auto& c : calls_)
        if (c.op == op) out.push_back(c);
      return out;
    });
  }
  // Only the record is emptied; set errors, pending throws, hooks and desktop state all stay.
  void ClearCalls() { With([&] { calls_.clear(); }); }
  // Takes mu_ itself, so it must not be called from inside With: std::mutex is not recursive and
  // that would deadlock.
  point CursorNow() const { return With([&] { return cursor_; }); }
  // Locks like CursorNow; the work lambdas of ClipboardRead and friends call these outside any
  // With for that reason.
  std::string ClipboardNow() const { return With([&] { return clipboard_; }); }

  // ---- desktopBackend ------------------------------------------------------
  support::Result<windowInfo> ActiveWindow(const support::Context& ctx) override {
    // The window is copied under the lock and tested after it is released; with none set, the
    // error text matches the one Capture gives for mode active_window.
    return Guarded<support::Result<windowInfo>>(ctx, "read active window", Call("ActiveWindow", {}),
                                                [&]() -> support::Result<windowInfo> {
                                                  // Copying here keeps the returned window stable even
                                                  // if SetActiveWindow runs at the same time.
                                                  auto w = With([&] { return active_; });
                                                  if (!w) return support::Error::New("active window PID is unavailable");
                                                  return *w;
                                                });
  }

  // The call records all six request fields even in modes that ignore the region or display ID, so
  // CallTexts always shows six values for Capture.
  support::Result<std::vector<captureFrame>> Capture(const support::Context& ctx, const captureRequest& req) override {
    FakeCall call = Call("Capture", {{"mode", req.Mode},
                                     {"display_id", req.DisplayID},
                                     {"x", req.Region.X},
                                     {"y", req.Region.Y},
                                     {"width", req.Region.Width},
                                     {"height", req.Region.Height}});
    // Frames are built only after recording and the injected outcome, so a SetError on "Capture"
    // stops any image from being made.
    return Guarded<support::Result<std::vector<captureFrame>>>(
        ctx, "capture screen", std::move(call), [&]() -> support::Result<std::vector<captureFrame>> {
          // All mode handling runs in one With, so frames_, displays_ and active_ are read
          // together; MainDisplay and FindDisplay take no lock and rely on being called here.
          return With([&]() -> support::Result<std::vector<captureFrame>> {
            // SetFrames overrides every mode, even an unknown one, and the stored frames are
            // copied out as they are.
            if (frames_) return *frames_;
            std::vector<captureFrame> out;
            // Looked up before the mode is checked, but only used by main.
            const auto* main = MainDisplay();
            if (req.Mode == "main") {
              if (!main) return support::Error::New("no desktop displays were detected");
              out.push_back(Frame(main->ID, main->Bounds));
            } else if (req.Mode == "display") {
              // Looks the ID up among the current displays; the first display with that ID wins.
              const displayInfo* d = FindDisplay(req.DisplayID);
              if (!d) return support::Error::New("display " + std::to_string(req.DisplayID) + " was not found");
              out.push_back(Frame(d->ID, d->Bounds));
            } else if (req.Mode == "all") {
              // Mode all gives one frame per display, in the order of displays_.
              if (displays_.empty()) return support::Error::New("no desktop displays were detected");
              for (const auto& d : displays_) out.push_back(Frame(d.ID, d.Bounds));
            } else if (req.Mode == "active_window") {
              if (!active_) return support::Error::New("active window PID is unavailable");
              // The frame uses display ID -1 and the window's bounds exactly as set, with no
              // clipping to any display.
              out.push_back(Frame(-1, active_->Bounds));
            } else if (req.Mode == "region") {
              // Keeps a test from allocating gigabytes by accident; limit tests lower the session's limit instead.
              if (req.Region.Width > 0 && req.Region.Height > 0 && req.Region.Width * req.Region.Height > 16000000)
                return support::Error::New("fake backend: region too large to fake");
              // The requested region is used as is, so an empty or negative region yields a frame
              // with bounds but no image (see Frame).
              out.push_back(Frame(-1, req.Region));
            } else {
              // The mode is passed through support::QuoteText, so the message shows it quoted.
              return support::Error::New("unsupported capture mode " + support::QuoteText(req.Mode));
            }
            return out;
          });
        });
  }

  // Records only; the fake keeps no mouse button or click state.
  support::Status Click(const support::Context& ctx, const std::string& button, int64_t count) override {
    return Guarded<support::Status>(ctx, "click mouse", Call("Click", {{"button", button}, {"count", count}}),
                                    [] { return support::Status{}; });
  }

  support::Result<std::string> ClipboardRead(const support::Context& ctx) override {
    // ClipboardNow takes the lock, which is safe here because the work lambda runs outside With.
    return Guarded<support::Result<std::string>>(ctx, "read clipboard", Call("ClipboardRead", {}),
                                                 [&] { return support::Result<std::string>(ClipboardNow()); });
  }

  support::Status ClipboardWrite(const support::Context& ctx, const std::string& text) override {
    // Sets the clipboard only after the injected outcome passes, so an injected error leaves the
    // previous text in place.
    return Guarded<support::Status>(ctx, "write clipboard", Call("ClipboardWrite", {{"text", text}}), [&] {
      SetClipboard(text);
      return support::Status{};
    });
  }

  // Returns the cursor last set by Move or SetCursor; it starts as a default point.
  support::Result<point> Cursor(const support::Context& ctx) override {
    return Guarded<support::Result<point>>(ctx, "read cursor", Call("Cursor", {}),
                                           [&] { return support::Result<point>(CursorNow()); });
  }

  // No context check and no guard, as in the real backend.
  support::Json::Object Diagnostics(const support::Context&) override {
    // Recorded with no context check, so this call shows up in CallTexts even when its context has
    // already ended.
    Record(Call("Diagnostics", {}));
    return With([&] {
      support::Json::Object d = diagnostics_;
      // emplace does not replace an existing key, so the backend name is only added when
      // diagnostics_ has no "backend" entry of its own.
      d.emplace("backend", name_);
      return d;
    });
  }

  support::Result<std::vector<displayInfo>> Displays(const support::Context& ctx) override {
    return Guarded<support::Result<std::vector<displayInfo>>>(
        ctx, "list displays", Call("Displays", {}), [&]() -> support::Result<std::vector<displayInfo>> {
          auto d = With([&] { return displays_; });
          // The error text is the same one Capture gives for main and all when there are no
          // displays.
          if (d.empty()) return support::Error::New("no desktop displays were detected");
          return d;
        });
  }

  support::Status KeyPress(const support::Context& ctx, const std::string& key,
                           const std::vector<std::string>& modifiers) override {
    // Strings turns the modifiers into a JSON array, so the compact text shows them as one array
    // value between key and the closing parenthesis.
    return Guarded<support::Status>(ctx, "press key",
                                    Call("KeyPress", {{"key", key}, {"modifiers", Strings(modifiers)}}),
                                    [] { return support::Status{}; });
  }

  support::Status KeyToggle(const support::Context& ctx, const std::string& key,
                            const std::vector<std::string>& modifiers, bool down) override {
    return Guarded<support::Status>(
        ctx, "toggle key", Call("KeyToggle", {{"key", key}, {"modifiers", Strings(modifiers)}, {"down", down}}),
        [] { return support::Status{}; });
  }

  // Context check only, as in the real backend.
  support::Result<launchResult> Launch(const support::Context& ctx, const launchRequest& req) override {
    // An ended context returns before Record, so nothing is recorded; with no recoverDesktopPanic
    // around it, a ThrowNext set for Launch comes out of Launch as the std::runtime_error.
    if (auto err = ctx.Err()) return *err;
    FakeCall call = Call("Launch", {{"target", req.Target},
                                    {"arguments", Strings(req.Arguments)},
                                    {"working_dir", req.WorkingDir},
                                    {"use_opener", req.UseOpener}});
    Record(call);
    if (auto err = Injected(ctx, call)) return *err;
    return With([&] {
      // A result set with SetLaunchResult is returned for every request, whatever its target.
      if (launch_) return *launch_;
      // The default answer echoes the request: with use_opener it names "xdg-open" and the target
      // as its only argument, otherwise the target with the request's own arguments; the other
      // values are fixed.
      return launchResult{4242, req.Target, req.UseOpener ? "xdg-open" : req.Target,
                          req.UseOpener ? std::vector<std::string>{req.Target} : req.Arguments, true};
    });
  }

  // Records the press or release only; held buttons are not tracked.
  support::Status MouseButton(const support::Context& ctx, const std::string& button, bool down) override {
    return Guarded<support::Status>(ctx, "toggle mouse button",
                                    Call("MouseButton", {{"button", button}, {"down", down}}),
                                    [] { return support::Status{}; });
  }

  // The cursor moves only after the injected outcome passes, so an injected error or throw leaves
  // CursorNow unchanged.
  support::Status Move(const support::Context& ctx, int64_t x, int64_t y) override {
    return Guarded<support::Status>(ctx, "move mouse", Call("Move", {{"x", x}, {"y", y}}), [&] {
      SetCursor(point{x, y});
      return support::Status{};
    });
  }

  std::string Name() const override { return name_; }

  support::Status PasteText(const support::Context& ctx, const std::string& text) override {
    // Has the same effect on the clipboard as ClipboardWrite; the text is only recorded, not
    // typed.
    return Guarded<support::Status>(ctx, "paste text", Call("PasteText", {{"text", text}}), [&] {
      SetClipboard(text);
      return support::Status{};
    });
  }

  // Context check only, as in the real backend.
  support::Result<support::Json::Object> Permissions(const support::Context& ctx, bool request) override {
    // Checks the context before recording, so an ended context records nothing; as in Launch, a
    // ThrowNext for this op is not caught here.
    if (auto err = ctx.Err()) return *err;
    FakeCall call = Call("Permissions", {{"request", request}});
    Record(call);
    if (auto err = Injected(ctx, call)) return *err;
    // A fixed report; only request_attempted follows the argument.
    return support::Json::Object{{"platform", "linux"},
                                 {"request_attempted", request},
                                 {"request_supported", false},
                                 {"display", ":99"},
                                 {"session_type", "x11"},
                                 {"x11_available", true},
                                 {"native_wayland_limited", false}};
  }

  support::Result<std::string> PixelColor(const support::Context& ctx, int64_t x, int64_t y,
                                          int64_t displayID) override {
    return Guarded<support::Result<std::string>>(
        ctx, "read pixel", Call("PixelColor", {{"x", x}, {"y", y}, {"display_id", displayID}}),
        [&]() -> support::Result<std::string> {
          return With([&]() -> support::Result<std::string> {
            // A negative display ID skips the lookup; any non-negative ID that no display has
            // fails before the pixel text is returned.
            if (displayID >= 0 && !FindDisplay(displayID))
              return support::Error::New("display " + std::to_string(displayID) + " was not found");
            return pixel_;
          });
        });
  }

  support::Result<std::vector<processInfo>> Processes(const support::Context& ctx, const std::string& query,
                                                      int64_t limit, bool includePath) override {
    return Guarded<support::Result<std::vector<processInfo>>>(
        ctx, "list processes",
        Call("Processes", {{"query", query}, {"limit", limit}, {"include_path", includePath}}), [&] {
          auto p = With([&] { return processes_; });
          // A negative limit keeps everything; with three processes and limit 2 the first two are
          // returned. The query and includePath are recorded but do not filter the list.
          if (limit >= 0 && static_cast<int64_t>(p.size()) > limit) p.resize(static_cast<size_t>(limit));
          return support::Result<std::vector<processInfo>>(std::move(p));
        });
  }

  support::Status Scroll(const support::Context& ctx, int64_t x, int64_t y) override {
    return Guarded<support::Status>(ctx, "scroll mouse", Call("Scroll", {{"x", x}, {"y", y}}),
                                    [] { return support::Status{}; });
  }

  support::Status TerminateProcess(const support::Context& ctx, int64_t pid) override {
    return Guarded<support::Status>(ctx, "terminate process", Call("TerminateProcess", {{"pid", pid}}),
                                    [] { return support::Status{}; });
  }

  support::Status TypeText(const support::Context& ctx, const std::string& text, int64_t intervalMs) override {
    // Records the text and interval only; no time passes and the clipboard is not touched.
    return Guarded<support::Status>(ctx, "type text",
                                    Call("TypeText", {{"text", text}, {"interval_ms", intervalMs}}),
                                    [] { return support::Status{}; });
  }

  support::Status WindowAction(const support::Context& ctx, int64_t pid, const std::string& action) override {
    return Guarded<support::Status>(ctx, "control window",
                                    Call("WindowAction", {{"pid", pid}, {"action", action}}),
                                    [&]() -> support::Status {
                                      // Only these five action names succeed; any other text,
                                      // including a differently cased one, fails with the quoted
                                      // name.
                                      for (const char* known : {"activate", "minimize", "maximize", "restore", "close"})
                                        if (action == known) return {};
                                      return support::Error::New("unsupported window action " +
                                                                 support::QuoteText(action));
                                    });
  }

  support::Result<std::vector<windowInfo>> Windows(const support::Context& ctx, const std::string& query,
                                                   int64_t limit) override {
    return Guarded<support::Result<std::vector<windowInfo>>>(
        ctx, "list windows", Call("Windows", {{"query", query}, {"limit", limit}}), [&] {
          auto w = With([&] { return windows_; });
          // Trims a copy the same way as Processes; the query is recorded but does not filter the
          // windows.
          if (limit >= 0 && static_cast<int64_t>(w.size()) > limit) w.resize(static_cast<size_t>(limit));
          return support::Result<std::vector<windowInfo>>(std::move(w));
        });
  }

  // Resolves the request against the fake's displays as the real backend does; the watch's Wait
  // runs the function set with SetChangeWait.
  support::Result<std::unique_ptr<changeWatch>> WatchChanges(const support::Context& ctx,
                                                             const changeWatchRequest& req) override {
    // An absent region or display ID is recorded as a default support::Json value rather than left
    // out, so both keys are always in args.
    FakeCall call = Call("WatchChanges", {{"region", req.Region ? support::ToJson(*req.Region) : support::Json()},
                                          {"display_id", req.DisplayID ? support::Json(*req.DisplayID) : support::Json()}});
    using Watch = support::Result<std::unique_ptr<changeWatch>>;
    return Guarded<Watch>(ctx, "watch screen changes", std::move(call), [&]() -> Watch {
      // watchedAreas checks the request against a copy of the displays; its error is returned
      // unchanged and no watch is created.
      auto areas = watchedAreas(With([&] { return displays_; }), req);
      if (!areas.ok()) return areas.error();
      // The current changeWait_ is copied in under the lock; the watch keeps no pointer back to
      // the fake.
      return std::unique_ptr<changeWatch>(new FakeChangeWatch(With([&] { return changeWait_; })));
    });
  }

  support::Result<std::unique_ptr<windowWatch>> WatchWindows(const support::Context& ctx,
                                                             const windowQuery& query) override {
    // The title, PID and state are recorded as given; the fake does not check them.
    FakeCall call = Call("WatchWindows", {{"title", query.Title}, {"pid", query.PID}, {"state", query.State}});
    using Watch = support::Result<std::unique_ptr<windowWatch>>;
    return Guarded<Watch>(ctx, "watch windows", std::move(call), [&]() -> Watch {
      // Like WatchChanges, this copies the current windowWait_ when the watch is made.
      return std::unique_ptr<windowWatch>(new FakeWindowWatch(With([&] { return windowWait_; })));
    });
  }

  // Recorded even when the context has ended: no context check and no guard, as in the real backend.
  support::Status ReleaseHeldInput(const support::Context& ctx) override {
    // With no context check and no guard, this is recorded even when the context has ended.
    FakeCall call = Call("ReleaseHeldInput", {});
    Record(call);
    // Injected may throw here, and without a guard the exception leaves ReleaseHeldInput.
    return Injected(ctx, call);
  }

 private:
  // Waits until the deadline or the context's end when no function is set.
  static support::Status SleepUntil(const support::Context& ctx, support::Clock::time_point deadline) {
    // The result is SleepFor's status for the time left until the deadline, so it ends early with
    // an error when the context ends first.
    return support::SleepFor(ctx, deadline - support::Clock::now());
  }
  // Holds its own copy of the wait function and nothing else, so it can outlive the fake.
  class FakeChangeWatch : public changeWatch {
   public:
    explicit FakeChangeWatch(ChangeWait wait) : wait_(std::move(wait)) {}
    support::Result<changeReport> Wait(const support::Context& ctx, support::Clock::time_point deadline,
                                       std::chrono::milliseconds settle) override {
      // The set function runs with no lock held, so it may call back into the fake, for example to
      // SetCursor.
      if (wait_) return wait_(ctx, deadline, settle);
      if (auto err = SleepUntil(ctx, deadline)) return *err;
      // A default report means changed false and nothing met, as described at SetChangeWait.
      return changeReport{};
    }
    ChangeWait wait_;
  };
  class FakeWindowWatch : public windowWatch {
   public:
    explicit FakeWindowWatch(WindowWait wait) : wait_(std::move(wait)) {}
    support::Result<windowReport> Wait(const support::Context& ctx, support::Clock::time_point deadline) override {
      // Runs the set function with no lock held, like FakeChangeWatch.
      if (wait_) return wait_(ctx, deadline);
      if (auto err = SleepUntil(ctx, deadline)) return *err;
      return windowReport{};
    }
    WindowWait wait_;
  };

  // Runs `f` under mu_ and returns its result; `f` must not call any other member that locks,
  // because the mutex is not recursive.
  template <class F>
  auto With(F&& f) const -> decltype(f()) {
    std::lock_guard<std::mutex> lock(mu_);
    return f();
  }

  // Builds a JSON array of strings in the same order as the vector, so Call can record lists as
  // one argument.
  static support::Json Strings(const std::vector<std::string>& items) {
    support::Json::Array out;
    for (const auto& s : items) out.emplace_back(s);
    return support::Json(std::move(out));
  }

  // A call with its compact text: op(arg,arg,...) in argument order.
  static FakeCall Call(std::string op, std::vector<std::pair<std::string, support::Json>> args) {
    // For example, Call("Click", {{"button", "left"}, {"count", 2}}) gives args with both names
    // and text made of Click, the rendered button and 2.
    FakeCall call{std::move(op), {}, {}};
    call.text = call.op + "(";
    for (size_t i = 0; i < args.size(); ++i) {
      if (i) call.text += ",";
      call.text += support::DefaultText(args[i].second);
      // A value is rendered into the text before it is moved into args, because the move leaves
      // args[i].second no longer usable.
      call.args.insert_or_assign(args[i].first, std::move(args[i].second));
    }
    call.text += ")";
    return call;
  }

  // Appends under the lock; calls_ keeps the order in which Record was reached across threads.
  void Record(const FakeCall& call) {
    With([&] { calls_.push_back(call); });
  }

  // The injected outcome of a call: a pending throw, the hook's error, a set error.
  support::Status Injected(const support::Context& ctx, const FakeCall& call) {
    // The three injections are read under one lock and acted on after it is released, so a hook
    // can safely call the fake's setters.
    std::optional<std::string> toThrow;
    Hook hook;
    std::optional<support::Error> err;
    With([&] {
      if (auto it = throws_.find(call.op); it != throws_.end()) {
        // A throw fires only once: it is taken out of throws_ before anything else happens.
        toThrow = std::move(it->second);
        throws_.erase(it);
      }
      if (auto it = hooks_.find(call.op); it != hooks_.end()) hook = it->second;
      if (auto it = errors_.find(call.op); it != errors_.end()) err = it->second;
    });
    // A pending throw comes first, so neither the hook nor a set error runs on that call.
    if (toThrow) throw std::runtime_error(*toThrow);
    if (hook) {
      // A hook's error wins over a set error; when the hook returns no error, the set error (if
      // any) still applies.
      if (auto hookErr = hook(ctx, call)) return hookErr;
    }
    if (err) return *err;
    return {};
  }

  // Context check, record, injected outcome, then the fake's own work, all under the call guard.
  template <class R, class Work>
  R Guarded(const support::Context& ctx, std::string_view action, FakeCall call, Work work) {
    // Record and Injected run inside recoverDesktopPanic, so a ThrowNext fault is caught there
    // after the call has already been recorded.
    return recoverDesktopPanic<R>(ctx, action, [&]() -> R {
      Record(call);
      // An injected error skips the work, so the fake's state is left as it was.
      if (auto err = Injected(ctx, call)) return R(*err);
      return work();
    });
  }

  // Gives the first display marked Main, else the first display, or null when there are none; the
  // caller must hold mu_.
  const displayInfo* MainDisplay() const {
    for (const auto& d : displays_)
      if (d.Main) return &d;
    return displays_.empty() ? nullptr : &displays_.front();
  }
  // Gives the first display with the ID, so when IDs repeat the later ones are never found; the
  // caller must hold mu_.
  const displayInfo* FindDisplay(int64_t id) const {
    for (const auto& d : displays_)
      if (d.ID == id) return &d;
    return nullptr;
  }
  // A solid frame (RGBA 10,20,30,255) of the given bounds; no image for an empty rectangle.
  static captureFrame Frame(int64_t displayID, rect bounds) {
    // The image starts empty and is filled only when both sides are positive.
    captureFrame f{displayID, bounds, std::nullopt};
    if (bounds.Width > 0 && bounds.Height > 0) {
      image::RgbaImage img{bounds.Width, bounds.Height, {}};
      // Four bytes per pixel: the default 64x48 display gives 12288 bytes.
      img.pixels.resize(static_cast<size_t>(bounds.Width * bounds.Height * 4));
      for (size_t i = 0; i < img.pixels.size(); i += 4) {
        img.pixels[i] = 10;
        img.pixels[i + 1] = 20;
        img.pixels[i + 2] = 30;
        img.pixels[i + 3] = 255;
      }
      f.Image = std::move(img);
    }
    return f;
  }

  const std::string name_;
  mutable std::mutex mu_;  // guards every field below
  // The calls in the order Record saw them; only ClearCalls empties it.
  std::vector<FakeCall> calls_;
  std::map<std::string, support::Error> errors_;
  // One pending message per op, removed by Injected when it fires.
  std::map<std::string, std::string> throws_;
  std::map<std::string, Hook> hooks_;
  point cursor_;
  std::vector<displayInfo> displays_;
  std::optional<windowInfo> active_;
  std::vector<windowInfo> windows_;
  std::vector<processInfo> processes_;
  std::string clipboard_;
  // The text PixelColor returns until SetPixel changes it.
  std::string pixel_ = "#0a141e";
  support::Json::Object diagnostics_;
  // When set, Capture returns copies of these frames in every mode.
  std::optional<std::vector<captureFrame>> frames_;
  std::optional<launchResult> launch_;
  ChangeWait changeWait_;
  WindowWait windowWait_;
};

}  // namespace talvane::app::testing
