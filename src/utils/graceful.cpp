/*
 * Sorts a caught exception by type, rethrowing it to do so, and logs a fixed reason; the returned
 * views point to literals and stay valid.
 */
#include "utils/graceful.hpp"

#include <string>

#include "utils/log.hpp"

namespace plovrek::utils::graceful {
namespace {

const log::Logger kLog{"plovrek::utils::graceful"};

}  // namespace

std::string_view describe_panic(const std::exception_ptr& payload) {
  // Rethrowing a null pointer is undefined, so it is answered first.
  if (!payload) return "panic payload type unknown";
  try {
    std::rethrow_exception(payload);
  } catch (const std::exception&) {
    return "panic payload captured";
  } catch (const std::string&) {
    return "panic payload captured";
  } catch (const char*) {
    return "panic payload captured";
  } catch (...) {
    return "panic payload type unknown";
  }
}

void warn_failed(std::string_view message, const std::exception_ptr& payload) {
  kLog.warn(std::string(message), {{"reason", std::string(describe_panic(payload))}});
}

}  // namespace plovrek::utils::graceful
