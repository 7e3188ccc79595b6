#include "models/caller/upstream_body.hpp"

#include <utility>

#include "utils/json/parse.hpp"
#include "utils/json/write.hpp"

namespace plovrek::models {

UpstreamBody UpstreamBody::from_value(nlohmann::json value) {
  return from_shared(std::make_shared<const nlohmann::json>(std::move(value)));
}

UpstreamBody UpstreamBody::from_shared(std::shared_ptr<const nlohmann::json> value) {
  UpstreamBody body;
  if (value) body.written_ = std::make_shared<const std::string>(utils::json::to_text(*value));
  body.value_ = std::move(value);
  return body;
}

UpstreamBody UpstreamBody::from_text(std::string text) {
  auto parsed = utils::json::parse_document(text);
  if (parsed) return from_value(std::move(*parsed));
  UpstreamBody body;
  body.too_large_ = parsed.error().kind == utils::json::ParseError::Kind::TooLarge;
  body.bytes_ = std::make_shared<const std::string>(std::move(text));
  return body;
}

UpstreamBody UpstreamBody::fitted_to(std::string model) && {
  fitted_model_ = std::move(model);
  return std::move(*this);
}

std::string UpstreamBody::to_text() const {
  if (written_) return *written_;
  return bytes_ ? *bytes_ : std::string();
}

}  // namespace plovrek::models
