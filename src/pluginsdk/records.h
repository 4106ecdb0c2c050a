// The records a plugin exchanges with the host (tools, results, hooks, events, messages) and their JSON field tables.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "support/json.h"
#include "support/json_record.h"
#include "support/timestamp.h"

namespace talvane::pluginsdk {

// One parameter of a tool, as announced to the host.
struct ToolParam {
  std::string Name;
  std::string Type;  // the JSON type word of the value: "string", "integer", ...
  std::string Description;
  bool Required = false;  // written also when false
  std::vector<std::string> Enum;
  // Null means "no default"; any other value, also false, 0 or "", is written.
  support::Json Default;
  support::Json::Object Items;       // schema of list items
  support::Json::Object Properties;  // schema of object members
};

// A tool as announced to the host.
struct ToolDef {
  std::string Name;
  std::string Description;
  std::vector<ToolParam> Parameters;
  std::optional<std::string> ParallelGroup;  // a present empty text is written
  bool Internal = false;
  bool CleanupSupported = false;
};

// The outcome of one tool call.
struct ToolResult {
  bool Success = false;
  std::string Output;
  support::Json::Object Data;
  std::string Error;
  std::optional<int64_t> TokenHint;
};

// Names the kind of a hook; no values are fixed here.
using HookType = std::string;

// A hook as announced to the host.
struct HookDefinition {
  std::string ID;
  HookType Type;
  std::string ToolName;
  bool Async = false;
  int64_t Priority = 0;
  double TimeoutSeconds = 0;
  std::string OnTimeout;
  std::string OnError;
};

// What the host passes to a hook.
struct HookEvent {
  std::string Name;
  std::string Phase;
  support::Json::Object Payload;
  std::string ChainID;
  std::string TraceID;
  support::Timestamp Time;  // always written, the zero time included
};

// A hook's answer.
struct HookDecision {
  std::string Decision;
  std::string Reason;
  support::Json::Object Modify;
  support::Json::Object Metadata;
};

// An event the host delivers to a subscriber.
struct RuntimeEvent {
  std::string Type;
  support::Json::Object Data;
  std::string Source;
  std::string EventID;
  std::string Timestamp;  // as the host wrote it; not parsed
};

// An outgoing message for a platform transmission plugin.
struct UnifiedMessage {
  std::vector<support::Json::Object> Parts;  // always written, also when empty
  support::Json::Object Metadata;
};

// Where a transmitted message goes.
struct TransmissionTarget {
  std::string Platform;
  std::optional<std::string> PlatformUserID;
  std::optional<std::string> PlatformChatID;
};

// The outcome of a transmission.
struct SendResult {
  bool Success = false;
  std::optional<std::string> PlatformMessageID;
  std::optional<std::string> Error;
};

}  // namespace talvane::pluginsdk

