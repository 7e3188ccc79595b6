/*
 * Turns a zip checkpoint into a WeightStore. load_pytorch opens an Archive, checks the byte order
 * if one is recorded, and has data.pkl parsed into TensorRefs, which say what window of which
 * storage each tensor covers. Each storage becomes a Storage, either a pointer into the mapped
 * file or a copy read through libzip, and materialize makes a Tensor from it. Tensors hold only
 * views, so whatever they point into, converted buffers or the mapping, must be handed to the
 * store in `backing`. The first failure ends the whole load with an error.
 */
#include "signals/nn/pytorch.hpp"

#include <fmt/format.h>
#include <zip.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <limits>
#include <optional>
#include <string_view>
#include <unordered_map>

#include "signals/nn/mapped_file.hpp"
#include "signals/nn/pickle.hpp"

namespace plovrek::signals::nn {

namespace {

// 256 MiB, checked against the size the archive claims before any buffer for data.pkl is
// allocated.
constexpr std::uint64_t kMaxPickleBytes = 256ull << 20;
// Deflate cannot shrink data by more than about 1032:1; a larger claimed size is a lie
// that would only make us allocate memory the entry can never fill.
constexpr std::uint64_t kMaxDeflateRatio = 1100;

// zip_discard frees the handle without writing anything back, which suits an archive opened
// read-only.
struct ZipCloser {
  void operator()(zip_t* archive) const { zip_discard(archive); }
};
using ZipPtr = std::unique_ptr<zip_t, ZipCloser>;

// An open entry depends on its archive, so it has to be closed first; read() ensures this by
// keeping it in a local.
struct ZipFileCloser {
  void operator()(zip_file_t* file) const { zip_fclose(file); }
};

// Used only to choose a better error message once libzip has rejected the file. An empty or
// unreadable file gives false. The cast matters where char is signed: there the byte 0x80 reads as
// -128 and would not equal 0x80.
bool starts_like_legacy_pickle(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  char first = 0;
  return in.get(first) && static_cast<unsigned char>(first) == 0x80;
}

// Owns the libzip handle and remembers the file's size, which read() uses to judge the sizes
// entries claim. The constructor is private, so an Archive comes from open() and starts with a
// valid handle.
class Archive {
 public:
  static Result<Archive> open(const std::filesystem::path& path) {
    int code = 0;
    zip_t* archive = zip_open(path.c_str(), ZIP_RDONLY, &code);
    if (archive == nullptr) {
      if (code == ZIP_ER_NOZIP) {
        if (starts_like_legacy_pickle(path)) {
          return fail(
              "legacy (non-zip) PyTorch checkpoint format is not supported; re-save the "
              "state dict with a current torch.save or convert it to safetensors");
        }
        return fail("not a zip archive");
      }
      zip_error_t error;
      zip_error_init_with_code(&error, code);
      // The text belongs to `error` and goes away with zip_error_fini, so it is copied into a
      // string first.
      std::string text = zip_error_strerror(&error);
      zip_error_fini(&error);
      return fail(fmt::format("failed to open {}: {}", path.string(), text));
    }
    // If the size can't be found, 0 is kept and opening still succeeds, but read() then refuses
    // every entry with a nonzero compressed size.
    std::error_code ignored;
    const auto file_size = std::filesystem::file_size(path, ignored);
    return Archive(ZipPtr(archive), ignored ? 0 : file_size);
  }

  std::vector<std::string> names() const {
    std::vector<std::string> out;
    const zip_int64_t count = zip_get_num_entries(archive_.get(), 0);
    for (zip_int64_t i = 0; i < count; ++i) {
      const char* name = zip_get_name(archive_.get(), static_cast<zip_uint64_t>(i), 0);
      // A name libzip can't give becomes an empty string, which find_top_folder passes over
      // because it has no slash.
      out.emplace_back(name == nullptr ? "" : name);
    }
    return out;
  }

  bool contains(const std::string& name) const {
    return zip_name_locate(archive_.get(), name.c_str(), 0) >= 0;
  }

