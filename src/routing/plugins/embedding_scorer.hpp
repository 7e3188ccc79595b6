#pragma once

#include <boost/asio/awaitable.hpp>
#include <string>

namespace plovrek::routing::plugins {

// The embedding similarity of a text to a filter's reference texts, in [0, 1]; 0 on any failure.
// The filters combine it with their own phrase or pattern score when one is present.
class EmbeddingScorer {
 public:
  virtual ~EmbeddingScorer() = default;
  virtual boost::asio::awaitable<float> score(std::string text) const = 0;
};

}  // namespace plovrek::routing::plugins
