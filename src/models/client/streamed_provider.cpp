/*
 * Wraps an event stream so that items are inspected on their way through and the provider that
 * served the model is counted in the metrics. Both ways of taking an item run the same record
 * step, so an event is seen however the reader pulls it.
 */
#include "models/client/streamed_provider.hpp"

#include <memory>
#include <optional>
#include <utility>

#include "metrics/collectors.hpp"
#include "models/client/upstream_answer.hpp"

namespace plovrek::models::client {
namespace {

class ProviderRecordingSource : public sse::SseEventSource {
 public:
  ProviderRecordingSource(sse::SseEventStream inner, std::string model)
      : inner_(std::move(inner)), model_(std::move(model)) {}

  boost::asio::awaitable<std::optional<sse::SseItem>> next() override {
    std::optional<sse::SseItem> item = co_await inner_.next();
    record(item);
    co_return item;
  }

  std::optional<sse::SseItem> take_ready() override {
    std::optional<sse::SseItem> item = inner_.take_ready();
    record(item);
    return item;
  }

 private:
  // Empty results, error items and events without a usable provider leave counted_ false, so the
  // next event is tried. Once it is true, nothing more is parsed here.
  void record(const std::optional<sse::SseItem>& item) {
    if (!counted_ && item && item->has_value() && (*item)->kind == sse::SseEvent::Kind::Data) {
      // The first-byte test spares a parse for texts such as "[DONE]".
      const sse::SseEvent& event = **item;
      // The event's parse is kept for the readers after this one.
      const nlohmann::json* value = may_be_object(event.text) ? event.json() : nullptr;
      if (value != nullptr) {
        if (auto provider = serving_provider_of(*value, event.repeats_top_level_key("provider"))) {
          metrics::collectors::increment_model_provider(model_, *provider);
          counted_ = true;
        }
      }
    }
  }

  sse::SseEventStream inner_;
  std::string model_;
  bool counted_ = false;
};

}  // namespace

sse::SseEventStream record_streamed_provider(sse::SseEventStream stream, std::string model) {
  return sse::SseEventStream(
      std::make_unique<ProviderRecordingSource>(std::move(stream), std::move(model)));
}

}  // namespace plovrek::models::client