  // The size of an entry stored without compression or encryption, whose bytes are then the
  // file's own; none for any other entry.
  std::optional<std::uint64_t> stored_size(const std::string& name) const {
    const zip_int64_t index = zip_name_locate(archive_.get(), name.c_str(), 0);
    if (index < 0) return std::nullopt;
    zip_stat_t info;
    zip_stat_init(&info);
    // libzip marks in `valid` which fields it filled in. All four are needed; if one is missing
    // the entry counts as not stored and the caller falls back to read().
    constexpr zip_uint64_t kNeeded =
        ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_ENCRYPTION_METHOD;
    if (zip_stat_index(archive_.get(), static_cast<zip_uint64_t>(index), 0, &info) != 0 ||
        (info.valid & kNeeded) != kNeeded || info.comp_method != ZIP_CM_STORE ||
        info.encryption_method != ZIP_EM_NONE || info.size != info.comp_size) {
      return std::nullopt;
    }
    return info.size;
  }

  // Returns the whole decompressed entry or an error, never a partial one. `limit` caps the
  // decompressed size and is tested before the buffer is allocated.
  Result<std::vector<std::byte>> read(const std::string& name, std::uint64_t limit) const {
    const zip_int64_t index = zip_name_locate(archive_.get(), name.c_str(), 0);
    if (index < 0) return fail(fmt::format("archive has no entry {}", name));
    zip_stat_t info;
    zip_stat_init(&info);
    if (zip_stat_index(archive_.get(), static_cast<zip_uint64_t>(index), 0, &info) != 0 ||
        (info.valid & ZIP_STAT_SIZE) == 0 || (info.valid & ZIP_STAT_COMP_SIZE) == 0) {
      return fail(fmt::format("cannot read the size of entry {}", name));
    }
    // The order matters: once comp_size is known to fit the file, the product below stays well
    // inside 64 bits for any realistic file. An entry of 100 compressed bytes may claim up to 100
    // * 1100 + 4096 = 114096 bytes; the constant leaves room for very small entries.
    if (info.size > limit || info.comp_size > file_size_ ||
        info.size > info.comp_size * kMaxDeflateRatio + 4096) {
      return fail(fmt::format("entry {} claims an implausible size of {} bytes", name, info.size));
    }
    std::unique_ptr<zip_file_t, ZipFileCloser> file(
        zip_fopen_index(archive_.get(), static_cast<zip_uint64_t>(index), 0));
    if (!file) {
      return fail(fmt::format("cannot open entry {}: {}", name, zip_strerror(archive_.get())));
    }
    std::vector<std::byte> bytes(static_cast<std::size_t>(info.size));
    std::uint64_t done = 0;
    // zip_fread may return fewer bytes than asked, so it is called until the buffer is full. Zero
    // means the entry ended early, which the check after the loop reports.
    while (done < info.size) {
      const zip_int64_t n = zip_fread(file.get(), bytes.data() + done, info.size - done);
      if (n < 0) {
        return fail(fmt::format("cannot read entry {}: {}", name, zip_file_strerror(file.get())));
      }
      if (n == 0) break;
      done += static_cast<std::uint64_t>(n);
    }
    if (done != info.size) {
      return fail(fmt::format("entry {} holds {} bytes, expected {}", name, done, info.size));
    }
    return bytes;
  }

