#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "error/chain.hpp"

namespace plovrek::cli::commands::prepare {

// What `prepare` takes from its surroundings; tests substitute the clock and the process id.
struct PrepareInputs {
  std::string output_path;
  std::string template_path;  // the source-tree template; the built-in copy when absent
  std::function<std::uint64_t()> now_ns;
  std::uint32_t pid = 0;
};

PrepareInputs default_inputs();

// Writes the template to a hidden temporary file beside the output path and moves it into place,
// never over an existing file.
error::CliResult write_starter_config(const PrepareInputs& inputs);

// ".{base}.tmp-{(ns << 32) | pid}" with the number as an unsigned 128-bit decimal.
std::string temporary_name(const std::string& base, std::uint64_t now_ns, std::uint32_t pid);

}  // namespace plovrek::cli::commands::prepare