namespace talvane::support {

template <>
struct JsonRecord<pluginsdk::ToolParam> {
  using T = pluginsdk::ToolParam;
  static constexpr std::string_view kName = "ToolParam";
  static constexpr auto kFields = std::make_tuple(
      Field("name", &T::Name), Field("type", &T::Type), Field("description", &T::Description),
      Field("required", &T::Required), Field("enum", &T::Enum, Omit::kEmpty),
      Field("default", &T::Default, Omit::kEmpty), Field("items", &T::Items, Omit::kEmpty),
      Field("properties", &T::Properties, Omit::kEmpty));
};

template <>
struct JsonRecord<pluginsdk::ToolDef> {
  using T = pluginsdk::ToolDef;
  static constexpr std::string_view kName = "ToolDef";
  static constexpr auto kFields = std::make_tuple(
      Field("name", &T::Name), Field("description", &T::Description),
      Field("parameters", &T::Parameters, Omit::kEmpty),
      Field("parallel_group", &T::ParallelGroup, Omit::kEmpty),
      Field("internal", &T::Internal, Omit::kEmpty),
      Field("cleanup_supported", &T::CleanupSupported, Omit::kEmpty));
};

template <>
struct JsonRecord<pluginsdk::ToolResult> {
  using T = pluginsdk::ToolResult;
  static constexpr std::string_view kName = "ToolResult";
  static constexpr auto kFields = std::make_tuple(
      Field("success", &T::Success), Field("output", &T::Output, Omit::kEmpty),
      Field("data", &T::Data, Omit::kEmpty), Field("error", &T::Error, Omit::kEmpty),
      Field("token_hint", &T::TokenHint, Omit::kEmpty));
};

template <>
struct JsonRecord<pluginsdk::HookDefinition> {
  using T = pluginsdk::HookDefinition;
  static constexpr std::string_view kName = "HookDefinition";
  static constexpr auto kFields = std::make_tuple(
      Field("id", &T::ID), Field("type", &T::Type), Field("tool_name", &T::ToolName),
      Field("async", &T::Async, Omit::kEmpty), Field("priority", &T::Priority, Omit::kEmpty),
      Field("timeout_seconds", &T::TimeoutSeconds, Omit::kEmpty),
      Field("on_timeout", &T::OnTimeout, Omit::kEmpty), Field("on_error", &T::OnError, Omit::kEmpty));
};

template <>
struct JsonRecord<pluginsdk::HookEvent> {
  using T = pluginsdk::HookEvent;
  static constexpr std::string_view kName = "HookEvent";
  static constexpr auto kFields = std::make_tuple(
      Field("name", &T::Name), Field("phase", &T::Phase), Field("payload", &T::Payload, Omit::kEmpty),
      Field("chain_id", &T::ChainID, Omit::kEmpty), Field("trace_id", &T::TraceID, Omit::kEmpty),
      Field("time", &T::Time));
};

template <>
struct JsonRecord<pluginsdk::HookDecision> {
  using T = pluginsdk::HookDecision;
  static constexpr std::string_view kName = "HookDecision";
  static constexpr auto kFields = std::make_tuple(
      Field("decision", &T::Decision), Field("reason", &T::Reason, Omit::kEmpty),
      Field("modify", &T::Modify, Omit::kEmpty), Field("metadata", &T::Metadata, Omit::kEmpty));
};

template <>
struct JsonRecord<pluginsdk::RuntimeEvent> {
  using T = pluginsdk::RuntimeEvent;
  static constexpr std::string_view kName = "RuntimeEvent";
  static constexpr auto kFields = std::make_tuple(
      Field("type", &T::Type), Field("data", &T::Data, Omit::kEmpty),
      Field("source", &T::Source, Omit::kEmpty), Field("event_id", &T::EventID, Omit::kEmpty),
      Field("timestamp", &T::Timestamp, Omit::kEmpty));
};

template <>
struct JsonRecord<pluginsdk::UnifiedMessage> {
  using T = pluginsdk::UnifiedMessage;
  static constexpr std::string_view kName = "UnifiedMessage";
  static constexpr auto kFields =
      std::make_tuple(Field("parts", &T::Parts), Field("metadata", &T::Metadata, Omit::kEmpty));
};

template <>
struct JsonRecord<pluginsdk::TransmissionTarget> {
  using T = pluginsdk::TransmissionTarget;
  static constexpr std::string_view kName = "TransmissionTarget";
  static constexpr auto kFields = std::make_tuple(
      Field("platform", &T::Platform), Field("platform_user_id", &T::PlatformUserID, Omit::kEmpty),
      Field("platform_chat_id", &T::PlatformChatID, Omit::kEmpty));
};

template <>
struct JsonRecord<pluginsdk::SendResult> {
  using T = pluginsdk::SendResult;
  static constexpr std::string_view kName = "SendResult";
  static constexpr auto kFields = std::make_tuple(
      Field("success", &T::Success), Field("platform_message_id", &T::PlatformMessageID, Omit::kEmpty),
      Field("error", &T::Error, Omit::kEmpty));
};

}  // namespace talvane::support
