#include "utils/graceful.hpp"

#include <string>

namespace plovrek::utils::graceful {

std::string_view describe_panic(const std::exception_ptr& payload) {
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

}  // namespace plovrek::utils::graceful
