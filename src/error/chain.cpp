/*
 * Stores context messages outermost first and flattens them, with the root error behind them, into
 * a list of links.
 */
#include "error/chain.hpp"

namespace plovrek::error {

// Inserting at the front keeps the newest outermost: adding "a" and then "b" gives b, a. The chain
// is consumed and moved into the result.
ErrorChain ErrorChain::context(std::string text) && {
  contexts_.insert(contexts_.begin(), std::move(text));
  return std::move(*this);
}

// The typed pointers refer into root_, so the links must not outlive this chain.
std::vector<ErrorChain::Link> ErrorChain::links() const {
  std::vector<Link> out;
  // Two extra places cover the root and the OS cause of a library I/O error.
  out.reserve(contexts_.size() + 2);
  for (const auto& c : contexts_) out.push_back(Link{c});
  std::visit(
      [&](const auto& root) {
        using T = std::decay_t<decltype(root)>;
        if constexpr (std::is_same_v<T, library::Error>) {
          out.push_back(Link{.text = root.to_string(), .error = &root});
          // An I/O error reports the OS error as its cause.
          if (root.io()) out.push_back(Link{.text = root.io()->text, .io_error = &*root.io()});
        } else if constexpr (std::is_same_v<T, cli::CliError>) {
          out.push_back(Link{.text = root.to_string(), .cli_error = &root});
        } else if constexpr (std::is_same_v<T, IoError>) {
          out.push_back(Link{.text = root.text, .io_error = &root});
        } else {
          out.push_back(Link{.text = root});
        }
      },
      root_);
  return out;
}

std::string ErrorChain::to_string() const {
  if (!contexts_.empty()) return contexts_.front();
  // links always adds the root, so front is valid without contexts.
  return links().front().text;
}

}  // namespace plovrek::error
