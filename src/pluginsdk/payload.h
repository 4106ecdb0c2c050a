// The params records of host requests and events, and decodePayload that reads an envelope's params into them.
#pragma once

#include <string>
#include <string_view>
#include <tuple>

#include "pluginsdk/records.h"
#include "support/error.h"
#include "support/json.h"
#include "support/json_record.h"

namespace talvane::pluginsdk {

struct LoadParams {
  support::Json::Object Config;
};
struct ConfigUpdateParams {
  support::Json::Object NewConfig;
};
struct ToolExecuteParams {
  std::string Name;
  support::Json::Object Args;
};
struct HookExecuteParams {
  std::string ID;
  HookEvent Event;
};
struct TransmissionSendParams {
  TransmissionTarget Target;
  UnifiedMessage Message;
};
struct EventDeliverParams {
  std::string SubscriptionID;
  RuntimeEvent Event;
};
// The host's answer to an event subscription.
struct SubscribeResult {
  std::string SubscriptionID;
};

// Reads `source` into `destination`. Absent params (null) leave the record
// empty; otherwise the JSON reader's rules apply (members matched ignoring
// case, unknown members ignored, a wrong JSON type fails) and its error is
// returned unchanged.
template <class T>
support::Status decodePayload(const support::Json& source, T& destination) {
  if (source.IsNull()) return {};
  return support::FromJson(source, destination);
}

}  // namespace talvane::pluginsdk

namespace talvane::support {

template <>
struct JsonRecord<pluginsdk::LoadParams> {
  using T = pluginsdk::LoadParams;
  static constexpr std::string_view kName = "loadParams";
  static constexpr auto kFields = std::make_tuple(Field("config", &T::Config));
};
template <>
struct JsonRecord<pluginsdk::ConfigUpdateParams> {
  using T = pluginsdk::ConfigUpdateParams;
  static constexpr std::string_view kName = "configUpdateParams";
  static constexpr auto kFields = std::make_tuple(Field("new_config", &T::NewConfig));
};
template <>
struct JsonRecord<pluginsdk::ToolExecuteParams> {
  using T = pluginsdk::ToolExecuteParams;
  static constexpr std::string_view kName = "toolExecuteParams";
  static constexpr auto kFields = std::make_tuple(Field("name", &T::Name), Field("args", &T::Args));
};
template <>
struct JsonRecord<pluginsdk::HookExecuteParams> {
  using T = pluginsdk::HookExecuteParams;
  static constexpr std::string_view kName = "hookExecuteParams";
  static constexpr auto kFields = std::make_tuple(Field("id", &T::ID), Field("event", &T::Event));
};
template <>
struct JsonRecord<pluginsdk::TransmissionSendParams> {
  using T = pluginsdk::TransmissionSendParams;
  static constexpr std::string_view kName = "transmissionSendParams";
  static constexpr auto kFields = std::make_tuple(Field("target", &T::Target), Field("message", &T::Message));
};
template <>
struct JsonRecord<pluginsdk::EventDeliverParams> {
  using T = pluginsdk::EventDeliverParams;
  static constexpr std::string_view kName = "eventDeliverParams";
  static constexpr auto kFields =
      std::make_tuple(Field("subscription_id", &T::SubscriptionID), Field("event", &T::Event));
};
template <>
struct JsonRecord<pluginsdk::SubscribeResult> {
  using T = pluginsdk::SubscribeResult;
  static constexpr std::string_view kName = "subscribeResult";
  static constexpr auto kFields = std::make_tuple(Field("subscription_id", &T::SubscriptionID));
};

}  // namespace talvane::support
