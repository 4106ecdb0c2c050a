// The one message of the plugin bus: Envelope, its flags, metadata and error payload, and their JSON form.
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

namespace talvane::pluginbus {

// What an envelope is; compared case-sensitively. A reply is tied to its call
// by ID alone.
inline constexpr std::string_view kKindRequest = "REQUEST";
inline constexpr std::string_view kKindResponse = "RESPONSE";
inline constexpr std::string_view kKindError = "ERROR";
inline constexpr std::string_view kKindEvent = "EVENT";
inline constexpr std::string_view kKindCancel = "CANCEL";
inline constexpr std::string_view kKindAck = "ACK";

// Whether an observed envelope was read from the stream ("in") or written to it ("out").
enum class EnvelopeDirection { kIn, kOut };
std::string_view EnvelopeDirectionText(EnvelopeDirection direction);

// Delivery flags. This system writes them all false and only carries what it reads.
struct Flags {
  bool OneWay = false;
  bool NeedsAck = false;
  bool Compress = false;
  bool Urgent = false;
};

// The sender's metadata. PluginID and Caps are set on every call this system
// makes; the other members are carried, never set or read.
struct Meta {
  std::string PluginID;
  std::string TraceID;
  uint64_t Seq = 0;
  std::optional<support::Timestamp> Deadline;
  std::vector<std::string> Caps;
  std::string IdemKey;
};

// The failure carried by an ERROR envelope.
struct EnvelopeErrorPayload {
  std::string Code;
  std::string Message;
  bool Retryable = false;
  support::Json::Object Details;
};

// One bus message. Result and Params hold null when they carry no value.
struct Envelope {
  std::string JSONRPC;
  std::string ID;
  std::string ReplyTo;
  std::string Kind;
  std::string Method;
  support::Json Result;
  std::optional<EnvelopeErrorPayload> Error;
  support::Json Params;
  pluginbus::Flags Flags;
  pluginbus::Meta Meta;
};

}  // namespace talvane::pluginbus

namespace talvane::support {

template <>
struct JsonRecord<pluginbus::Flags> {
  using T = pluginbus::Flags;
  static constexpr std::string_view kName = "Flags";
  static constexpr auto kFields = std::make_tuple(
      Field("one_way", &T::OneWay, Omit::kEmpty), Field("needs_ack", &T::NeedsAck, Omit::kEmpty),
      Field("compress", &T::Compress, Omit::kEmpty), Field("urgent", &T::Urgent, Omit::kEmpty));
};

template <>
struct JsonRecord<pluginbus::Meta> {
  using T = pluginbus::Meta;
  static constexpr std::string_view kName = "Meta";
  static constexpr auto kFields = std::make_tuple(
      Field("plugin_id", &T::PluginID, Omit::kEmpty), Field("trace_id", &T::TraceID, Omit::kEmpty),
      Field("seq", &T::Seq, Omit::kEmpty), Field("deadline", &T::Deadline, Omit::kEmpty),
      Field("caps", &T::Caps, Omit::kEmpty), Field("idem_key", &T::IdemKey, Omit::kEmpty));
};

template <>
struct JsonRecord<pluginbus::EnvelopeErrorPayload> {
  using T = pluginbus::EnvelopeErrorPayload;
  static constexpr std::string_view kName = "EnvelopeErrorPayload";
  static constexpr auto kFields =
      std::make_tuple(Field("code", &T::Code), Field("message", &T::Message), Field("retryable", &T::Retryable),
                      Field("details", &T::Details, Omit::kEmpty));
};

template <>
struct JsonRecord<pluginbus::Envelope> {
  using T = pluginbus::Envelope;
  static constexpr std::string_view kName = "Envelope";
  static constexpr auto kFields = std::make_tuple(
      Field("jsonrpc", &T::JSONRPC), Field("id", &T::ID, Omit::kEmpty), Field("reply_to", &T::ReplyTo, Omit::kEmpty),
      Field("kind", &T::Kind), Field("method", &T::Method, Omit::kEmpty), Field("result", &T::Result, Omit::kEmpty),
      Field("error", &T::Error, Omit::kEmpty), Field("params", &T::Params, Omit::kEmpty),
      Field("flags", &T::Flags), Field("meta", &T::Meta));
};

}  // namespace talvane::support
