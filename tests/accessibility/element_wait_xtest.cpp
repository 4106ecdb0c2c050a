// Tests wait_for_element against a real GTK 3 application whose controls come and go, judged by the application's own log and by pyatspi.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <future>
#include <memory>
#include <sstream>
#include <string>

#include "accessibility/a11y_desktop.h"
#include "support/context.h"
#include "support/json.h"
#include "talvane/accessibility/element_watch.h"
#include "talvane/app/computer_application.h"
#include "talvane/platform/atspi_backend.h"
#include "talvane/platform/robot_backend.h"

namespace talvane::testing {
namespace {

using Object = support::Json::Object;
using namespace std::chrono_literals;

class ElementWaitTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    desktop_ = A11yDesktop::Start().release();
    ASSERT_NE(desktop_, nullptr);
    fixture_ = desktop_->StartFixture("gtk_changes_fixture.py");
  }
  static void TearDownTestSuite() {
    delete desktop_;
    desktop_ = nullptr;
  }

  void SetUp() override {
    ASSERT_NE(desktop_, nullptr);
    ASSERT_NE(fixture_.process, nullptr);
    app_ = app::newComputerApplicationWithBackends(platform::NewRobotBackend(), platform::NewAtspiBackend());
    auto err = app_->OnLoad(support::Context::Background(), {{"output_dir", desktop_->scratch() + "/out"}});
    ASSERT_FALSE(err.has_value()) << err->Message();
  }

  static int64_t pid() { return fixture_.process->pid(); }
  // Has the fixture add its next button 1.5 s from now; returns the button's name.
  static std::string AddButtonSoon() {
    EXPECT_EQ(::kill(static_cast<pid_t>(pid()), SIGUSR1), 0);
    return "Late button " + std::to_string(++added_);
  }
  static bool Logged(const char* event, const std::string& name) {
    return !A11yDesktop::WaitForEvent(fixture_.log, [&](const Object& e) {
              return e.at("event").AsString() == event && e.count("name") && e.at("name").AsString() == name;
            }).IsNull();
  }
  // What pyatspi reports for the showing element named `name`, or an empty object.
  static Object Oracle(const std::string& name) {
    auto out = desktop_->x().Run(
        {"/usr/bin/python3", std::string(TALVANE_A11Y_FIXTURES) + "/atspi_oracle.py", std::to_string(pid())});
    EXPECT_EQ(out.status, 0);
    std::istringstream lines(out.out);
    for (std::string line; std::getline(lines, line);) {
      auto o = support::ParseJson(line);
      if (o.ok() && o->AsObject().at("name").AsString() == name) return o->AsObject();
    }
    return {};
  }
  pluginsdk::ExecuteResult Wait(const support::Context& ctx, Object args) {
    args.emplace("pid", pid());
    return app_->waitForElement(ctx, args);
  }

  static A11yDesktop* desktop_;
  static A11yDesktop::App fixture_;
  static int added_;
  std::shared_ptr<app::computerApplication> app_;
};

A11yDesktop* ElementWaitTest::desktop_ = nullptr;
A11yDesktop::App ElementWaitTest::fixture_;
int ElementWaitTest::added_ = 0;

// A button the application adds 1.5 s into the wait ends it, found as find_elements finds it,
// with the bounds pyatspi reports.
TEST_F(ElementWaitTest, AButtonAddedDuringTheWaitIsFound) {
  const std::string name = "Late button " + std::to_string(added_ + 1);
  auto waiting = std::async(std::launch::async, [&] {
    return Wait(support::Context::Background(), {{"role", "push button"}, {"name", name}, {"timeout_ms", 60000}});
  });
  EXPECT_EQ(AddButtonSoon(), name);
  auto r = waiting.get();
  ASSERT_FALSE(r.err.has_value()) << r.err->Message();
  EXPECT_TRUE(Logged("added", name));
  const Object& data = r.result->Data;
  const Object& element = data.at("element").AsObject();
  EXPECT_EQ(element.at("name").AsString(), name);
  EXPECT_EQ(element.at("role").AsString(), "push button");
  EXPECT_EQ(element.at("pid").AsDouble(), pid());
  EXPECT_TRUE(data.at("elapsed_ms").IsNumber());
  const Object want = Oracle(name);
  ASSERT_FALSE(want.empty()) << "pyatspi does not see " << name;
  ASSERT_TRUE(element.count("bounds"));
  const Object bounds = element.at("bounds").ToObject();
  for (const char* k : {"x", "y", "width", "height"}) EXPECT_EQ(bounds.at(k).AsDouble(), want.at(k).AsDouble()) << k;
}

// A gone wait on a label ends once the application removed it, and reports the label as last seen.
TEST_F(ElementWaitTest, AGoneWaitEndsWhenTheLabelIsRemoved) {
  ASSERT_FALSE(Oracle("Loading data").empty());
  auto waiting = std::async(std::launch::async, [&] {
    return Wait(support::Context::Background(),
                {{"role", "label"}, {"name", "loading"}, {"state", "gone"}, {"timeout_ms", 60000}});
  });
  EXPECT_EQ(::kill(static_cast<pid_t>(pid()), SIGUSR2), 0);
  auto r = waiting.get();
  ASSERT_FALSE(r.err.has_value()) << r.err->Message();
  EXPECT_TRUE(Logged("removed", "Loading data"));
  EXPECT_TRUE(Oracle("Loading data").empty());
  EXPECT_EQ(r.result->Data.at("element").AsObject().at("name").AsString(), "Loading data");
  // Nothing left to go: a second gone wait succeeds at once, with no element.
  auto again = Wait(support::Context::Background(), {{"name", "Loading data"}, {"state", "gone"}});
  ASSERT_FALSE(again.err.has_value()) << again.err->Message();
  EXPECT_EQ(again.result->Data.count("element"), 0u);
}

