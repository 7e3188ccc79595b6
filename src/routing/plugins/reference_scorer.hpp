#pragma once

#include <array>
#include <boost/asio/awaitable.hpp>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "routing/plugins/embedding_scorer.hpp"
#include "utils/async/once_cell.hpp"

namespace plovrek::utils::async {
class Semaphore;
}
namespace plovrek::signals::embedding {
class ModelState;
}

namespace plovrek::routing::plugins {

// The fixed reference texts of one filter and the warnings its embedding stage logs.
struct FilterReferences {
  std::string_view log_target;
  std::vector<std::string_view> texts;
  std::string_view task_failed;            // "... task failed: " + join error
  std::string_view computation_failed;     // "... computation failed: " + embedding error
  std::string_view reference_failed;       // fields pattern, error
  std::string_view reference_task_failed;  // field error
  std::string_view no_references;
};

const FilterReferences& jailbreak_references();
const FilterReferences& pii_references();

// The highest similarity of a text's embedding to a filter's reference texts. The references
// are embedded once, one after another, on first use; a failing one is logged and left out.
// Every embedding runs gated on the inference semaphore, when there is one. Failures score 0.
class ReferenceEmbeddingScorer : public EmbeddingScorer {
 public:
  ReferenceEmbeddingScorer(std::shared_ptr<signals::embedding::ModelState> model_state,
                           const FilterReferences& references,
                           std::shared_ptr<utils::async::Semaphore> inference_semaphore)
      : model_state_(std::move(model_state)),
        references_(references),
        inference_semaphore_(std::move(inference_semaphore)) {}

  boost::asio::awaitable<float> score(std::string text) const override;

 private:
  boost::asio::awaitable<std::vector<std::vector<float>>> embed_references() const;

  std::shared_ptr<signals::embedding::ModelState> model_state_;
  const FilterReferences& references_;
  std::shared_ptr<utils::async::Semaphore> inference_semaphore_;
  mutable utils::async::OnceCell<std::vector<std::vector<float>>> reference_embeddings_;
};

}  // namespace plovrek::routing::plugins
