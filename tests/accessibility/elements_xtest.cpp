// Tests the element tools against real GTK 3 and Qt 5 applications on a private desktop, judged by what the applications received and by pyatspi.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>

#include "accessibility/a11y_desktop.h"
#include "support/context.h"
#include "support/json.h"
#include "talvane/app/computer_application.h"
#include "talvane/platform/atspi_backend.h"
#include "talvane/platform/robot_backend.h"

namespace talvane::testing {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;
using Object = support::Json::Object;

// Fixture for the element tests. One private desktop and one GTK fixture application are shared by
// the whole suite, so state such as the check box or the click count carries over from one test to
// the next. Each test gets a fresh application object with an output directory under the desktop's
// scratch area. The helpers wrap the tool handlers so a test reads either the result data or the
// error message.
class ElementsTest : public ::testing::Test {
 protected:
  // Runs once before any test, and the suite owns the released pointer until TearDownTestSuite. If
  // the desktop fails to start, the assertion returns early and gtk_ is never started, which is
  // why SetUp checks desktop_ again.
  static void SetUpTestSuite() {
    desktop_ = A11yDesktop::Start().release();
    ASSERT_NE(desktop_, nullptr);
    gtk_ = desktop_->StartFixture("gtk_fixture.py");
  }
  // Frees the desktop after the last test and clears the pointer.
  static void TearDownTestSuite() {
    delete desktop_;
    desktop_ = nullptr;
  }

  // A new application object per test keeps settings such as read_only, loaded by one test, out of
  // the next.
  void SetUp() override {
    ASSERT_NE(desktop_, nullptr);
    app_ = app::newComputerApplicationWithBackends(platform::NewRobotBackend(), platform::NewAtspiBackend());
    Load({});
  }
  // config is taken by value, so the caller's object is left alone. output_dir is always
  // overwritten with the scratch path. Load may be called again mid-test to reload the same
  // application with other settings.
  void Load(Object config) {
    config["output_dir"] = desktop_->scratch() + "/out";
    auto err = app_->OnLoad(support::Context::Background(), config);
    ASSERT_FALSE(err.has_value()) << err->Message();
  }

  using Handler = pluginsdk::ExecuteResult (app::computerApplication::*)(const support::Context&, const Object&);
  // Invokes the member handler through the pointer-to-member with a background context. Any error
  // counts as a test failure, and the helper then returns an empty object, as it also does when
  // there is no result.
  Object Call(Handler handler, const Object& args) {
    auto r = (app_.get()->*handler)(support::Context::Background(), args);
    EXPECT_FALSE(r.err.has_value()) << r.err->Message();
    if (r.err || !r.result) return {};
    return r.result->Data;
  }
  // Counterpart of Call for calls expected to fail: it records a failure if the handler succeeded,
  // and returns the error message or an empty string.
  std::string Fail(Handler handler, const Object& args) {
    auto r = (app_.get()->*handler)(support::Context::Background(), args);
    EXPECT_TRUE(r.err.has_value());
    return r.err ? r.err->Message() : "";
  }
  // The elements find_elements returns for `args`.
  support::Json::Array Find(Object args) {
    // emplace does not overwrite, so a caller-given pid is kept; otherwise every search is limited
    // to the GTK fixture.
    args.emplace("pid", static_cast<int64_t>(gtk_.process->pid()));
    auto data = Call(&app::computerApplication::findElements, args);
    // An answer without an elements key, including one from a failed call, yields an empty array.
    return data.count("elements") ? data["elements"].AsArray() : support::Json::Array{};
  }
  // The one element with exactly this role and name; fails the test otherwise.
  Object One(const std::string& role, const std::string& name) {
    // Names match by substring in any case, so several elements may come back. The loop returns
    // the first whose name is exactly equal; with none, it records a failure and returns an empty
    // object.
    auto found = Find({{"role", role}, {"name", name}});
    for (const auto& e : found) {
      if (e.AsObject().at("name").AsString() == name) return e.AsObject();
    }
    ADD_FAILURE() << "no " << role << " named " << name;
    return {};
  }
  Object Act(const std::string& id, const std::string& action, std::optional<std::string> text = std::nullopt) {
    // text is added only when given, so an explicit empty string is still sent and clears the
    // field.
    Object args{{"id", id}, {"action", action}};
    if (text) args["text"] = *text;
    return Call(&app::computerApplication::elementAction, args);
  }
  static bool Is(const Object& e, const char* event) {
    // False for log entries that lack an event or whose event is not a string.
    auto it = e.find("event");
    return it != e.end() && it->second.IsString() && it->second.AsString() == event;
  }

