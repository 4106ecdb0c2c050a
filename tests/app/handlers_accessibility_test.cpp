// Tests the element tools' argument handling, result shape and refusals against a recording fake accessibility backend.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "app/fake_backend.h"
#include "app/handler_fixture.h"
#include "talvane/app/accessibility_backend.h"

namespace talvane::app::testing {
namespace {

using support::Json;

// Records what the tools asked for and answers with what the test set.
class FakeAccessibility : public accessibilityBackend {
 public:
  // Keeps every query, even when the handler's later work fails, and returns the same preset
  // search each time.
  support::Result<elementSearch> FindElements(const support::Context&, const elementQuery& q) override {
    queries.push_back(q);
    return search;
  }
  // The PID, depth and include-hidden flag are stored as one list of numbers, with the flag as 0
  // or 1, so a case can be checked in one comparison; the last flag is ignored.
  support::Result<elementTree> ElementTree(const support::Context&, int64_t pid, int64_t depth, bool includeHidden,
                                           bool) override {
    trees.push_back({pid, depth, includeHidden});
    return tree;
  }
  // Records the id, action and text exactly as received; the answer carries only the id.
  support::Result<elementInfo> ElementAction(const support::Context&, const std::string& id, const std::string& action,
                                             const std::string& text) override {
    actions.push_back({id, action, text});
    return elementInfo{.ID = id};
  }
  // A fixed report, so status output stays the same in every test.
  support::Json::Object Status(const support::Context&) override { return {{"bus_reachable", true}}; }
  // Records the query and the gone flag before the watch is handed back; each watch points back to
  // this fake.
  support::Result<std::unique_ptr<elementWatch>> WatchElements(const support::Context&, const elementQuery& q,
                                                               bool gone) override {
    watches.push_back({q, gone});
    return std::unique_ptr<elementWatch>(std::make_unique<Watch>(this));
  }

  // Answers with `waitReport` at once (met or not), or blocks until the context ends when `block`.
  class Watch : public elementWatch {
   public:
    explicit Watch(FakeAccessibility* owner) : owner_(owner) {}
    support::Result<elementWaitReport> Wait(const support::Context& ctx, support::Clock::time_point deadline) override {
      // Stores how much time was left when Wait began, so a test can check the deadline the
      // handler worked out.
      owner_->deadlineLeft = deadline - support::Clock::now();
      if (owner_->block) {
        // A fresh Event that nothing sets, so this returns only when the context ends, with the
        // context's error.
        if (auto err = support::Event().Wait(ctx)) return *err;
      }
      return owner_->waitReport;
    }

   private:
    FakeAccessibility* owner_;
  };

