#pragma once

#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>

namespace plovrek::fuzz {

// The readers of model files take a path: each input is written to one file of this process
// under the temporary folder, replaced at every run.
inline const std::filesystem::path& write_temp_file(const std::uint8_t* data, std::size_t size,
                                                    const char* suffix) {
  static const std::filesystem::path path = std::filesystem::temp_directory_path() /
                                            ("plovrek-fuzz-" + std::to_string(::getpid()) + suffix);
  std::FILE* file = std::fopen(path.c_str(), "wb");
  if (file == nullptr) std::abort();
  if (size > 0 && std::fwrite(data, 1, size, file) != size) std::abort();
  std::fclose(file);
  return path;
}

}  // namespace plovrek::fuzz
