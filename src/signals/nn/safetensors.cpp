/*
 * Turns a safetensors file, an 8-byte length, a JSON header and a data block, into a WeightStore.
 * load_safetensors maps the file and checks the length before parse_header reads the JSON.
 * read_entry then shows that each tensor's byte range lies in the data block and matches its
 * shape, which the pointer arithmetic afterwards relies on. Tensors view the mapping where they
 * can and a converted buffer otherwise, and `backing` keeps both alive. A single bad entry fails
 * the whole load.
 */
#include "signals/nn/safetensors.hpp"

#include <fmt/format.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "signals/nn/mapped_file.hpp"

namespace plovrek::signals::nn {

namespace {

// The parser counts the outermost object as depth 0, so a tensor's shape array starts at depth 2,
// far below the limit.
constexpr int kMaxHeaderDepth = 16;

// A type of its own, so that parse_header can catch it ahead of std::exception and word the error
// differently; what() carries the tensor name.
struct DuplicateName : std::runtime_error {
  using std::runtime_error::runtime_error;
};

Result<nlohmann::json> parse_header(std::string_view text) {
  // Duplicates must be caught during parsing, because the finished JSON object holds one value per
  // key. Only keys at depth 1, the tensor names, are compared; "dtype" and the like recur in each
  // tensor one level down.
  std::set<std::string, std::less<>> seen;
  auto callback = [&seen](int depth, nlohmann::json::parse_event_t event, nlohmann::json& parsed) {
    using Event = nlohmann::json::parse_event_t;
    if ((event == Event::object_start || event == Event::array_start) && depth > kMaxHeaderDepth) {
      throw std::runtime_error("header nests too deeply");
    }
    if (event == Event::key && depth == 1) {
      auto name = parsed.get<std::string>();
      if (!seen.insert(name).second) throw DuplicateName(name);
    }
    return true;
  };
  try {
    return nlohmann::json::parse(text, callback);
  } catch (const DuplicateName& e) {
    return fail(fmt::format("duplicate tensor name '{}' in header", e.what()));
  } catch (const std::exception& e) {
    return fail(fmt::format("invalid header: {}", e.what()));
  }
}

Result<std::uint64_t> read_u64(const nlohmann::json& value, std::string_view what,
                               std::string_view name) {
  // Non-negative integers are what the parser stores as unsigned, so -1 and 2.0 are both refused
  // rather than converted.
  if (!value.is_number_unsigned()) {
    return fail(fmt::format("tensor '{}' has an invalid {}", name, what));
  }
  return value.get<std::uint64_t>();
}

// `begin` and `end` count bytes from the start of the data block, not of the file, and `end` is
// exclusive.
struct Entry {
  DType dtype;
  std::vector<std::size_t> shape;
  std::uint64_t begin;
  std::uint64_t end;
};

Result<Entry> read_entry(const std::string& name, const nlohmann::json& info,
                         std::uint64_t data_size) {
  if (!info.is_object()) return fail(fmt::format("tensor '{}' is not an object", name));
  const auto dtype_it = info.find("dtype");
  if (dtype_it == info.end() || !dtype_it->is_string()) {
    return fail(fmt::format("tensor '{}' has no dtype", name));
  }
  const auto dtype = dtype_from_safetensors(dtype_it->get_ref<const std::string&>());
  if (!dtype) {
    return fail(fmt::format("tensor '{}' has unsupported dtype '{}'", name,
                            dtype_it->get_ref<const std::string&>()));
  }
  const auto shape_it = info.find("shape");
  if (shape_it == info.end() || !shape_it->is_array()) {
    return fail(fmt::format("tensor '{}' has no shape", name));
  }
  Entry entry{*dtype, {}, 0, 0};
  // Starting at 1 makes an empty shape a single element. A dimension of 0 makes the count 0, which
  // then requires begin == end.
  std::uint64_t numel = 1;
  for (const auto& dim : *shape_it) {
    auto d = read_u64(dim, "shape", name);
    if (!d) return std::unexpected(d.error());
    if (__builtin_mul_overflow(numel, *d, &numel)) {
      return fail(fmt::format("tensor '{}' has a shape too large", name));
    }
    entry.shape.push_back(static_cast<std::size_t>(*d));
  }
  const auto offsets_it = info.find("data_offsets");
  if (offsets_it == info.end() || !offsets_it->is_array() || offsets_it->size() != 2) {
    return fail(fmt::format("tensor '{}' has no data_offsets", name));
  }
  auto begin = read_u64((*offsets_it)[0], "data_offsets", name);
  auto end = read_u64((*offsets_it)[1], "data_offsets", name);
  if (!begin || !end) return fail(fmt::format("tensor '{}' has invalid data_offsets", name));
  // Also ensures that *end - *begin below can't wrap.
  if (*begin > *end || *end > data_size) {
    return fail(fmt::format("tensor '{}' data_offsets [{}, {}] lie outside the data ({} bytes)",
                            name, *begin, *end, data_size));
  }
  // The range must match exactly: F32 with shape [2, 3] needs 6 * 4 = 24 bytes, so offsets [8, 32]
  // pass and [8, 36] fail.
  std::uint64_t bytes = 0;
  if (__builtin_mul_overflow(numel, static_cast<std::uint64_t>(dtype_size(*dtype)), &bytes) ||
      bytes != *end - *begin) {
    return fail(fmt::format("tensor '{}' holds {} bytes but its shape {} of {} needs {}", name,
                            *end - *begin, format_shape(entry.shape), dtype_name(*dtype),
                            numel * dtype_size(*dtype)));
  }
  entry.begin = *begin;
  entry.end = *end;
  return entry;
}

}  // namespace

Result<std::shared_ptr<const WeightStore>> load_safetensors(const std::filesystem::path& path) {
  auto mapped = MappedFile::open(path);
  if (!mapped) return std::unexpected(mapped.error());
  const std::span<const std::byte> file = (*mapped)->bytes();
  // Both the 8-byte copy and the later file.size() - 8 depend on this check.
  if (file.size() < 8) {
    return fail(fmt::format("file is {} bytes, too small for a safetensors header", file.size()));
  }
  std::uint64_t header_len = 0;
  std::memcpy(&header_len, file.data(), 8);  // little-endian on every supported host
  if (header_len > kMaxSafetensorsHeaderBytes) {
    return fail(fmt::format("header length {} exceeds the limit of {} bytes", header_len,
                            kMaxSafetensorsHeaderBytes));
  }
  // Compared by subtraction because header_len + 8 could wrap for a huge length.
  if (header_len > file.size() - 8) {
    return fail(fmt::format("header length {} passes the end of the file ({} bytes)", header_len,
                            file.size()));
  }
  const std::string_view header_text(reinterpret_cast<const char*>(file.data() + 8), header_len);
  auto header = parse_header(header_text);
  if (!header) return std::unexpected(header.error());
  if (!header->is_object()) return fail("header is not a JSON object");

  const std::span<const std::byte> data = file.subspan(8 + header_len);
  std::map<std::string, Tensor, std::less<>> tensors;
  // The mapping goes in first and stays for the store's lifetime, since tensors below may point
  // into it.
  std::vector<std::shared_ptr<const void>> backing{*mapped};
  for (const auto& [name, info] : header->items()) {
    if (name == "__metadata__") continue;
    auto entry = read_entry(name, info, data.size());
    if (!entry) return std::unexpected(entry.error());
    Tensor tensor;
    tensor.dtype = entry->dtype;
    tensor.shape = std::move(entry->shape);
    const std::byte* bytes = data.data() + entry->begin;
    const std::size_t count = tensor.numel();
    if (!tensor.is_float()) {
      // Left as raw bytes in the mapping, so alignment doesn't matter here.
      tensor.raw = {bytes, static_cast<std::size_t>(entry->end - entry->begin)};
    } else if (tensor.dtype == DType::F32 &&
               reinterpret_cast<std::uintptr_t>(bytes) % alignof(float) == 0) {
      tensor.values = {reinterpret_cast<const float*>(bytes), count};
      tensor.mapped = true;
    } else {
      auto buffer = std::make_shared<std::vector<float>>(count);
      convert_to_f32(tensor.dtype, bytes, count, buffer->data());
      tensor.values = {buffer->data(), count};
      backing.push_back(std::move(buffer));
    }
    // emplace would silently drop a repeated name, but parse_header has already refused those.
    tensors.emplace(name, std::move(tensor));
  }
  return WeightStore::make(std::move(tensors), std::move(backing));
}

}  // namespace plovrek::signals::nn