  // Public fields read and written directly by the tests; there is no lock, because each handler
  // runs on the test's own thread.
  elementSearch search;
  elementTree tree;
  std::vector<elementQuery> queries;
  std::vector<std::vector<int64_t>> trees;
  std::vector<std::vector<std::string>> actions;
  std::vector<std::pair<elementQuery, bool>> watches;
  elementWaitReport waitReport;
  bool block = false;
  // Overwritten by each Wait, so it holds the last watch's value.
  support::Clock::duration deadlineLeft{};
};

class AccessibilityHandlerTest : public HandlerTest {
 protected:
  void SetUp() override {
    // Replaces the fixture's application before HandlerTest::SetUp, so the first Load happens on
    // the application that has this accessibility backend.
    app_ = newComputerApplicationWithBackends(fake_, a11y_);
    HandlerTest::SetUp();
  }
  std::shared_ptr<FakeAccessibility> a11y_ = std::make_shared<FakeAccessibility>();
};

// Arguments are coerced and clamped; at least one filter is required; the session's switch is passed on.
TEST_F(AccessibilityHandlerTest, FindElementsArguments) {
  // The check comes before the backend is called: no query is recorded.
  EXPECT_EQ(Err(app_->findElements(Bg(), {{"max_results", 5}})), "give at least one of role, name and pid");
  EXPECT_TRUE(a11y_->queries.empty());
  struct Case {
    const char* name;
    Json::Object args;
    int64_t maxResults;
    int64_t pid;
  };
  // max_results 0 is raised to 1, the text "5000" is lowered to 1000, and " 42 " is read as pid 42
  // once trimmed.
  const Case cases[] = {
      {"defaults", {{"role", "Push Button"}}, 50, 0},
      {"clamped low", {{"name", "x"}, {"max_results", 0}}, 1, 0},
      {"clamped high", {{"name", "x"}, {"max_results", "5000"}}, 1000, 0},
      {"pid as text", {{"pid", " 42 "}}, 50, 42},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Data(app_->findElements(Bg(), c.args));
    ASSERT_FALSE(a11y_->queries.empty());
    EXPECT_EQ(a11y_->queries.back().MaxResults, c.maxResults);
    EXPECT_EQ(a11y_->queries.back().PID, c.pid);
    // The default session has the switch on; the last part of the test turns it off through Load.
    EXPECT_TRUE(a11y_->queries.back().SwitchOn);
    EXPECT_FALSE(a11y_->queries.back().IncludeHidden);
  }
  // The first query is the defaults case, and its role is passed on with its case kept.
  EXPECT_EQ(a11y_->queries.front().Role, "Push Button");  // matched case-insensitively by the backend
  // Load keeps the same backends, so the queries recorded so far stay in a11y_.
  Load({{"enable_accessibility", false}});
  Data(app_->findElements(Bg(), {{"name", "x"}, {"include_hidden", "true"}}));
  EXPECT_FALSE(a11y_->queries.back().SwitchOn);
  EXPECT_TRUE(a11y_->queries.back().IncludeHidden);
}

// An element carries bounds, text and value only when it has them; skipped applications are listed.
TEST_F(AccessibilityHandlerTest, FindElementsResultShape) {
  a11y_->search.Elements = {
      elementInfo{.ID = ":1.5/a", .Role = "push button", .Name = "OK", .PID = 7, .App = "demo",
                  .Bounds = rect{10, 20, 30, 40}, .States = {"showing"}, .Actions = {"click"}},
      elementInfo{.ID = ":1.5/b", .Role = "slider", .Text = "", .Value = 0.5},
  };
  a11y_->search.Skipped = {"hung (pid 9): no answer"};
  auto data = Data(app_->findElements(Bg(), {{"role", "x"}}));
  // Keys appear in sorted order; the first element has bounds but no text or value, the second has
  // text and value but no bounds, and unset lists show as [].
  EXPECT_EQ(Compact(data),
            R"({"count":2,"elements":[{"actions":["click"],"app":"demo","bounds":{"x":10,"y":20,"width":30,"height":40},)"
            R"("description":"","id":":1.5/a","name":"OK","pid":7,"role":"push button","states":["showing"]},)"
            R"({"actions":[],"app":"","description":"","id":":1.5/b","name":"","pid":0,"role":"slider","states":[],)"
            R"("text":"","value":0.5}],"skipped":["hung (pid 9): no answer"]})");
}

// element_tree takes the active window's process when no pid is given, and clamps the depth.
TEST_F(AccessibilityHandlerTest, ElementTreeDefaultsToTheActiveWindow) {
  fake_->SetActiveWindow(windowInfo{.PID = 321});
  // Depth 99 is lowered to 50, and include_hidden defaults to false (0 in the recorded list).
  auto data = Data(app_->elementTree(Bg(), {{"depth", 99}}));
  ASSERT_EQ(a11y_->trees.size(), 1u);
  EXPECT_EQ(a11y_->trees[0], (std::vector<int64_t>{321, 50, 0}));
  EXPECT_EQ(Compact(data), R"({"elements":[],"pid":321,"truncated":false})");
  fake_->SetActiveWindow(std::nullopt);
  // The handler puts its own explanation before the backend's error text from ActiveWindow.
  EXPECT_EQ(Err(app_->elementTree(Bg(), {})),
            "no pid given and the active window is unknown: active window PID is unavailable");
}

// element_action: refused in read-only mode, set_text needs a text and gets it verbatim, click by default.
TEST_F(AccessibilityHandlerTest, ElementActionArguments) {
  // An empty call fails before reaching the backend; neither of these first two calls is recorded.
  EXPECT_EQ(Err(app_->elementAction(Bg(), {})), "id is required");
  EXPECT_EQ(Err(app_->elementAction(Bg(), {{"id", "x"}, {"action", "set_text"}})), "set_text needs text");
  Data(app_->elementAction(Bg(), {{"id", ":1.2/o"}}));
  // The text is passed on untouched, with its inner double space and trailing newline.
  Data(app_->elementAction(Bg(), {{"id", ":1.2/o"}, {"action", "set_text"}, {"text", "  two  spaces \n"}}));
  ASSERT_EQ(a11y_->actions.size(), 2u);
  EXPECT_EQ(a11y_->actions[0], (std::vector<std::string>{":1.2/o", "click", ""}));
  EXPECT_EQ(a11y_->actions[1], (std::vector<std::string>{":1.2/o", "set_text", "  two  spaces \n"}));

  Load({{"read_only", true}});
  // The refusal comes before the backend: the action count stays at two.
  EXPECT_EQ(Err(app_->elementAction(Bg(), {{"id", ":1.2/o"}})), Refusal("element_action"));
  EXPECT_EQ(a11y_->actions.size(), 2u);
  Data(app_->findElements(Bg(), {{"name", "x"}}));  // reading stays allowed
}

// wait_for_element refuses bad input before any watch starts, naming the argument.
TEST_F(AccessibilityHandlerTest, WaitForElementRefusesBadInput) {
  struct Case {
    Json::Object args;
    std::string error;
  };
  // The PID range is 1 to 2147483647 and the timeout range 1 to 600000; a text value is quoted in
  // the message, a number is not.
  const std::vector<Case> cases = {
      {{}, "give at least one of role, name and pid"},
      {{{"role", ""}, {"name", ""}}, "give at least one of role, name and pid"},
      {{{"pid", 0}}, "pid must be an integer from 1 to 2147483647, not 0"},
      {{{"pid", -3}, {"name", "OK"}}, "pid must be an integer from 1 to 2147483647, not -3"},
      {{{"pid", "x"}, {"name", "OK"}}, "pid must be an integer from 1 to 2147483647, not \"x\""},
      {{{"name", "OK"}, {"state", "active"}}, "state must be present or gone, not \"active\""},
      {{{"name", "OK"}, {"timeout_ms", 0}}, "timeout_ms must be an integer from 1 to 600000, not 0"},
      {{{"name", "OK"}, {"timeout_ms", -5}}, "timeout_ms must be an integer from 1 to 600000, not -5"},
      {{{"name", "OK"}, {"timeout_ms", 600001}}, "timeout_ms must be an integer from 1 to 600000, not 600001"},
      {{{"name", "OK"}, {"timeout_ms", "soon"}}, "timeout_ms must be an integer from 1 to 600000, not \"soon\""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Compact(Json(c.args)));
    EXPECT_EQ(Err(app_->waitForElement(Bg(), c.args)), c.error);
  }
  // None of the ten bad inputs got as far as creating a watch.
  EXPECT_TRUE(a11y_->watches.empty());
}

// The search reaches the watch as find_elements reads it, with the state and the call's deadline;
// a timeout names what was awaited; allowed read-only; cancellation ends a blocked wait.
TEST_F(AccessibilityHandlerTest, WaitForElementSearchesTimeoutsAndResults) {
  // Read-only mode does not stop waiting, and the switch being off is passed on to the watch.
  Load({{"read_only", true}, {"enable_accessibility", false}});
  struct Case {
    Json::Object args;
    std::string error;
  };
  // waitReport is still default here, so every wait times out; state " GONE " is trimmed and
  // matched without regard to case, and the last case uses the 10000 ms default timeout.
  const std::vector<Case> cases = {
      {{{"role", "push button"}, {"name", "OK"}, {"timeout_ms", 1000}},
       "no element with role \"push button\" and name \"OK\" appeared within 1000 ms"},
      {{{"name", "Saving…"}, {"pid", "42"}, {"state", " GONE "}, {"timeout_ms", 20}},
       "an element with name \"Saving…\" of process 42 was still present after 20 ms"},
      {{{"pid", 7}}, "no element of process 7 appeared within 10000 ms"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(Compact(Json(c.args)));
    EXPECT_EQ(Err(app_->waitForElement(Bg(), c.args)), c.error);
  }
  ASSERT_EQ(a11y_->watches.size(), 3u);
  // The second case: the watch always asks for one result, and gone is true.
  const auto& [query, gone] = a11y_->watches[1];
  EXPECT_EQ(query.Name, "Saving…");
  EXPECT_EQ(query.PID, 42);
  EXPECT_EQ(query.MaxResults, 1);
  EXPECT_FALSE(query.SwitchOn);
  EXPECT_TRUE(gone);
  EXPECT_FALSE(a11y_->watches[0].second);
  // deadlineLeft comes from the third case, so it lies just under the 10000 ms default.
  EXPECT_LE(a11y_->deadlineLeft, std::chrono::milliseconds(10000));
  EXPECT_GT(a11y_->deadlineLeft, std::chrono::milliseconds(9000));

  a11y_->waitReport = {true, elementInfo{.ID = ":1.5/b", .Role = "push button", .Name = "OK", .PID = 7}};
  // The report's element is returned as its own name "OK", even though the search was for "ok".
  auto data = Data(app_->waitForElement(Bg(), {{"name", "ok"}}));
  EXPECT_EQ(Compact(data.at("element")), R"({"actions":[],"app":"","description":"","id":":1.5/b","name":"OK",)"
                                         R"("pid":7,"role":"push button","states":[]})");
  EXPECT_TRUE(data.at("elapsed_ms").IsNumber());
  // A met report without an element, as in a gone wait, gives data with no element key.
  a11y_->waitReport = {true, std::nullopt};
  data = Data(app_->waitForElement(Bg(), {{"name", "ok"}, {"state", "gone"}}));
  EXPECT_EQ(data.count("element"), 0u);

  a11y_->block = true;
  // With block set, the watch waits on the cancelled context, and its error text becomes the
  // call's error.
  EXPECT_EQ(Err(app_->waitForElement(Cancelled(), {{"name", "ok"}})), "context canceled");
}

// Without an accessibility backend the element tools say so; status leaves the report out.
TEST_F(HandlerTest, ElementToolsWithoutAccessibility) {
  // The plain fixture builds the application with no accessibility backend, so both element tools
  // refuse before any query.
  EXPECT_EQ(Err(app_->findElements(Bg(), {{"name", "x"}})), "accessibility is not available in this build");
  EXPECT_EQ(Err(app_->waitForElement(Bg(), {{"name", "x"}})), "accessibility is not available in this build");
  // Without an accessibility backend, status has no accessibility key at all.
  EXPECT_EQ(Data(app_->status(Bg(), {})).count("accessibility"), 0u);
}

}  // namespace
}  // namespace talvane::app::testing
