// Fuzzes the decoding of every record a host sends: the envelope, the hello answer, the params of each request and event, and the subscription answer; whatever decodes must write and decode back to the same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "pluginbus/envelope.h"
#include "pluginbus/hello.h"
#include "pluginsdk/payload.h"
#include "pluginsdk/records.h"
#include "support/json.h"
#include "support/json_record.h"

namespace {

using namespace talvane;
using support::Json;

// Decodes `source` the way the SDK does; a record that decodes must write, and
// decoding what it wrote must give the same record (its text again).
template <class T>
void CheckRecord(const Json& source) {
  T record{};
  if (pluginsdk::decodePayload(source, record)) return;
  auto text = support::EncodeJson(record);
  if (!text) __builtin_trap();  // a decoded record always has a wire form
  auto again = support::DecodeJson<T>(*text);
  if (!again) __builtin_trap();
  auto textAgain = support::EncodeJson(*again);
  if (!textAgain || *textAgain != *text) __builtin_trap();
}

// Every record that can arrive in the params or result of an envelope.
void CheckPayloadRecords(const Json& source) {
  CheckRecord<pluginsdk::LoadParams>(source);
  CheckRecord<pluginsdk::ConfigUpdateParams>(source);
  CheckRecord<pluginsdk::ToolExecuteParams>(source);
  CheckRecord<pluginsdk::HookExecuteParams>(source);
  CheckRecord<pluginsdk::TransmissionSendParams>(source);
  CheckRecord<pluginsdk::EventDeliverParams>(source);
  CheckRecord<pluginsdk::SubscribeResult>(source);
  CheckRecord<pluginbus::HelloResponse>(source);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  // The envelope as the frame reader decodes a frame's payload.
  auto envelope = support::DecodeJson<pluginbus::Envelope>(text);
  auto parsed = support::ParseJson(text);
  if (!parsed) {
    if (envelope) __builtin_trap();  // text that is not JSON cannot decode
    return 0;
  }
  CheckRecord<pluginbus::Envelope>(*parsed);
  // The whole value as each record, so inputs reach a record without an envelope around it.
  CheckPayloadRecords(*parsed);
  if (envelope) {
    CheckPayloadRecords(envelope->Params);
    CheckPayloadRecords(envelope->Result);
    if (envelope->Error) CheckRecord<pluginbus::EnvelopeErrorPayload>(support::ToJson(*envelope->Error));
  }
  return 0;
}
