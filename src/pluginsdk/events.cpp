// Runtime events: subscribing with the host and handing each "event.deliver" to its subscription's handler on a thread of its own.
#include <utility>

#include "pluginbus/conn.h"
#include "pluginsdk/payload.h"
#include "pluginsdk/sdk.h"
#include "support/json_record.h"

namespace talvane::pluginsdk {

using support::Json;

// Only "event.deliver" envelopes are handled; any other event method, and a payload that fails to
// decode, is dropped without a reply, since events are not answered.
void SDK::handleEvent(const pluginbus::Envelope& envelope) {
  if (envelope.Method != "event.deliver") return;
  EventDeliverParams params;
  if (auto err = decodePayload(envelope.Params, params)) {
    log.Warn("pluginsdk.event_decode_failed", {{"err", err->Message()}});
    return;
  }
  EventHandler handler;
  {
    // The handler is copied under mu, so an unsubscribe that erases the map entry meanwhile cannot
    // pull it out from under this delivery.
    std::lock_guard<std::mutex> lock(mu);
    auto it = eventHandlers.find(params.SubscriptionID);
    if (it != eventHandlers.end()) handler = it->second;
  }
  // An unknown subscription ID, such as one already unsubscribed, is dropped silently.
  if (!handler) return;
  // A slow handler must not hold up the read loop.
  startTask([handler = std::move(handler), ctx = serviceContext(), event = std::move(params.Event)] {
    // The handler runs with the service context, not a request's, in a task started for this
    // delivery alone.
    handler(ctx, event);
  });
}

// The plain and agent variants differ only in the flag, which picks the host method and the error
// prefix.
support::Status SDK::SubscribeEvent(const support::Context& ctx, const std::string& topic, EventHandler handler) {
  return subscribe(ctx, topic, std::move(handler), false);
}

support::Status SDK::UnsubscribeEvent(const support::Context& ctx, const std::string& topic) {
  return unsubscribe(ctx, topic, false);
}

support::Status SDK::SubscribeAgentEvents(const support::Context& ctx, const std::string& topic,
                                          EventHandler handler) {
  return subscribe(ctx, topic, std::move(handler), true);
}

support::Status SDK::UnsubscribeAgentEvents(const support::Context& ctx, const std::string& topic) {
  return unsubscribe(ctx, topic, true);
}

support::Status SDK::subscribe(const support::Context& ctx, const std::string& topic, EventHandler handler,
                               bool agent) {
  const char* method = agent ? "agent.event.subscribe" : "event.subscribe";
  const char* context = agent ? "subscribe agent events" : "subscribe event";
  // A null handler is refused before the host is asked.
  if (!handler) return support::Error::New("event handler is nil").Wrap(context);
  Json result;
  if (auto err = callHost(ctx, method, Json(Json::Object{{"topic", Json(topic)}}), &result)) {
    return err->Wrap(context);
  }
  SubscribeResult answer;
  // A null result leaves SubscriptionID empty, which is then refused as missing.
  if (!result.IsNull()) {
    if (auto err = support::FromJson(result, answer)) return err->Wrap(context);
  }
  if (answer.SubscriptionID.empty()) return support::Error::New("host returned no subscription_id").Wrap(context);

  // The handler is stored only after the host answers, so an event for this ID that arrives first
  // finds no handler and is dropped.
  std::lock_guard<std::mutex> lock(mu);
  // A repeated subscription ID replaces the earlier handler and topic.
  eventHandlers[answer.SubscriptionID] = std::move(handler);
  subscriptions[answer.SubscriptionID] = Subscription{topic, agent};
  return {};
}

support::Status SDK::unsubscribe(const support::Context& ctx, const std::string& topic, bool agent) {
  const char* method = agent ? "agent.event.unsubscribe" : "event.unsubscribe";
  const char* context = agent ? "unsubscribe agent events" : "unsubscribe event";
  // Matching needs both the topic and the agent flag, so UnsubscribeEvent leaves agent
  // subscriptions to the same topic in place; a topic with none succeeds without calling the host.
  std::vector<std::string> ids;
  {
    std::lock_guard<std::mutex> lock(mu);
    for (const auto& [id, sub] : subscriptions) {
      if (sub.topic == topic && sub.agent == agent) ids.push_back(id);
    }
  }
  for (const std::string& id : ids) {
    Json params(Json::Object{{"topic", Json(topic)}, {"subscription_id", Json(id)}});
    // The first host error stops the loop: earlier IDs are already removed, while this and later
    // ones stay registered.
    if (auto err = callHost(ctx, method, std::move(params))) return err->Wrap(context);
    std::lock_guard<std::mutex> lock(mu);
    eventHandlers.erase(id);
    subscriptions.erase(id);
  }
  return {};
}

}  // namespace talvane::pluginsdk