 private:
  Archive(ZipPtr archive, std::uint64_t file_size)
      : archive_(std::move(archive)), file_size_(file_size) {}
  ZipPtr archive_;
  std::uint64_t file_size_;
};

// torch.save puts everything below one top folder whose name varies ("archive",
// the file's stem, ...).
Result<std::string> find_top_folder(const Archive& archive) {
  // Only the first slash splits the name, so "model/data.pkl" gives "model", while "a/b/data.pkl"
  // and a bare "data.pkl" are passed over. A second match is an error, since nothing tells which
  // one is meant.
  std::optional<std::string> folder;
  for (const auto& name : archive.names()) {
    const auto slash = name.find('/');
    if (slash == std::string::npos || name.substr(slash + 1) != "data.pkl") continue;
    if (folder) return fail("archive holds more than one data.pkl");
    folder = name.substr(0, slash);
  }
  if (!folder) return fail("archive holds no data.pkl");
  return *folder;
}

// Little-endian, as zip headers are: bytes 2C 01 give 0x012C = 300. Reading byte by byte works at
// any address; the caller must ensure that two bytes are there.
std::uint16_t read_u16(const std::byte* p) {
  return static_cast<std::uint16_t>(std::to_integer<unsigned>(p[0]) |
                                    (std::to_integer<unsigned>(p[1]) << 8));
}

// Where the data of each stored entry starts in the file, by entry name, found from the local
// file headers ("PK\3\4", 30 bytes, the name, the extra field); libzip does not tell. Only
// entries whose local header says "stored" are listed. A signature inside some entry's data
// can add a wrong name only if the name that follows matches an entry's exactly, and a caller
// still checks that the entry's bytes fit the file.
std::unordered_map<std::string, std::uint64_t> stored_data_offsets(std::span<const std::byte> file,
                                                                   std::string_view prefix) {
  constexpr char kSignature[] = {'P', 'K', 3, 4};
  constexpr std::size_t kFixed = 30;
  std::unordered_map<std::string, std::uint64_t> out;
  const auto* begin = reinterpret_cast<const char*>(file.data());
  std::size_t at = 0;
  while (at + kFixed <= file.size()) {
    const void* hit = ::memmem(begin + at, file.size() - at, kSignature, sizeof kSignature);
    if (hit == nullptr) break;
    at = static_cast<std::size_t>(static_cast<const char*>(hit) - begin);
    // The signature may turn up in the last 29 bytes, where the fixed header fields would run past
    // the end.
    if (at + kFixed > file.size()) break;
    const std::byte* header = file.data() + at;
    const std::uint16_t method = read_u16(header + 8);
    const std::size_t name_length = read_u16(header + 26);
    const std::size_t extra_length = read_u16(header + 28);
    // A header at 100 with a 14-byte name and 20 extra bytes puts the data at 100 + 30 + 14 + 20 =
    // 164. The name lies before `data`, so testing `data` against the file size also shows that
    // the name can be read.
    const std::size_t data = at + kFixed + name_length + extra_length;
    if (method == ZIP_CM_STORE && data <= file.size()) {
      const std::string_view name(begin + at + kFixed, name_length);
      // emplace keeps the first offset found for a name; later matches change nothing.
      if (name.starts_with(prefix)) out.emplace(name, data);
    }
    // Only the signature is skipped, not the entry, so the scan needs no entry size from the local
    // header.
    at += sizeof kSignature;
  }
  return out;
}

// True if the elements lie in row-major order without gaps. Sizes [2, 3] with strides [3, 1] pass:
// 1 is expected for the last dimension, then 3. Strides [1, 2], a transposed view, fail. A
// dimension of size 1 is never stepped along, so its stride is ignored. Sizes and strides must be
// equally many.
bool is_contiguous(const TensorRef& ref) {
  std::int64_t expected = 1;
  for (std::size_t d = ref.size.size(); d-- > 0;) {
    if (ref.size[d] != 1 && ref.stride[d] != expected) return false;
    expected *= ref.size[d];
  }
  return true;
}

// A storage's bytes: read from the archive (a copy), or a window of the mapped file.
struct Storage {
  DType dtype;
  std::uint64_t numel;
  std::vector<std::byte> bytes;
  // Not owned: valid only while the file mapping lives. When null, `bytes` holds the data.
  const std::byte* mapped = nullptr;

