/*
 * Copies the exchange's upstream body and marks the copy as fitted when the context windows
 * contain the routed model.
 */
#include "server/routes/chat_completions/upstream_body.hpp"

namespace plovrek::server::routes::chat_completions {

models::UpstreamBody upstream_body(const Exchange& x) {
  models::UpstreamBody body = *x.upstream;
  const bool fitted = x.state.context_windows && x.state.context_windows->contains(x.model);
  return fitted ? std::move(body).fitted_to(x.model) : body;
}

}  // namespace plovrek::server::routes::chat_completions
