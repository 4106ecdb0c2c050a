// Shared fixture of the tool handler tests: an application over the recording fake backend with a loaded session.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/fake_backend.h"
#include "pluginsdk/plugin.h"
#include "support/context.h"
#include "support/json.h"
#include "talvane/app/computer_application.h"

namespace talvane::app::testing {

class HandlerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/talvane-handlers-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    Load({});
  }
  void TearDown() override {
    std::error_code ignored;
    std::filesystem::remove_all(dir_, ignored);
  }

  // Replaces the session with one built from `config`; the output directory is the test's own.
  void Load(support::Json::Object config) {
    config.emplace("output_dir", dir_);
    auto err = app_->OnLoad(support::Context::Background(), config);
    ASSERT_FALSE(err.has_value()) << err->Message();
    fake_->ClearCalls();
  }

  // The data of a successful call; fails the test otherwise.
  static support::Json::Object Data(const pluginsdk::ExecuteResult& r) {
    EXPECT_FALSE(r.err.has_value()) << r.err->Message();
    if (r.err || !r.result) return {};
    EXPECT_TRUE(r.result->Success) << r.result->Error;
    return r.result->Data;
  }
  // The error text of a failed call; "" when it did not fail.
  static std::string Err(const pluginsdk::ExecuteResult& r) {
    EXPECT_FALSE(r.result.has_value()) << "a failed call carries no result";
    return r.err ? r.err->Message() : std::string();
  }
  static std::string Compact(const support::Json& value) { return *support::WriteJson(value); }
  static support::Context Bg() { return support::Context::Background(); }
  static support::Context Cancelled() {
    auto [ctx, cancel] = support::WithCancel(support::Context::Background());
    cancel();
    return ctx;
  }
  // The read-only refusal of an operation name.
  static std::string Refusal(const std::string& name) {
    return name + " is disabled because this instance was opened with read_only=true";
  }

  std::vector<std::string> Calls() const { return fake_->CallTexts(); }

  std::shared_ptr<FakeBackend> fake_ = std::make_shared<FakeBackend>();
  std::shared_ptr<computerApplication> app_ = newComputerApplicationWithBackend(fake_);
  std::string dir_;
};

// A handler of the application, for tables over several tools.
using Handler = pluginsdk::ExecuteResult (computerApplication::*)(const support::Context&,
                                                                  const support::Json::Object&);

}  // namespace talvane::app::testing
