// The buffered answer passed on as its bytes: an answer the scan takes parses, the scan reads what
// the value readers read, and the answer with plovrek's members spliced into its bytes parses to
// the value the value path writes.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "chat/answer_scan.hpp"
#include "fuzz/fuzz_input.hpp"
#include "models/client/upstream_answer.hpp"
#include "server/cost/answer_usage.hpp"
#include "server/routes/chat_completions/filled_members.hpp"
#include "server/routes/chat_completions/response_fields.hpp"
#include "utils/json/parse.hpp"
#include "utils/json/write.hpp"

namespace routes = plovrek::server::routes::chat_completions;
namespace json = plovrek::utils::json;
using plovrek::fuzz::property_failed;

// Text the scan does not take ends the run at once, so each check below has both a scan and a
// parsed value of the same bytes. The scan's answers are first held against that value one by one.
// Then the same facts go through the splice into the text and through the writer of the value, and
// the two outputs are compared.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = plovrek::fuzz::as_text(data, size);
  const auto scan = plovrek::chat::scan_answer(text);
  if (!scan) return 0;
  auto value = json::parse(text);
  if (!value) property_failed("a scanned answer does not parse");

  if (plovrek::server::cost::extract_token_usage(*scan, 7) !=
      plovrek::server::cost::extract_token_usage(*value, 7)) {
    property_failed("the scan reads other token counts");
  }
  if (scan->is_error_answer() != plovrek::models::client::is_error_answer_value(*value)) {
    property_failed("the scan tells an error answer otherwise");
  }
  // contains comes first because operator[] on a missing key would insert a null into the value,
  // which is written out further down.
  if (scan->is_completion() != (value->contains("choices") && (*value)["choices"].is_array() &&
                                !(*value)["choices"].empty())) {
    property_failed("the scan tells a completion otherwise");
  }
  const auto content = routes::extract_content_from_model_response(*value);
  const auto content_size = scan->content_size(text);
  using Kind = plovrek::chat::ContentSize::Kind;
  // The first clause also guards the two dereferences: with kind Chars and no content, false !=
  // true already fails the property, so content is read only when present.
  if ((content_size.kind == Kind::None) != !content ||
      (content_size.kind == Kind::Chars && content_size.chars != content->size()) ||
      (content_size.kind == Kind::WholeAnswer && *content != json::to_text(*value))) {
    property_failed("the scan picks another answer text");
  }

  const routes::FillFacts facts{"fuzz-model", "req-fuzz", 1700000000,
                                plovrek::chat::Usage{3, 4, 7}};
  std::string spliced;
  routes::splice_filled(text, *scan, facts, spliced);
  std::string written;
  routes::write_filled(*value, routes::filled_members(*value, true, facts), written);
  auto spliced_value = json::parse(spliced);
  if (!spliced_value) property_failed("the spliced answer does not parse");
  // Comparing parsed values rather than text lets the two outputs differ in spacing or member
  // order.
  if (*spliced_value != *json::parse(written)) {
    property_failed("the spliced answer differs from the written value");
  }
  return 0;
}
