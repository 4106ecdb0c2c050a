// Tests of the keyboard and clipboard tools and of modifier normalisation against the recording fake backend.
#include <gtest/gtest.h>

#include <atomic>

#include "handler_fixture.h"

namespace talvane::app::testing {
namespace {

using support::Json;
using Texts = std::vector<std::string>;

std::string Repeat(const std::string& unit, size_t n) {
  std::string out;
  out.reserve(unit.size() * n);
  for (size_t i = 0; i < n; ++i) out += unit;
  return out;
}

class KeyboardTools : public HandlerTest {};

// Modifier names are trimmed, lowered and aliased; blanks are dropped and the first occurrence of each is kept.
TEST(NormalizeModifiers, AliasesAndDeduplicates) {
  struct Case {
    Texts in, want;
  };
  const Case cases[] = {
      {{"Ctrl", " control ", "CMD", "meta", ""}, {"control", "cmd"}},
      {{"WIN", "super", "Windows", "Option", "alt", "shift", "hyper"}, {"cmd", "alt", "shift", "hyper"}},
      {{" ", "\t"}, {}},
      {{}, {}},
  };
  for (const Case& c : cases) EXPECT_EQ(normalizeModifiers(c.in), c.want);
}

// type_text types or pastes the untrimmed default text form and reports the lowered method and the character count.
TEST_F(KeyboardTools, TypeTextMethodsAndText) {
  struct Case {
    const char* name;
    Json::Object args;
    Texts want;
    const char* wantData;
  };
  const Case cases[] = {
      {"paste_in_capitals", {{"text", "hi"}, {"method", "PASTE"}}, {"PasteText(hi)"},
       R"({"characters":2,"method":"paste"})"},
      {"unknown_method_types", {{"text", "hi"}, {"method", "fast"}}, {"TypeText(hi,0)"},
       R"({"characters":2,"method":"fast"})"},
      {"number_text", {{"text", 42}}, {"TypeText(42,0)"}, R"({"characters":2,"method":"type"})"},
      {"blanks_kept_interval_capped", {{"text", " é\n"}, {"interval_ms", 50000}}, {"TypeText( é\n,10000)"},
       R"({"characters":3,"method":"type"})"},
      {"negative_interval", {{"text", "a"}, {"interval_ms", -4}}, {"TypeText(a,0)"},
       R"({"characters":1,"method":"type"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->ClearCalls();
    EXPECT_EQ(Compact(Json(Data(app_->typeText(Bg(), c.args)))), c.wantData);
    EXPECT_EQ(Calls(), c.want);
  }
}

// A missing or null text is refused rather than typed as "<nil>".
TEST_F(KeyboardTools, TypeTextRequiresText) {
  EXPECT_EQ(Err(app_->typeText(Bg(), {})), "text is required");
  EXPECT_EQ(Err(app_->typeText(Bg(), {{"text", nullptr}, {"method", "paste"}})), "text is required");
  EXPECT_TRUE(Calls().empty());
}

// The character limit counts code points, not bytes; a text of exactly the limit passes, one more types nothing.
TEST_F(KeyboardTools, TypeTextCharacterLimit) {
  EXPECT_EQ(Err(app_->typeText(Bg(), {{"text", Repeat("a", 20001)}})),
            "text contains 20001 characters, exceeding configured limit 20000");
  EXPECT_TRUE(Calls().empty());
  const std::string chinese = Repeat("中", 20000);  // 60000 bytes
  EXPECT_EQ(Data(app_->typeText(Bg(), {{"text", chinese}}))["characters"], Json(20000));
  ASSERT_EQ(fake_->CallsOf("TypeText").size(), 1u);
  EXPECT_EQ(fake_->CallsOf("TypeText")[0].args.at("text"), Json(chinese));

  Load({{"max_type_chars", 3}});
  EXPECT_EQ(Err(app_->typeText(Bg(), {{"text", "abcd"}, {"method", "paste"}})),
            "text contains 4 characters, exceeding configured limit 3");
  Data(app_->typeText(Bg(), {{"text", "abc"}, {"method", "paste"}}));
}

// key_press lowers the key, normalises modifiers and reports them, an empty list included.
TEST_F(KeyboardTools, KeyPressArguments) {
  struct Case {
    const char* name;
    Json::Object args;
    Texts want;
    const char* wantData;  // nullptr: fails with wantErr
    const char* wantErr;
  };
  const Case cases[] = {
      {"shortcut", {{"key", "S"}, {"modifiers", Json::Array{"Ctrl"}}}, {"KeyPress(s,[control])"},
       R"({"key":"s","modifiers":["control"],"repeat":1})", nullptr},
      {"no_modifiers", {{"key", "enter"}}, {"KeyPress(enter,[])"}, R"({"key":"enter","modifiers":[],"repeat":1})",
       nullptr},
      {"blank_key", {{"key", " "}}, {}, nullptr, "key is required"},
      {"missing_key", {{"modifiers", Json::Array{"ctrl"}}}, {}, nullptr, "key is required"},
      {"modifiers_not_a_list", {{"key", "a"}, {"modifiers", "ctrl"}}, {}, nullptr,
       "modifiers must be an array of strings"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fake_->ClearCalls();
    auto r = app_->keyPress(Bg(), c.args);
    if (c.wantData) EXPECT_EQ(Compact(Json(Data(r))), c.wantData);
    else EXPECT_EQ(Err(r), c.wantErr);
    EXPECT_EQ(Calls(), c.want);
  }
  // The result output lists the modifiers as an empty list, never null.
  auto r = app_->keyPress(Bg(), {{"key", "tab"}});
  ASSERT_TRUE(r.result.has_value());
  EXPECT_NE(r.result->Output.find("\"modifiers\": []"), std::string::npos) << r.result->Output;
}

// Repetition is clamped to 1..100 taps, with no pause after the last tap, and stops when the call is cancelled.
TEST_F(KeyboardTools, KeyPressRepetition) {
  EXPECT_EQ(Data(app_->keyPress(Bg(), {{"key", "a"}, {"repeat", 500}, {"interval_ms", 0}}))["repeat"], Json(100));
  EXPECT_EQ(fake_->CallsOf("KeyPress").size(), 100u);
  fake_->ClearCalls();
  EXPECT_EQ(Data(app_->keyPress(Bg(), {{"key", "a"}, {"repeat", -2}}))["repeat"], Json(1));
  EXPECT_EQ(fake_->CallsOf("KeyPress").size(), 1u);

  for (int cancelAt : {3, 2}) {
    SCOPED_TRACE(cancelAt);
    auto [ctx, cancel] = support::WithCancel(Bg());
    std::atomic<int> taps{0};
    fake_->SetHook("KeyPress", [&, cancel = cancel](const support::Context&, const FakeCall&) -> support::Status {
      if (++taps == cancelAt) cancel();
      return {};
    });
    auto r = app_->keyPress(ctx, {{"key", "tab"}, {"repeat", 3}, {"interval_ms", 5}});
    // Cancelled during the third tap: nothing is left to wait for, so the call succeeds.
    if (cancelAt == 3) EXPECT_EQ(Data(r)["repeat"], Json(3));
    else EXPECT_EQ(Err(r), "context canceled");
    EXPECT_EQ(taps.load(), cancelAt);
  }
}

// key_toggle needs a key and state down or up, and passes the direction with the normalised modifiers.
TEST_F(KeyboardTools, KeyToggle) {
  EXPECT_EQ(Compact(Json(Data(app_->keyToggle(Bg(), {{"key", "Shift"}, {"state", "DOWN"}})))),
            R"({"key":"shift","modifiers":[],"state":"down"})");
  EXPECT_EQ(Compact(Json(Data(app_->keyToggle(
                Bg(), {{"key", "a"}, {"state", "up"}, {"modifiers", Json::Array{"option", "ALT"}}})))),
            R"({"key":"a","modifiers":["alt"],"state":"up"})");
  EXPECT_EQ(Calls(), (Texts{"KeyToggle(shift,[],true)", "KeyToggle(a,[alt],false)"}));
  fake_->ClearCalls();
  for (const Json::Object& args : {Json::Object{{"key", "shift"}}, Json::Object{{"state", "up"}},
                                   Json::Object{{"key", "shift"}, {"state", "held"}}}) {
    EXPECT_EQ(Err(app_->keyToggle(Bg(), args)), "key and state=down|up are required");
  }
  EXPECT_EQ(Err(app_->keyToggle(Bg(), {{"key", "a"}, {"state", "up"}, {"modifiers", 3}})),
            "modifiers must be an array of strings");
  EXPECT_TRUE(Calls().empty());
}

// Clipboard write then read round-trips the text and counts characters; a missing text clears the clipboard.
TEST_F(KeyboardTools, ClipboardReadAndWrite) {
  EXPECT_EQ(Compact(Json(Data(app_->clipboard(Bg(), {{"action", "write"}, {"text", "héllo"}})))),
            R"({"characters":5,"written":true})");
  EXPECT_EQ(Compact(Json(Data(app_->clipboard(Bg(), {{"action", " READ "}})))),
            R"({"characters":5,"text":"héllo"})");
  EXPECT_EQ(Compact(Json(Data(app_->clipboard(Bg(), {{"action", "write"}, {"text", " 1e+06 "}})))),
            R"({"characters":7,"written":true})");
  EXPECT_EQ(Compact(Json(Data(app_->clipboard(Bg(), {{"action", "write"}})))), R"({"characters":0,"written":true})");
  EXPECT_EQ(Calls(), (Texts{"ClipboardWrite(héllo)", "ClipboardRead()", "ClipboardWrite( 1e+06 )", "ClipboardWrite()"}));
  fake_->ClearCalls();
  EXPECT_EQ(Err(app_->clipboard(Bg(), {{"action", "copy"}})), "action must be read or write");
  EXPECT_EQ(Err(app_->clipboard(Bg(), {})), "action must be read or write");
  EXPECT_TRUE(Calls().empty());
}

// In a read-only session the typing tools and clipboard writes are refused by name; reads and bad actions are not.
TEST_F(KeyboardTools, ReadOnlyRefusals) {
  Load({{"read_only", "true"}});
  const std::pair<const char*, Handler> guarded[] = {
      {"type_text", &computerApplication::typeText},
      {"key_press", &computerApplication::keyPress},
      {"key_toggle", &computerApplication::keyToggle},
  };
  for (const auto& [name, handler] : guarded) EXPECT_EQ(Err(((*app_).*handler)(Bg(), {})), Refusal(name)) << name;
  EXPECT_EQ(Err(app_->clipboard(Bg(), {{"action", "Write"}, {"text", "x"}})), Refusal("clipboard write"));
  EXPECT_TRUE(Calls().empty());
  fake_->SetClipboard("kept");
  EXPECT_EQ(Data(app_->clipboard(Bg(), {{"action", "Read"}}))["text"], Json("kept"));
  EXPECT_EQ(Err(app_->clipboard(Bg(), {{"action", "copy"}})), "action must be read or write");
}

}  // namespace
}  // namespace talvane::app::testing
