#pragma once

#include <cstddef>
#include <filesystem>
#include <memory>
#include <span>

#include "signals/nn/error.hpp"

namespace plovrek::signals::nn {

// A whole file memory-mapped read-only; unmapped when the last reference goes.
class MappedFile {
 public:
  static Result<std::shared_ptr<const MappedFile>> open(const std::filesystem::path& path);
  ~MappedFile();
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;

  std::span<const std::byte> bytes() const { return {data_, size_}; }

 private:
  MappedFile(const std::byte* data, std::size_t size) : data_(data), size_(size) {}

  const std::byte* data_;
  std::size_t size_;
};

// Drops this process's resident copies of the pages wholly inside `bytes`, which must lie in a
// MappedFile: a later read faults them in again from the file. For data kept in another form
// (packed weights) whose original is read only on rare paths.
void release_mapped_pages(std::span<const std::byte> bytes);

// "No such file or directory (os error 2)"
std::string os_error_text(int error_number);

}  // namespace plovrek::signals::nn
