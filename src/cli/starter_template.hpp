#pragma once

#include <string_view>

namespace plovrek::cli {

// Where the starter template lives in the source tree.
inline constexpr std::string_view kTemplateRelativePath = "config/templates/config.template.yaml";

// The built-in copy of the template, generated from the source-tree file at build time.
std::string_view builtin_starter_template();

}  // namespace plovrek::cli
