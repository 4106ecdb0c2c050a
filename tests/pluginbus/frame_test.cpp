// Tests of the frame codec: length limits, end-of-stream rules, decoding, exact encodings and the writer's lock and failure.
#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "bus_test_util.h"
#include "pluginbus/envelope.h"
#include "pluginbus/frame_reader.h"
#include "pluginbus/frame_writer.h"
#include "pluginbus/hello.h"
#include "support/json_record.h"

namespace talvane::pluginbus {
namespace {

using testing::Frame;
using testing::FrameHeader;
using testing::ScriptedStream;

// A compact envelope padded with blanks to exactly `size` bytes.
std::string PaddedPayload(size_t size) {
  std::string payload = R"({"kind":"RESPONSE"})";
  payload.resize(size, ' ');
  return payload;
}

// Lengths 1..16 MiB are read; 0 and anything larger fail before a payload byte is read.
TEST(FrameReaderTest, FrameLengthLimits) {
  struct Case {
    const char* name;
    uint32_t length;
    const char* wantError;  // nullptr: accepted
  };
  const Case kCases[] = {
      {"limit_accepted", 16777216, nullptr},
      {"one_over_limit", 16777217, "invalid frame length 16777217"},
      {"zero", 0, "invalid frame length 0"},
      {"all_ones", 0xFFFFFFFF, "invalid frame length 4294967295"},
  };
  const support::Error payloadRead = support::Error::New("payload was read");
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> chunks{FrameHeader(c.length)};
    if (!c.wantError) chunks.push_back(PaddedPayload(c.length));
    // Once the script runs out, any further read fails with `payloadRead`.
    auto stream = std::make_shared<ScriptedStream>(chunks, payloadRead);
    FrameReader reader(stream);
    auto got = reader.ReadEnvelope();
    if (c.wantError) {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(got.error().Message(), c.wantError);
      EXPECT_EQ(stream->Reads(), 1);
    } else {
      ASSERT_TRUE(got.ok()) << got.error().Message();
      EXPECT_EQ(got->Kind, "RESPONSE");
    }
  }
}

// The stream's end is clean at a frame boundary and right after a header, unexpected inside either; other errors pass unchanged.
TEST(FrameReaderTest, EndOfStreamConditions) {
  const std::string frame = Frame(R"({"kind":"ACK"})");
  const support::Error broken = support::Error::New("broken pipe");
  struct Case {
    const char* name;
    std::string bytes;
    support::Error end;
    support::Error want;
  };
  const Case kCases[] = {
      {"empty_stream", "", support::ErrEOF(), support::ErrEOF()},
      {"inside_header", frame.substr(0, 3), support::ErrEOF(), support::ErrUnexpectedEOF()},
      {"after_header", frame.substr(0, 4), support::ErrEOF(), support::ErrEOF()},
      {"inside_payload", frame.substr(0, 9), support::ErrEOF(), support::ErrUnexpectedEOF()},
      {"stream_error_inside_payload", frame.substr(0, 9), broken, broken},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> chunks;
    if (!c.bytes.empty()) chunks.push_back(c.bytes);
    FrameReader reader(std::make_shared<ScriptedStream>(chunks, c.end));
    auto got = reader.ReadEnvelope();
    ASSERT_FALSE(got.ok());
    EXPECT_TRUE(got.error().Is(c.want)) << got.error().Message();
    EXPECT_EQ(got.error().Message(), c.want.Message());
  }
}

// Frames decode the same however the stream splits them: byte by byte, inside the header, or two in one read.
TEST(FrameReaderTest, AwkwardSplits) {
  const std::string bytes = Frame(R"({"kind":"REQUEST","id":"a","method":"m1"})") +
                            Frame(R"({"kind":"EVENT","reply_to":"a","params":{"n":2}})");
  std::vector<std::string> byteByByte;
  for (char c : bytes) byteByByte.emplace_back(1, c);
  struct Case {
    const char* name;
    std::vector<std::string> chunks;
  };
  const Case kCases[] = {
      {"byte_by_byte", byteByByte},
      {"header_split", {bytes.substr(0, 2), bytes.substr(2, 5), bytes.substr(7)}},
      {"second_header_split", {bytes.substr(0, 50), bytes.substr(50, 2), bytes.substr(52)}},
      {"two_frames_one_read", {bytes}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    FrameReader reader(std::make_shared<ScriptedStream>(c.chunks));
    auto first = reader.ReadEnvelope();
    ASSERT_TRUE(first.ok()) << first.error().Message();
    EXPECT_EQ(first->Method, "m1");
    auto second = reader.ReadEnvelope();
    ASSERT_TRUE(second.ok()) << second.error().Message();
    EXPECT_EQ(second->ReplyTo, "a");
    EXPECT_EQ(second->Params, support::Json(support::Json::Object{{"n", 2}}));
    auto end = reader.ReadEnvelope();
    ASSERT_FALSE(end.ok());
    EXPECT_TRUE(end.error().Is(support::ErrEOF()));
  }
}

// A payload larger than the read buffer arrives whole, however the stream hands it out.
TEST(FrameReaderTest, PayloadLargerThanBuffer) {
  const std::string big(200000, 'x');
  const std::string bytes = Frame(R"({"kind":"EVENT","method":")" + big + R"("})");
  std::vector<std::string> chunks;
  for (size_t at = 0; at < bytes.size(); at += 70001) chunks.push_back(bytes.substr(at, 70001));
  FrameReader reader(std::make_shared<ScriptedStream>(chunks));
  auto got = reader.ReadEnvelope();
  ASSERT_TRUE(got.ok()) << got.error().Message();
  EXPECT_EQ(got->Method, big);
}

// Payload decoding: null is an empty envelope, keys match ignoring case, and anything not one envelope object fails with "decode envelope: ".
TEST(FrameReaderTest, DecodesPayloads) {
  {
    FrameReader reader(std::make_shared<ScriptedStream>(std::vector<std::string>{Frame("null")}));
    auto got = reader.ReadEnvelope();
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_TRUE(got->JSONRPC.empty() && got->ID.empty() && got->Kind.empty() && got->Method.empty());
    EXPECT_TRUE(got->Result.IsNull() && got->Params.IsNull() && !got->Error.has_value());
    EXPECT_FALSE(got->Flags.OneWay || got->Flags.NeedsAck || got->Flags.Compress || got->Flags.Urgent);
    EXPECT_TRUE(got->Meta.PluginID.empty() && got->Meta.Caps.empty() && got->Meta.Seq == 0 &&
                !got->Meta.Deadline.has_value());
  }
  {
    const std::string payload =
        R"( {"JSONRPC":"2.0","Kind":"ERROR","id":"old","id":"7","unknown":[1],"error":{"Code":"INTERNAL",)"
        R"("message":"boom","retryable":true},"flags":{"urgent":true},"meta":{"seq":5,"caps":["a"],)"
        R"("deadline":"2024-05-06T07:08:09.5+02:00"}} )";
    FrameReader reader(std::make_shared<ScriptedStream>(std::vector<std::string>{Frame(payload)}));
    auto got = reader.ReadEnvelope();
    ASSERT_TRUE(got.ok()) << got.error().Message();
    EXPECT_EQ(got->JSONRPC, "2.0");
    EXPECT_EQ(got->Kind, "ERROR");
    EXPECT_EQ(got->ID, "7");
    ASSERT_TRUE(got->Error.has_value());
    EXPECT_EQ(got->Error->Code, "INTERNAL");
    EXPECT_TRUE(got->Error->Retryable);
    EXPECT_TRUE(got->Flags.Urgent);
    EXPECT_EQ(got->Meta.Seq, 5u);
    EXPECT_EQ(got->Meta.Caps, std::vector<std::string>{"a"});
    ASSERT_TRUE(got->Meta.Deadline.has_value());
    EXPECT_EQ(support::FormatRFC3339Nano(*got->Meta.Deadline), "2024-05-06T07:08:09.5+02:00");
  }
  const char* kBad[] = {
      R"({"kind":"ACK"}{"kind":"ACK"})",   // a trailing second object
      R"({"kind":"ACK","id":5})",          // a number where text belongs
      R"({"flags":"urgent"})",             // text where an object belongs
      R"({"meta":{"deadline":"tuesday"}})",  // not RFC 3339
      R"([1,2])",
      R"({"kind":)",
  };
  for (const char* payload : kBad) {
    SCOPED_TRACE(payload);
    FrameReader reader(std::make_shared<ScriptedStream>(std::vector<std::string>{Frame(payload)}));
    auto got = reader.ReadEnvelope();
    ASSERT_FALSE(got.ok());
    EXPECT_EQ(got.error().Message().rfind("decode envelope: ", 0), 0u) << got.error().Message();
    ASSERT_NE(got.error().Cause(), nullptr);
    EXPECT_EQ("decode envelope: " + got.error().Cause()->Message(), got.error().Message());
  }
}

Envelope CancelFor(const std::string& id) {
  Envelope e;
  e.JSONRPC = "2.0";
  e.ID = id;
  e.ReplyTo = id;
  e.Kind = std::string(kKindCancel);
  return e;
}

// Envelopes are written as one frame in table order with the omission rules: flags and meta always, retryable even when false.
TEST(FrameWriterTest, ExactEncodings) {
  Envelope onlyKind;
  onlyKind.Kind = std::string(kKindResponse);
  Envelope error;
  error.JSONRPC = "2.0";
  error.ID = "1";
  error.Kind = std::string(kKindError);
  error.Error = EnvelopeErrorPayload{"INTERNAL", "boom <&>", false, {}};
  Envelope full;
  full.JSONRPC = "2.0";
  full.ID = "i";
  full.Kind = std::string(kKindRequest);
  full.Method = "tool.execute";
  full.Result = support::Json(3.0);
  full.Params = support::ToJson(HelloRequest{"talvane", "talvane", "", 1, "", {"tool.register"}, {}});
  full.Flags.NeedsAck = true;
  full.Meta.PluginID = "p";
  full.Meta.Seq = 9;
  full.Meta.Caps = {"c"};
  struct Case {
    const char* name;
    Envelope envelope;
    std::string want;
  };
  const Case kCases[] = {
      {"only_kind", onlyKind, R"({"jsonrpc":"","kind":"RESPONSE","flags":{},"meta":{}})"},
      {"cancel", CancelFor("X"), R"({"jsonrpc":"2.0","id":"X","reply_to":"X","kind":"CANCEL","flags":{},"meta":{}})"},
      {"error_not_retryable", error,
       R"({"jsonrpc":"2.0","id":"1","kind":"ERROR","error":{"code":"INTERNAL","message":"boom \u003c\u0026\u003e",)"
       R"("retryable":false},"flags":{},"meta":{}})"},
      {"full", full,
       R"({"jsonrpc":"2.0","id":"i","kind":"REQUEST","method":"tool.execute","result":3,)"
       R"("params":{"plugin_id":"talvane","name":"talvane","protocol_version":1,"caps_want":["tool.register"]},)"
       R"("flags":{"needs_ack":true},"meta":{"plugin_id":"p","seq":9,"caps":["c"]}})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto stream = std::make_shared<ScriptedStream>();
    FrameWriter writer(stream);
    ASSERT_FALSE(writer.WriteEnvelope(c.envelope));
    // One write call: header and payload leave together in one flush.
    ASSERT_EQ(stream->Writes().size(), 1u);
    EXPECT_EQ(stream->Written(), Frame(c.want));
  }
}

// The writer takes up to 16 MiB of encoding and refuses one byte more, or an unencodable envelope, without writing anything.
TEST(FrameWriterTest, RefusesWithoutWriting) {
  Envelope base;
  base.Params = support::Json("");
  const size_t overhead = support::EncodeJson(base)->size();
  auto sized = [&](size_t encoded) {
    Envelope e = base;
    e.Params = support::Json(std::string(encoded - overhead, 'a'));
    return e;
  };
  Envelope nan;
  nan.Params = support::Json(std::nan(""));
  struct Case {
    const char* name;
    Envelope envelope;
    std::string wantPrefix;  // empty: written
  };
  const Case kCases[] = {
      {"at_limit", sized(16777216), ""},
      {"one_over", sized(16777217), "frame too large: 16777217 (max 16777216)"},
      {"not_encodable", nan, "encode envelope: "},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto stream = std::make_shared<ScriptedStream>();
    FrameWriter writer(stream);
    auto err = writer.WriteEnvelope(c.envelope);
    if (c.wantPrefix.empty()) {
      ASSERT_FALSE(err) << err->Message();
      EXPECT_EQ(stream->Written().size(), 4u + 16777216u);
      EXPECT_EQ(stream->Written().substr(0, 4), FrameHeader(16777216));
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err->Message().substr(0, c.wantPrefix.size()), c.wantPrefix);
      EXPECT_TRUE(stream->Writes().empty());
    }
  }
}

// Frames from two tasks at once come out whole, one after the other, also when each needs several writes.
TEST(FrameWriterTest, ConcurrentWritersNeverInterleave) {
  auto stream = std::make_shared<ScriptedStream>();
  FrameWriter writer(stream);
  constexpr int kFrames = 20;
  auto writeMany = [&](char fill) {
    for (int i = 0; i < kFrames; ++i) {
      Envelope e;
      e.Kind = std::string(kKindEvent);
      e.Method = std::string(150000 + i, fill);  // larger than the 64 KiB buffer
      ASSERT_FALSE(writer.WriteEnvelope(e));
    }
  };
  std::thread a(writeMany, 'a');
  std::thread b(writeMany, 'b');
  a.join();
  b.join();
  FrameReader reader(std::make_shared<ScriptedStream>(std::vector<std::string>{stream->Written()}));
  int seen[2] = {0, 0};
  for (int i = 0; i < 2 * kFrames; ++i) {
    auto got = reader.ReadEnvelope();
    ASSERT_TRUE(got.ok()) << got.error().Message();
    ASSERT_FALSE(got->Method.empty());
    char fill = got->Method[0];
    ASSERT_TRUE(fill == 'a' || fill == 'b');
    EXPECT_EQ(got->Method, std::string(150000 + seen[fill - 'a'], fill));
    ++seen[fill - 'a'];
  }
  EXPECT_EQ(seen[0], kFrames);
  EXPECT_EQ(seen[1], kFrames);
  EXPECT_FALSE(reader.ReadEnvelope().ok());
}

// The first write failure sticks: later frames return that same error and write nothing.
TEST(FrameWriterTest, WriteFailureSticks) {
  auto stream = std::make_shared<ScriptedStream>();
  FrameWriter writer(stream);
  const support::Error broken = support::Error::New("write: broken pipe");
  ASSERT_FALSE(writer.WriteEnvelope(CancelFor("1")));
  stream->FailWrites(broken);
  auto first = writer.WriteEnvelope(CancelFor("2"));
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->Is(broken));
  EXPECT_EQ(first->Message(), "write: broken pipe");

  stream->FailWrites(support::Error::New("other"));  // a different error must not show up
  auto second = writer.WriteEnvelope(CancelFor("3"));
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->Is(broken));
  EXPECT_EQ(stream->Writes().size(), 1u);
}

// The handshake records keep their omission rules: a request omits what is empty, a response writes everything.
TEST(HelloRecordsTest, Encodings) {
  HelloRequest request;
  request.PluginID = "";
  EXPECT_EQ(*support::EncodeJson(request), R"({"plugin_id":""})");
  EXPECT_EQ(*support::EncodeJson(HelloResponse{}),
            R"({"protocol_version":0,"server_version":"","server_time":"","caps_granted":[],)"
            R"("heartbeat_interval":0,"max_frame_bytes":0})");
  auto decoded = support::DecodeJson<HelloResponse>(R"({"caps_granted":["tool.register"],"max_frame_bytes":1})");
  ASSERT_TRUE(decoded.ok()) << decoded.error().Message();
  EXPECT_EQ(decoded->CapsGranted, std::vector<std::string>{"tool.register"});
}

}  // namespace
}  // namespace talvane::pluginbus
