/*
 * Runs the classifier over real HTTP against a loopback upstream, covering what a scripted caller
 * cannot: error bodies sent under a success status, and cancellation of an open transfer. Each
 * test builds an HttpHarness, queues the judge's answers, and then calls classify, which spawns
 * the coroutine on the harness's context and runs that context until the result is ready. Answers
 * must be queued before classify, since it blocks the test until the outcome is known.
 */
#include <gtest/gtest.h>

#include "models/client/http_model_caller.hpp"
#include "signals/preference_classifier/classifier.hpp"
#include "tests/signals/preference_classifier/fixture.hpp"
#include "tests/support/mock_upstream.hpp"
#include "tests/support/preference_upstream.hpp"
#include "tests/support/run_until_ready.hpp"

namespace plovrek::signals::preference_classifier {
namespace {

namespace asio = boost::asio;
using plovrek::testing::MockUpstream;
using plovrek::testing::PreferenceAnswer;
using plovrek::testing::PreferenceUpstream;

// The classifier over an HTTP caller, as the server gives it, against the loopback upstream.
struct HttpHarness {
  // Members are initialised in declaration order and the later ones use the earlier: the judge
  // needs the upstream, the registry needs the judge's URL, and the caller needs both registry and
  // context. Reordering them would read objects not yet constructed.
  MockUpstream upstream;
  PreferenceUpstream judge{upstream, "/judge"};
  asio::io_context io;
  std::shared_ptr<const models::ModelRegistry> models = testing::registry({5000}, judge.url());
  PreferenceClassifier classifier = PreferenceClassifier::new_with_model_caller(
      models, "judge", testing::code_routes(),
      std::make_shared<models::client::HttpModelCaller>(models, io.get_executor()), false);

  ClassifyOutcome classify() {
    auto future = asio::co_spawn(io, classifier.classify("user: hi"), asio::use_future);
    return plovrek::testing::run_until_ready(io, std::move(future));
  }
};

TEST(PreferenceHttp, ErrorUnderSuccessStatusIsAFailedCallNotAnEmptyAnswer) {
  HttpHarness h;
  // Makes the first request carry response_format, the field that the refusal below is keyed on.
  h.classifier.structured_outputs = true;
  // A provider that reports its refusal with status 200 and no choices.
  h.judge.refuse_when(
      "response_format",
      PreferenceAnswer::error(
          200,
          R"({"error":{"message":"Invalid parameter: 'response_format' of type 'json_schema' is not supported with this model.","param":"response_format"}})"));
  h.judge.push(PreferenceAnswer::content(R"({"route":"code_review"})", std::pair{12u, 3u}));
  auto result = h.classify();
  ASSERT_TRUE(result) << result.error().to_string();
  EXPECT_EQ(result->route, "code_review");
  EXPECT_EQ(result->degradations, std::vector<ClassificationDegradation>{
                                      ClassificationDegradation::ResponseFormatDropped});
  EXPECT_EQ(result->usage, (PreferenceUsage{12, 3}));
  const auto bodies = h.judge.bodies();
  // One refused request and one retry without the field. The usage of 12 and 3 checked above comes
  // from the answer to the retry.
  ASSERT_EQ(bodies.size(), 2u);
  EXPECT_NE(bodies[0].find("\"response_format\""), std::string::npos);
  EXPECT_EQ(bodies[1].find("\"response_format\""), std::string::npos);
}

TEST(PreferenceHttp, BudgetOverrunAbortsTheTransferInFlight) {
  HttpHarness h;
  // The 200 ms budget is far below both the 5000 ms given to the registry and the 10 s reply
  // delay, so it is the limit that ends this call.
  h.classifier.classification_budget_ms = 200;
  h.judge.push(PreferenceAnswer::content(R"({"route":"docs"})").after(std::chrono::seconds(10)));
  auto result = h.classify();
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error(),
            SignalEvaluationError::timeout(
                "preference classification exceeded its 200ms budget after 1 attempt(s)"));
  // The upstream sees the connection go away long before it would have answered.
  EXPECT_TRUE(h.upstream.wait_until(
      [](const auto& requests) { return requests.size() == 1 && requests[0].client_closed; },
      std::chrono::seconds(5)));
}

}  // namespace
}  // namespace plovrek::signals::preference_classifier
