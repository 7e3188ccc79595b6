#pragma once

namespace plovrek::utils {

// The program's version, shown by --version and exported as build information.
inline constexpr const char* kVersion = "0.1.5";

}  // namespace plovrek::utils
