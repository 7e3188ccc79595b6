/*
 * Builds a panic error from a caught exception and renders either kind of error as text.
 */
#include "utils/async/join_error.hpp"

namespace plovrek::utils::async {

JoinError JoinError::from_exception(const std::exception_ptr& error) {
  try {
    // Rethrowing recovers the exception's type; the pointer must not be null.
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return panic(std::string(e.what()));
  } catch (...) {
    return panic(std::nullopt);
  }
}

std::string JoinError::to_string() const {
  if (kind_ == Kind::Cancelled) return "task was cancelled";
  if (what_) return "task panicked: " + *what_;
  return "task panicked";
}

}  // namespace plovrek::utils::async
