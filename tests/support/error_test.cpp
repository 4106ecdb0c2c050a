// Error values: wrapping texts and identity of sentinels through any wrapping.
#include "support/error.h"

#include <gtest/gtest.h>

#include <string>

namespace talvane::support {
namespace {

const Error& Sentinel() {
  static const Error kErr = Error::New("pluginbus: connection closed");
  return kErr;
}

// Wrapping prefixes a context and keeps the cause reachable; identity, not text, decides Is.
TEST(Error, WrapKeepsIdentity) {
  Error wrapped = Sentinel().Wrap("system.hello").Wrap("serve");
  EXPECT_EQ(wrapped.Message(), "serve: system.hello: pluginbus: connection closed");
  EXPECT_TRUE(wrapped.Is(Sentinel()));
  ASSERT_NE(wrapped.Cause(), nullptr);
  EXPECT_EQ(wrapped.Cause()->Message(), "system.hello: pluginbus: connection closed");
  EXPECT_EQ(Sentinel().Cause(), nullptr);

  Error lookalike = Error::New("pluginbus: connection closed");
  EXPECT_FALSE(lookalike.Is(Sentinel()));
  EXPECT_FALSE(Sentinel().Is(wrapped));  // a cause does not contain its wrappers

  Error copy = Sentinel();  // copies share identity
  EXPECT_TRUE(copy.Is(Sentinel()));

  Error custom = Error::Wrapping("decode envelope: bad", Sentinel());
  EXPECT_EQ(custom.Message(), "decode envelope: bad");
  EXPECT_TRUE(custom.Is(Sentinel()));
}

// Status and Result carry either a value or an error.
TEST(Error, StatusAndResult) {
  Result<std::string> ok = std::string("v");
  EXPECT_TRUE(ok.ok());
  EXPECT_EQ(*ok, "v");
  EXPECT_FALSE(ok.status().has_value());
  Result<std::string> failed = Sentinel().Wrap("x");
  ASSERT_FALSE(failed.ok());
  ASSERT_TRUE(failed.status().has_value());
  EXPECT_TRUE(failed.status()->Is(Sentinel()));
}

}  // namespace
}  // namespace talvane::support
