// The handling of a buffered upstream answer: the first two bytes are the status, the rest the
// body. Runs the checks of the model caller (error answers, serving provider, context-length
// rejections, error texts) and the chat handler's reading of the answer (content, tool calls,
// finish reason, token usage).
#include "models/client/upstream_answer.hpp"

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "fuzz/fuzz_input.hpp"
#include "server/cost/answer_usage.hpp"
#include "server/routes/chat_completions/response_fields.hpp"
#include "utils/json/parse.hpp"
#include "utils/json/write.hpp"

namespace client = plovrek::models::client;
namespace routes = plovrek::server::routes::chat_completions;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size < 2) return 0;
  const unsigned status = 100 + (data[0] | (data[1] << 8)) % 500;
  const auto body = plovrek::fuzz::as_text(data + 2, size - 2);

  (void)client::is_error_answer(body);
  (void)client::extract_serving_provider(body);
  const std::string text = client::lossy_text(body);
  (void)client::is_context_length_error(static_cast<std::uint16_t>(status), text);
  (void)client::shortened_text(text, 200, true);
  (void)client::status_display(status);

  nlohmann::json answer;
  if (auto value = plovrek::utils::json::parse(body)) {
    answer = std::move(*value);
  } else {
    auto lossy = plovrek::utils::json::parse(plovrek::utils::json::to_text(nlohmann::json(text)));
    answer = {{"content", lossy ? *lossy : nlohmann::json("")}};
  }
  (void)routes::extract_content_from_model_response(answer);
  (void)routes::extract_response_fields_from_model_response(answer);
  (void)plovrek::server::cost::extract_token_usage(answer, 10);
  return 0;
}