  const std::byte* data() const { return mapped != nullptr ? mapped : bytes.data(); }
};

// Returns true if the product fits; otherwise `out` holds a wrapped value that must not be used.
// The factors are passed by value, so `out` may be the same variable as one of them.
bool checked_mul(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  return !__builtin_mul_overflow(a, b, &out);
}
bool checked_add(std::uint64_t a, std::uint64_t b, std::uint64_t& out) {
  return !__builtin_add_overflow(a, b, &out);
}

// Copies the strided window of `ref` out of `storage` into contiguous memory,
// converting float types to f32.
Result<void> materialize(const TensorRef& ref, const Storage& storage, Tensor& tensor,
                         std::vector<std::shared_ptr<const void>>& backing) {
  if (ref.size.size() != ref.stride.size()) {
    return fail(fmt::format("tensor '{}' has {} sizes but {} strides", ref.name, ref.size.size(),
                            ref.stride.size()));
  }
  if (ref.offset < 0) return fail(fmt::format("tensor '{}' has a negative offset", ref.name));
  std::uint64_t numel = 1;
  // The highest storage index the tensor touches. Strides are not negative, so it is the offset
  // plus (size - 1) * stride over all dimensions: sizes [2, 3] with strides [1, 2] from offset 0
  // reach 1 + 4 = 5. A size of 0 is left out because size - 1 would wrap.
  std::uint64_t last = static_cast<std::uint64_t>(ref.offset);
  for (std::size_t d = 0; d < ref.size.size(); ++d) {
    if (ref.size[d] < 0 || ref.stride[d] < 0) {
      return fail(fmt::format("tensor '{}' has a negative size or stride", ref.name));
    }
    const auto size = static_cast<std::uint64_t>(ref.size[d]);
    std::uint64_t reach = 0;
    if (!checked_mul(numel, size, numel) ||
        (size > 0 && (!checked_mul(size - 1, static_cast<std::uint64_t>(ref.stride[d]), reach) ||
                      !checked_add(last, reach, last)))) {
      return fail(fmt::format("tensor '{}' is too large", ref.name));
    }
    tensor.shape.push_back(static_cast<std::size_t>(size));
  }
  // An index of 5 needs a storage of at least 6 elements. An empty tensor touches none, so it
  // passes with any offset.
  if (numel > 0 && last >= storage.numel) {
    return fail(fmt::format("tensor '{}' reaches element {} of a storage of {}", ref.name, last,
                            storage.numel));
  }
  tensor.dtype = storage.dtype;
  const std::size_t element = dtype_size(storage.dtype);
  const std::size_t count = static_cast<std::size_t>(numel);
  // Only here does a tensor view the file directly; a storage of another type or a window with
  // gaps is copied, even if it is mapped.
  if (storage.mapped != nullptr && storage.dtype == DType::F32 && is_contiguous(ref)) {
    const std::byte* first = storage.mapped + static_cast<std::size_t>(ref.offset) * element;
    tensor.values = {reinterpret_cast<const float*>(first), count};
    tensor.mapped = true;
    return {};
  }

  // Walk the elements in row-major order; `source` is the storage element index.
  std::vector<std::uint64_t> index(ref.size.size(), 0);
  // `index` counts like an odometer with the last dimension fastest, and `source` follows it. At
  // the end of a dimension its whole travel is taken back and the next outer one steps. Sizes [2,
  // 3] with strides [1, 2] visit 0, 2, 4, 1, 3, 5. A tensor without dimensions visits just its
  // offset.
  auto for_each_element = [&](auto&& visit) {
    if (count == 0) return;
    std::uint64_t source = static_cast<std::uint64_t>(ref.offset);
    for (std::size_t i = 0; i < count; ++i) {
      visit(i, source);
      for (std::size_t d = ref.size.size(); d-- > 0;) {
        source += static_cast<std::uint64_t>(ref.stride[d]);
        if (++index[d] < static_cast<std::uint64_t>(ref.size[d])) break;
        source -= static_cast<std::uint64_t>(ref.stride[d]) * index[d];
        index[d] = 0;
      }
    }
  };

  if (tensor.is_float()) {
    auto buffer = std::make_shared<std::vector<float>>(count);
    for_each_element([&](std::size_t i, std::uint64_t source) {
      convert_to_f32(storage.dtype, storage.data() + source * element, 1, buffer->data() + i);
    });
    // The view is taken before the move empties `buffer`; moving the shared_ptr leaves the floats
    // where they are.
    tensor.values = {buffer->data(), count};
    backing.push_back(std::move(buffer));
  } else {
    auto buffer = std::make_shared<std::vector<std::byte>>(count * element);
    for_each_element([&](std::size_t i, std::uint64_t source) {
      std::memcpy(buffer->data() + i * element, storage.data() + source * element, element);
    });
    tensor.raw = {buffer->data(), buffer->size()};
    backing.push_back(std::move(buffer));
  }
  return {};
}

}  // namespace

Result<std::shared_ptr<const WeightStore>> load_pytorch(const std::filesystem::path& path) {
  auto archive = Archive::open(path);
  if (!archive) return std::unexpected(archive.error());
  auto folder = find_top_folder(*archive);
  if (!folder) return std::unexpected(folder.error());

  const std::string byteorder = *folder + "/byteorder";
  // Without this entry the data is taken as it is; with it, the text must be exactly "little".
  if (archive->contains(byteorder)) {
    auto order = archive->read(byteorder, 64);
    if (!order) return std::unexpected(order.error());
    const std::string text(reinterpret_cast<const char*>(order->data()), order->size());
    if (text != "little") return fail(fmt::format("unsupported byte order '{}'", text));
  }

  auto pickle = archive->read(*folder + "/data.pkl", kMaxPickleBytes);
  if (!pickle) return std::unexpected(pickle.error());
  auto refs = read_state_dict_pickle(*pickle);
  if (!refs) return std::unexpected(refs.error());

  // F32 storages stored uncompressed (what torch.save writes) are used in place from a mapping
  // of the file, so their pages are shared and never copied; anything else is read out.
  const std::string data_folder = *folder + "/data/";
  std::shared_ptr<const MappedFile> mapping;
  std::unordered_map<std::string, std::uint64_t> offsets;
  for (const TensorRef& ref : *refs) {
    if (ref.storage.dtype != DType::F32) continue;
    // Tried at most once. If mapping fails, `offsets` stays empty, so every storage is read from
    // the archive and `mapping` is never dereferenced.
    if (auto mapped = MappedFile::open(path)) {
      mapping = std::move(*mapped);
      offsets = stored_data_offsets(mapping->bytes(), data_folder);
    }
    break;
  }

  // Several tensors may share one storage (tied weights, views); each is read once.
  std::unordered_map<std::string, Storage> storages;
  std::map<std::string, Tensor, std::less<>> tensors;
  std::vector<std::shared_ptr<const void>> backing;
  bool uses_mapping = false;
  for (const TensorRef& ref : *refs) {
    auto it = storages.find(ref.storage.key);
    if (it == storages.end()) {
      std::uint64_t needed = 0;
      if (!checked_mul(ref.storage.numel, dtype_size(ref.storage.dtype), needed)) {
        return fail(fmt::format("storage '{}' is too large", ref.storage.key));
      }
      const std::string entry = data_folder + ref.storage.key;
      Storage storage{ref.storage.dtype, ref.storage.numel, {}, nullptr};
      const auto offset = offsets.find(entry);
      const auto stored = offset == offsets.end() ? std::nullopt : archive->stored_size(entry);
      // libzip's entry size and the scanned offset must together fit the mapping. The offset is
      // compared first so that the subtraction can't wrap. An offset that isn't a multiple of a
      // float's alignment can't be viewed as floats, so that storage is read out instead.
      if (stored && *stored >= needed && offset->second <= mapping->bytes().size() &&
          *stored <= mapping->bytes().size() - offset->second &&
          (offset->second % alignof(float)) == 0) {
        storage.mapped = mapping->bytes().data() + offset->second;
      } else {
        // No limit of its own: read() still bounds the size by the file size and the deflate
        // ratio.
        auto bytes = archive->read(entry, std::numeric_limits<std::uint64_t>::max());
        if (!bytes) return std::unexpected(bytes.error());
        if (bytes->size() < needed) {
          return fail(fmt::format("storage '{}' holds {} bytes, expected {}", ref.storage.key,
                                  bytes->size(), needed));
        }
        storage.bytes = std::move(*bytes);
      }
      it = storages.emplace(ref.storage.key, std::move(storage)).first;
    } else if (it->second.dtype != ref.storage.dtype || it->second.numel != ref.storage.numel) {
      return fail(fmt::format("storage '{}' is named with different types", ref.storage.key));
    }
    Tensor tensor;
    if (auto done = materialize(ref, it->second, tensor, backing); !done) {
      return std::unexpected(done.error());
    }
    uses_mapping |= tensor.mapped;
    // If a name occurs twice, the later entry wins.
    tensors.insert_or_assign(ref.name, std::move(tensor));
  }
  // Kept only if some tensor views it; otherwise the file is unmapped on return, as copied tensors
  // no longer need it.
  if (uses_mapping) backing.push_back(std::move(mapping));
  return WeightStore::make(std::move(tensors), std::move(backing));
}

}  // namespace plovrek::signals::nn