// A timeout is a failure naming what was awaited; a control that is there meets a present wait at once.
TEST_F(ElementWaitTest, TimeoutNamesWhatWasAwaited) {
  auto r = app_->waitForElement(support::Context::Background(),
                                {{"role", "push button"}, {"name", "Never there"}, {"timeout_ms", 1000}});
  ASSERT_TRUE(r.err.has_value());
  EXPECT_EQ(r.err->Message(), "no element with role \"push button\" and name \"Never there\" appeared within 1000 ms");
  auto present = Wait(support::Context::Background(), {{"role", "frame"}, {"name", "changing fixture"}});
  ASSERT_FALSE(present.err.has_value()) << present.err->Message();
  EXPECT_EQ(present.result->Data.at("element").AsObject().at("name").AsString(), "Talvane Changing Fixture");
}

// An application that cannot answer (stopped) is skipped by find_elements, named, and is no proof
// that its element went: the gone wait times out instead of reporting the window gone.
TEST_F(ElementWaitTest, AnApplicationThatDoesNotAnswerStillHoldsItsElements) {
  ASSERT_EQ(::kill(static_cast<pid_t>(pid()), SIGSTOP), 0);
  struct Resume {
    ~Resume() { ::kill(static_cast<pid_t>(pid()), SIGCONT); }
  } resume;
  auto found = app_->findElements(support::Context::Background(), {{"role", "frame"}, {"pid", pid()}});
  ASSERT_FALSE(found.err.has_value()) << found.err->Message();
  EXPECT_EQ(found.result->Data.at("count").AsDouble(), 0);
  ASSERT_TRUE(found.result->Data.count("skipped"));
  EXPECT_THAT(support::WriteJson(found.result->Data.at("skipped")).value(),
              ::testing::HasSubstr("(pid " + std::to_string(pid()) + ")"));
  auto r = Wait(support::Context::Background(),
                {{"role", "frame"}, {"name", "Changing Fixture"}, {"state", "gone"}, {"timeout_ms", 4000}});
  ASSERT_TRUE(r.err.has_value()) << "a stopped application's window was reported gone";
  EXPECT_EQ(r.err->Message(), "an element with role \"frame\" and name \"Changing Fixture\" of process " +
                                  std::to_string(pid()) + " was still present after 4000 ms");
}

// A long wait blocks no other tool, and cancelling it ends it at once with the context's error.
TEST_F(ElementWaitTest, CancelEndsALongWaitWhileAnotherToolIsServed) {
  auto [ctx, cancel] = support::WithCancel(support::Context::Background());
  auto waiting = std::async(std::launch::async, [&, ctx = ctx] {
    return Wait(ctx, {{"name", "Never there"}, {"timeout_ms", 600000}});
  });
  auto found = app_->findElements(support::Context::Background(), {{"role", "frame"}, {"pid", pid()}});
  ASSERT_FALSE(found.err.has_value()) << found.err->Message();
  EXPECT_EQ(found.result->Data.at("count").AsDouble(), 1);
  EXPECT_NE(waiting.wait_for(0s), std::future_status::ready);
  cancel();
  // "At once" with room for a loaded machine: far below the wait's ten minutes.
  ASSERT_EQ(waiting.wait_for(30s), std::future_status::ready) << "the cancelled wait went on";
  auto r = waiting.get();
  ASSERT_TRUE(r.err.has_value());
  EXPECT_EQ(r.err->Message(), "context canceled");
}

// The watch is driven by the application's events: with the safety search put off for ten
// minutes, a button added 1.5 s into the wait is still found.
TEST_F(ElementWaitTest, TheWatchWakesOnTheApplicationsEvents) {
  accessibility::ElementWatch::Options options;
  options.recheck = std::chrono::minutes(10);
  const std::string name = "Late button " + std::to_string(added_ + 1);
  accessibility::FindQuery query{"push button", name, pid(), false, 1};
  auto watch = accessibility::ElementWatch::Start(support::Context::Background(), query, false, true, options);
  ASSERT_TRUE(watch.ok()) << watch.error().Message();
  // The first search runs at once and finds nothing; the one after the events finds the button.
  auto waiting = std::async(std::launch::async, [&] {
    return (*watch)->Wait(support::Context::Background(), std::chrono::steady_clock::now() + 60s);
  });
  EXPECT_EQ(AddButtonSoon(), name);
  auto outcome = waiting.get();
  ASSERT_TRUE(outcome.ok()) << outcome.error().Message();
  EXPECT_TRUE(outcome->met);
  ASSERT_TRUE(outcome->element.has_value());
  EXPECT_EQ(outcome->element->name, name);
  EXPECT_TRUE(Logged("added", name));
}

}  // namespace
}  // namespace talvane::testing