  static A11yDesktop* desktop_;
  static A11yDesktop::App gtk_;
  std::shared_ptr<app::computerApplication> app_;
};

// Static members are defined here and set in SetUpTestSuite.
A11yDesktop* ElementsTest::desktop_ = nullptr;
A11yDesktop::App ElementsTest::gtk_;

// Turns a JSON array of strings into a vector so that states and actions can be checked with gmock
// matchers.
std::vector<std::string> Strings(const support::Json& list) {
  std::vector<std::string> out;
  for (const auto& s : list.AsArray()) out.push_back(s.AsString());
  return out;
}

// Each control is found by role and name, with the bounds pyatspi reports for it, the states and
// actions the toolkit gives, and its text; hidden controls only on request.
TEST_F(ElementsTest, FindsControlsWithTheBoundsPyatspiReports) {
  // The oracle script prints one JSON object per line for the fixture's elements. Its output is
  // read once and searched for each case below.
  auto oracle = desktop_->x().Run({"/usr/bin/python3", std::string(TALVANE_A11Y_FIXTURES) + "/atspi_oracle.py",
                                   std::to_string(gtk_.process->pid())});
  ASSERT_EQ(oracle.status, 0);
  struct Case {
    const char* role;
    const char* name;
  };
  // "TEXT" is written in capitals, yet One must still find the entry, so the role match here has
  // to ignore letter case.
  for (const Case c : {Case{"push button", "Press me"}, Case{"TEXT", "Comment"}, Case{"check box", "Remember me"},
                       Case{"label", "Status: idle"}}) {
    SCOPED_TRACE(c.name);
    const Object e = One(c.role, c.name);
    ASSERT_TRUE(e.count("bounds"));
    const auto b = e.at("bounds").ToObject();
    // Every line must parse, and the last line whose name equals the case's name becomes the
    // expected bounds.
    std::string expected;
    std::istringstream lines(oracle.out);
    for (std::string line; std::getline(lines, line);) {
      auto o = support::ParseJson(line);
      ASSERT_TRUE(o.ok());
      if (o->AsObject().at("name").AsString() == c.name) expected = line;
    }
    ASSERT_FALSE(expected.empty()) << oracle.out;
    auto want = support::ParseJson(expected)->AsObject();
    // Bounds must equal pyatspi's exactly, compared as doubles.
    for (const char* k : {"x", "y", "width", "height"}) EXPECT_EQ(b.at(k).AsDouble(), want.at(k).AsDouble()) << k;
    EXPECT_EQ(e.at("pid").AsDouble(), gtk_.process->pid());
    EXPECT_EQ(e.at("app").AsString(), "gtk_fixture.py");
    EXPECT_THAT(Strings(e.at("states")), ::testing::Contains("showing"));
  }
  EXPECT_EQ(Strings(One("push button", "Press me").at("actions")), (std::vector<std::string>{"Click"}));
  EXPECT_EQ(One("label", "Status: idle").at("text").AsString(), "Status: idle");
  // A name is a substring in any letter case; the hidden button only with include_hidden.
  EXPECT_EQ(Find({{"name", "PRESS"}}).size(), 1u);
  // The hidden button is left out of a default search and found only with include_hidden.
  EXPECT_TRUE(Find({{"name", "Hidden button"}}).empty());
  EXPECT_EQ(Find({{"name", "Hidden button"}, {"include_hidden", true}}).size(), 1u);
  // max_results caps the answer at a single element.
  EXPECT_EQ(Find({{"role", "push button"}, {"max_results", 1}}).size(), 1u);
}

// click presses the button (the application counts it), and the label is found under its new name.
TEST_F(ElementsTest, ClickPressesTheButtonAndTheLabelIsFoundByItsNewName) {
  // The log length is taken before the click, so the later comparison shows the click added
  // entries.
  const auto before = A11yDesktop::Events(gtk_.log).size();
  const Object button = One("push button", "Press me");
  Act(button.at("id").AsString(), "click");
  auto clicked = A11yDesktop::WaitForEvent(gtk_.log, [&](const Object& e) { return Is(e, "clicked"); });
  ASSERT_FALSE(clicked.IsNull());
  EXPECT_GT(A11yDesktop::Events(gtk_.log).size(), before);
  // The clicked entry carries the application's press count, and the label is expected to read
  // "Pressed N"; a count of 3 means a label named "Pressed 3".
  const auto count = static_cast<int64_t>(clicked.AsObject().at("count").AsDouble());
  const std::string label = "Pressed " + std::to_string(count);
  EXPECT_EQ(One("label", label).at("name").AsString(), label);
}

// set_text replaces the entry's text with mixed-script text and emoji, and the application
// receives exactly that text; the answer's element reads it back.
TEST_F(ElementsTest, SetTextReachesTheApplicationExactly) {
  // Latin with umlauts, Cyrillic, CJK, Arabic, joined emoji and a combining accent: any byte or
  // code-point change along the path makes the exact comparison fail.
  const std::string text = "Grüße, мир, 世界, مرحبا 🌍👩‍👩‍👧 e\u0301";
  const Object entry = One("text", "Comment");
  const Object done = Act(entry.at("id").AsString(), "set_text", text);
  ASSERT_TRUE(done.count("element"));
  EXPECT_EQ(done.at("element").AsObject().at("text").AsString(), text);
  EXPECT_FALSE(A11yDesktop::WaitForEvent(gtk_.log, [&](const Object& e) {
                 return Is(e, "text") && e.at("text").AsString() == text;
               }).IsNull());
  // An empty text clears the field.
  Act(entry.at("id").AsString(), "set_text", "");
  EXPECT_FALSE(A11yDesktop::WaitForEvent(gtk_.log, [&](const Object& e) {
                 return Is(e, "text") && e.at("text").AsString().empty();
               }).IsNull());
}

// The check box toggles with its default action, and its states say so afterwards; focus moves
// to the entry and the element reports it.
TEST_F(ElementsTest, ToggleAndFocusAreSeenInTheApplication) {
  const Object check = One("check box", "Remember me");
  // The starting state is read first because an earlier test may have toggled the shared check
  // box.
  const bool wasChecked = [&] {
    for (const auto& s : Strings(check.at("states"))) if (s == "checked") return true;
    return false;
  }();
  const Object done = Act(check.at("id").AsString(), "click");
  EXPECT_FALSE(A11yDesktop::WaitForEvent(gtk_.log, [&](const Object& e) {
                 return Is(e, "toggled") && e.at("active").AsBool() == !wasChecked;
               }).IsNull());
  const auto states = Strings(done.at("element").AsObject().at("states"));
  // "checked" must appear exactly once if it was off before the click, and not at all if it was
  // on.
  EXPECT_EQ(std::count(states.begin(), states.end(), "checked"), wasChecked ? 0 : 1);

  // The focus result is read from the element that the action's answer returns.
  const Object focused = Act(One("text", "Comment").at("id").AsString(), "focus");
  EXPECT_THAT(Strings(focused.at("element").AsObject().at("states")), ::testing::Contains("focused"));
}

// element_tree of the application: the application at the root, its frame below with the
// controls inside, depth respected.
TEST_F(ElementsTest, TreeOfTheApplication) {
  // Without a depth, the tree of one pid has exactly one root, the application.
  auto data = Call(&app::computerApplication::elementTree, {{"pid", static_cast<int64_t>(gtk_.process->pid())}});
  ASSERT_EQ(data.at("elements").AsArray().size(), 1u);
  const auto& root = data.at("elements").AsArray()[0].AsObject();
  EXPECT_EQ(root.at("role").AsString(), "application");
  const auto& frames = root.at("children").AsArray();
  ASSERT_EQ(frames.size(), 1u);
  EXPECT_EQ(frames[0].AsObject().at("name").AsString(), "Talvane A11y Fixture");
  // The full serialized tree must contain the button somewhere below the frame.
  EXPECT_THAT(support::WriteJson(data.at("elements")).value(), HasSubstr("\"Press me\""));

  // With depth 1, the root is at level 0 and the frame at level 1, so the frame's own children
  // list comes back empty.
  auto shallow = Call(&app::computerApplication::elementTree,
                      {{"pid", static_cast<int64_t>(gtk_.process->pid())}, {"depth", 1}});
  const auto& top = shallow.at("elements").AsArray()[0].AsObject();
  EXPECT_TRUE(top.at("children").AsArray()[0].AsObject().at("children").AsArray().empty());
}

// IDs that are malformed, name an object that does not exist, or an application that left;
// actions the element does not have; element_action refused in read-only mode.
TEST_F(ElementsTest, ErrorsNameWhatIsWrong) {
  const std::string id = One("push button", "Press me").at("id").AsString();
  // An element ID begins with its bus name, up to the first slash; the rest is the object path.
  const std::string bus = id.substr(0, id.find('/'));
  EXPECT_EQ(Fail(&app::computerApplication::elementAction, {{"id", "nonsense"}}),
            "malformed element id \"nonsense\"");
  // An object path on the same bus that names no living object is reported as no longer existing.
  EXPECT_EQ(Fail(&app::computerApplication::elementAction, {{"id", bus + "/org/a11y/atspi/accessible/999999"}}),
            "element " + bus + "/org/a11y/atspi/accessible/999999 no longer exists");
  // An unknown action is refused, and the message lists the actions the element has.
  EXPECT_EQ(Fail(&app::computerApplication::elementAction, {{"id", id}, {"action", "frobnicate"}}),
            "element " + id + " has no action \"frobnicate\"; its actions: Click");
  EXPECT_THAT(Fail(&app::computerApplication::elementAction, {{"id", id}, {"action", "set_text"}, {"text", "x"}}),
              HasSubstr("has no editable text"));
  EXPECT_EQ(Fail(&app::computerApplication::findElements, {}), "give at least one of role, name and pid");

  // Reloading with read_only refuses element_action, while a search still returns the same ID for
  // the button.
  Load({{"read_only", true}});
  EXPECT_EQ(Fail(&app::computerApplication::elementAction, {{"id", id}}),
            "element_action is disabled because this instance was opened with read_only=true");
  EXPECT_EQ(One("push button", "Press me").at("id").AsString(), id);  // reading still works

  // An application that has left: its IDs are gone.
  auto other = desktop_->StartFixture("gtk_fixture.py");
  // A second instance of the GTK fixture supplies an ID whose application can then be removed.
  auto found = Call(&app::computerApplication::findElements,
                    {{"pid", static_cast<int64_t>(other.process->pid())}, {"role", "push button"}});
  ASSERT_FALSE(found.at("elements").AsArray().empty());
  const std::string stale = found.at("elements").AsArray()[0].AsObject().at("id").AsString();
  // The process is killed and the application reloaded without read_only. The stale ID then gets
  // the "has left" message, not "no longer exists".
  other.process->Stop(SIGKILL);
  Load({});
  EXPECT_EQ(Fail(&app::computerApplication::elementAction, {{"id", stale}}),
            "element " + stale + " is gone: its application has left the accessibility bus");
}

// A Qt 5 application is found and driven the same way, and the session's accessibility is
// switched on by the first search (read from outside through the session bus).
TEST_F(ElementsTest, QtApplicationIsDrivenAndAccessibilitySwitchedOn) {
  // The Qt fixture runs alongside the GTK one on the same desktop.
  auto qt = desktop_->StartFixture("qt_fixture.py");
  const int64_t pid = qt.process->pid();
  support::Json::Array buttons;
  // Qt joins the registry a moment after its window shows.
  for (int i = 0; i < 100 && buttons.empty(); ++i) {
    // Polls up to 100 times with 100 ms pauses, about ten seconds at most, until the Qt button
    // appears.
    auto data = Call(&app::computerApplication::findElements, {{"pid", pid}, {"name", "Qt press me"}});
    buttons = data.at("elements").AsArray();
    if (buttons.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_EQ(buttons.size(), 1u);
  EXPECT_EQ(buttons[0].AsObject().at("role").AsString(), "push button");
  // Reads the IsEnabled property of org.a11y.Status from outside, expecting the earlier searches
  // to have switched it on.
  auto enabled = desktop_->x().Run({"dbus-send", "--session", "--print-reply", "--dest=org.a11y.Bus", "/org/a11y/bus",
                                    "org.freedesktop.DBus.Properties.Get", "string:org.a11y.Status",
                                    "string:IsEnabled"});
  EXPECT_THAT(enabled.out, HasSubstr("boolean true"));

  Act(buttons[0].AsObject().at("id").AsString(), "click");
  EXPECT_FALSE(A11yDesktop::WaitForEvent(qt.log, [&](const Object& e) { return Is(e, "clicked"); }).IsNull());
  auto edits = Call(&app::computerApplication::findElements, {{"pid", pid}, {"name", "Qt comment"}});
  ASSERT_EQ(edits.at("elements").AsArray().size(), 1u);
  const std::string text = "Qt: привет 👋";
  // The same exact-text check as for GTK, here with Cyrillic and an emoji.
  Act(edits.at("elements").AsArray()[0].AsObject().at("id").AsString(), "set_text", text);
  EXPECT_FALSE(A11yDesktop::WaitForEvent(qt.log, [&](const Object& e) {
                 return Is(e, "text") && e.at("text").AsString() == text;
               }).IsNull());
  // The Qt fixture is stopped at the end of the test.
  qt.process->Stop(SIGTERM);
}

// A real application: mousepad's text view is found by role and its text replaced; the window
// title (read by xprop) marks the document changed and pyatspi reads the new text.
TEST_F(ElementsTest, MousepadTextIsReplaced) {
  const std::string file = desktop_->scratch() + "/notes.txt";
  // The file holds one line, which is later used to pick mousepad's document view among its text
  // elements.
  std::ofstream(file) << "first line\n";
  auto env = desktop_->env();
  // The memory backend keeps GSettings reads and writes inside the process for this run.
  env.push_back("GSETTINGS_BACKEND=memory");
  auto& mousepad = desktop_->x().StartClient({"mousepad", file}, env);
  const int64_t pid = mousepad.pid();
  support::Json::Array texts;
  // Up to 200 polls at 50 ms. Only text elements whose text is exactly the file's content are
  // kept, so other text fields are ignored, and exactly one must remain.
  for (int i = 0; i < 200 && texts.empty(); ++i) {
    auto data = Call(&app::computerApplication::findElements, {{"pid", pid}, {"role", "text"}});
    for (const auto& e : data.at("elements").AsArray()) {
      auto current = e.AsObject().find("text");
      if (current != e.AsObject().end() && current->second.AsString() == "first line\n") texts.push_back(e);
    }
    if (texts.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(texts.size(), 1u);
  const std::string text = "Zweite Zeile — ok ✓\nтретья 🌱";
  // The action's answer must already read back the new text.
  const Object done = Act(texts[0].AsObject().at("id").AsString(), "set_text", text);
  EXPECT_EQ(done.at("element").AsObject().at("text").AsString(), text);
  std::string title;
  // Up to 200 polls at 25 ms read the title of the notes window of that pid, until it carries a
  // '*'.
  for (int i = 0; i < 200 && title.find('*') == std::string::npos; ++i) {
    title = desktop_->x().Run({"sh", "-c", "xprop -id \"$(xdotool search --pid " + std::to_string(pid) +
                                               " --name notes | tail -1)\" _NET_WM_NAME"}).out;
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_THAT(title, HasSubstr("\"*" + file + " - Mousepad\""));
  // Inline pyatspi finds the process's application and its first text descendant, and writes the
  // whole text with no newline added, so the output must equal the set text exactly.
  auto read = desktop_->x().Run({"/usr/bin/python3", "-c",
                                 "import pyatspi,sys\n"
                                 "for a in pyatspi.Registry.getDesktop(0):\n"
                                 "  if a and a.get_process_id()==" + std::to_string(pid) + ":\n"
                                 "    t=pyatspi.findDescendant(a, lambda n: n.getRoleName()=='text')\n"
                                 "    sys.stdout.write(t.queryText().getText(0,-1))\n"},
                                "");
  EXPECT_EQ(read.out, text);
  mousepad.Stop(SIGTERM);
}

// Without an accessibility bus the tools say so, and status reports it unreachable.
TEST(ElementsWithoutBusTest, MissingBusIsAClearError) {
  // A scratch directory and an environment guard. AT_SPI_BUS_ADDRESS is unset so the accessibility
  // bus has to be reached through the session bus.
  app::testing::ScratchDir scratch;
  app::testing::EnvGuard env;
  env.Unset("AT_SPI_BUS_ADDRESS");
  auto app = app::newComputerApplicationWithBackends(platform::NewRobotBackend(), platform::NewAtspiBackend());
  ASSERT_FALSE(app->OnLoad(support::Context::Background(), {{"output_dir", scratch.path()}}).has_value());
  struct Case {
    const char* name;
    std::string address;
    const char* error;
  };
  // A session bus that runs nothing: no org.a11y.Bus on it.
  const char* const kEmptyBus = R"(<busconfig><type>session</type><listen>unix:path=@DIR@/bus</listen>
<auth>EXTERNAL</auth><policy context="default"><allow send_destination="*"/><allow receive_sender="*"/>
<allow own="*"/></policy></busconfig>)";
  std::string config = kEmptyBus;
  // 5 is the length of "@DIR@", which is replaced by the scratch path.
  config.replace(config.find("@DIR@"), 5, scratch.path());
  std::ofstream(scratch / "bus.conf") << config;
  // The daemon runs in the foreground; the loop waits up to 500 times 10 ms for its socket file to
  // appear.
  auto bus = Spawn({"dbus-daemon", "--config-file=" + (scratch / "bus.conf"), "--nofork"});
  for (int i = 0; i < 500 && !std::filesystem::exists(scratch / "bus"); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // First a socket path where nothing listens, then a live session bus on which no org.a11y.Bus
  // runs.
  for (const Case& c : {Case{"no session bus", "unix:path=" + scratch / "absent", "cannot connect to the session bus"},
                        Case{"no org.a11y.Bus", "unix:path=" + scratch / "bus", "org.a11y.Bus is not on the session bus"}}) {
    SCOPED_TRACE(c.name);
    env.Set("DBUS_SESSION_BUS_ADDRESS", c.address);
    auto r = app->findElements(support::Context::Background(), {{"role", "push button"}});
    ASSERT_TRUE(r.err.has_value());
    EXPECT_THAT(r.err->Message(), StartsWith("accessibility bus is unavailable: "));
    EXPECT_THAT(r.err->Message(), HasSubstr(c.error));
    // wait_for_element must fail with exactly the same message as find_elements.
    auto wait = app->waitForElement(support::Context::Background(), {{"role", "push button"}});
    ASSERT_TRUE(wait.err.has_value());
    EXPECT_EQ(wait.err->Message(), r.err->Message());
    // status itself still succeeds, but reports the bus unreachable together with the cause.
    auto status = app->status(support::Context::Background(), {});
    ASSERT_TRUE(status.result.has_value());
    const auto& a11y = status.result->Data.at("accessibility").AsObject();
    EXPECT_FALSE(a11y.at("bus_reachable").AsBool());
    EXPECT_THAT(a11y.at("error").AsString(), HasSubstr(c.error));
  }
}

}  // namespace
}  // namespace talvane::testing
