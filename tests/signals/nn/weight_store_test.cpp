/*
 * Tests the weight file readers from bytes on disk to named tensors. Safetensors files and PyTorch
 * archives are opened through open_weights or the format's own loader, and the tensors are checked
 * for type, shape, values, raw bytes and whether they point into the mapped file. Ready-made
 * fixtures supply the realistic models, while odd and malformed input is put together here from
 * headers, pickle opcodes and zip entries and written to a temporary folder. Bad input must come
 * back as an error value with a known text.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <zip.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "signals/nn/open_weights.hpp"
#include "signals/nn/pickle.hpp"
#include "signals/nn/pytorch.hpp"
#include "signals/nn/safetensors.hpp"

namespace plovrek::signals::nn {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const fs::path kFixtures = fs::path(PLOVREK_SOURCE_DIR) / "tests" / "fixtures";

// Owns a new folder for one test and removes it with its contents at the end of the scope. Tests
// declare it before the stores they open from it, so those stores are destroyed first.
class TempDir {
 public:
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "plovrek-nn-XXXXXX").string();
    // mkdtemp creates the folder and writes the chosen name over the six X's, so it needs a
    // writable buffer and not a constant string.
    path_ = ::mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Binary mode and the string's own length keep NUL and newline bytes as they are. The stream
// closes on return, so the file is complete before a loader opens it.
void write_file(const fs::path& path, const std::string& bytes) {
  std::ofstream out(path, std::ios::binary);
  out << bytes;
}

// The bytes are copied in the machine's own order, which is the little-endian order of the format
// only on a little-endian machine.
std::string le64(std::uint64_t n) {
  std::string out(8, '\0');
  std::memcpy(out.data(), &n, 8);
  return out;
}

// A safetensors file with `header` padded to `header_len` bytes and `data` after it.
std::string safetensors(std::string header, std::size_t header_len, const std::string& data) {
  // Spaces after the JSON are ignored by the parser. A header longer than header_len would be cut
  // here, so callers must pass at least its length. The data then starts at byte 8 + header_len.
  header.resize(header_len, ' ');
  return le64(header_len) + header + data;
}

// The values are packed without gaps in the machine's byte order, so T must be the exact element
// type: two uint16_t values give 4 bytes, two floats give 8.
template <class T>
std::string bytes_of(std::initializer_list<T> values) {
  std::string out(values.size() * sizeof(T), '\0');
  std::memcpy(out.data(), values.begin(), out.size());
  return out;
}

// On failure this records the error and returns null, so callers must check the result before they
// use it.
std::shared_ptr<const WeightStore> open_ok(const fs::path& path) {
  auto store = open_weights(path);
  EXPECT_TRUE(store.has_value()) << path << ": " << (store ? "" : store.error().message);
  return store ? *store : nullptr;
}

TEST(WeightStoreFormats, SafetensorsAndPytorchHoldIdenticalTensors) {
  auto safetensors = open_ok(kFixtures / "models/tiny-bert/model.safetensors");
  auto pytorch = open_ok(kFixtures / "models/tiny-bert/pytorch_model.bin");
  ASSERT_TRUE(safetensors && pytorch);
  // The names must agree in order as well as in content.
  ASSERT_EQ(safetensors->names(), pytorch->names());
  EXPECT_GT(safetensors->size(), 30u);
  for (const std::string& name : safetensors->names()) {
    SCOPED_TRACE(name);
    const Tensor* a = safetensors->find(name);
    const Tensor* b = pytorch->find(name);
    ASSERT_TRUE(a && b);
    EXPECT_EQ(a->dtype, b->dtype);
    EXPECT_EQ(a->shape, b->shape);
    EXPECT_TRUE(std::ranges::equal(a->values, b->values));
    // Integer tensors have no float values, so for them only the raw bytes show a difference.
    EXPECT_TRUE(std::ranges::equal(a->raw, b->raw));
  }
  // Aligned F32 data is read in place from the mapping.
  EXPECT_TRUE(safetensors->find("embeddings.word_embeddings.weight")->mapped);
}

TEST(WeightStoreFormats, IntegerBuffersAreListedNotConverted) {
  auto store = open_ok(kFixtures / "models/tiny-bert/model.safetensors");
  ASSERT_TRUE(store);
  const Tensor* ids = store->find("embeddings.position_ids");
  ASSERT_NE(ids, nullptr);
  EXPECT_EQ(ids->dtype, DType::I64);
  EXPECT_EQ(ids->shape, (std::vector<std::size_t>{1, 64}));
  EXPECT_TRUE(ids->values.empty());
  ASSERT_EQ(ids->raw.size(), 64u * 8);
  std::int64_t last = 0;
  // 64 positions of 8 bytes take 512 bytes, and the last starts at byte 504. Counting from 0, it
  // holds 63.
  std::memcpy(&last, ids->raw.data() + 63 * 8, 8);
  EXPECT_EQ(last, 63);
  // The requested shape is right, so the refusal can only come from the type: integers are not
  // converted on request.
  auto as_float = store->view("").get_f32("embeddings.position_ids", {1, 64});
  ASSERT_FALSE(as_float.has_value());
  EXPECT_EQ(as_float.error().message,
            "tensor embeddings.position_ids has dtype I64, expected a float type");
}

TEST(WeightStoreViews, PrefixedCheckpointMatchesRootThroughView) {
  auto root = open_ok(kFixtures / "models/tiny-bert/pytorch_model.bin");
  auto prefixed = open_ok(kFixtures / "models/tiny-bert-prefixed/pytorch_model.bin");
  ASSERT_TRUE(root && prefixed);
  for (const std::string& name : prefixed->names()) EXPECT_THAT(name, StartsWith("bert."));
  // The view adds "bert." to each lookup, so the names of the unprefixed checkpoint work
  // unchanged.
  const WeightView bert = prefixed->view("bert");
  for (const std::string& name : root->names()) {
    auto tensor = bert.get(name);
    ASSERT_TRUE(tensor.has_value()) << tensor.error().message;
    EXPECT_TRUE(std::ranges::equal((*tensor)->values, root->find(name)->values)) << name;
  }
  auto missing = bert.get_f32("pooler.dense.nope", {32});
  ASSERT_FALSE(missing.has_value());
  // The message gives the full name with its prefix, as it would stand in the file.
  EXPECT_EQ(missing.error().message, "cannot find tensor bert.pooler.dense.nope");
}

TEST(WeightStoreViews, PrefixDescendsOneLevelPerNonEmptySegment) {
  auto store = open_ok(kFixtures / "models/tiny-bert-prefixed/pytorch_model.bin");
  ASSERT_TRUE(store);
  EXPECT_EQ(store->view("").prefix(), "");
  EXPECT_EQ(store->view("model.bert").prefix(), "model.bert.");
  // Empty segments are dropped, so stray dots at the ends or in the middle do not change the
  // prefix.
  EXPECT_EQ(store->view(".model..bert.").prefix(), "model.bert.");
  // Views nest: the second prefix is appended to the first.
  const WeightView dense = store->view("bert").view("pooler.dense");
  EXPECT_EQ(dense.prefix(), "bert.pooler.dense.");
  auto weight = dense.get_f32("weight", {32, 32});
  ASSERT_TRUE(weight.has_value()) << weight.error().message;
  // The stored tensor is [32, 32]; one wrong dimension is enough for a refusal.
  auto wrong = dense.get_f32("weight", {32, 31});
  ASSERT_FALSE(wrong.has_value());
  EXPECT_EQ(wrong.error().message,
            "shape mismatch for bert.pooler.dense.weight: expected [32, 31], got [32, 32]");
  EXPECT_TRUE(store->view("").contains("bert.embeddings.LayerNorm.weight"));
  // A view on a prefix that no tensor has is still valid. It just finds nothing.
  EXPECT_FALSE(store->view("model.bert").contains("embeddings.LayerNorm.weight"));
}

TEST(WeightStoreFormats, HalfPrecisionFixtureIsTheRoundedFloatModel) {
  auto f32 = open_ok(kFixtures / "models/tiny-bert/model.safetensors");
  auto f16 = open_ok(kFixtures / "models/tiny-bert-f16/model.safetensors");
  ASSERT_TRUE(f32 && f16);
  // The loop takes its names from the half file, whose tensors must be F16 throughout. The float
  // file also lists the I64 position ids, which would not pass.
  for (const std::string& name : f16->names()) {
    const Tensor* half = f16->find(name);
    EXPECT_EQ(half->dtype, DType::F16) << name;
    // Half values have to be widened to float, so they cannot be read in place.
    EXPECT_FALSE(half->mapped);
    const Tensor* full = f32->find(name);
    ASSERT_EQ(half->values.size(), full->values.size());
    for (std::size_t i = 0; i < half->values.size(); ++i) {
      // A half keeps 11 significant bits, so rounding moves a normal value by at most 2^-11, about
      // 4.9e-4 of its size. The absolute 1e-7 covers tiny values, where halves are 2^-24, about
      // 6e-8, apart.
      ASSERT_NEAR(half->values[i], full->values[i], 1e-3 * std::abs(full->values[i]) + 1e-7)
          << name;
    }
  }
}

TEST(WeightStoreFormats, HalfAndBrainFloatConvertExactly) {
  TempDir dir;
  // Six halves fill bytes 0 to 12 of the data and the two brain floats bytes 12 to 16. Offsets
  // count from the end of the padded header, not from the start of the file.
  const std::string header = R"({"h":{"dtype":"F16","shape":[6],"data_offsets":[0,12]},)"
                             R"("b":{"dtype":"BF16","shape":[2],"data_offsets":[12,16]}})";
  const std::string data =
      bytes_of<std::uint16_t>({0x3c00, 0xc000, 0x7bff, 0x0001, 0x7c00, 0x8000}) +
      bytes_of<std::uint16_t>({0x3f80, 0xc0a0});
  write_file(dir.path() / "w.safetensors", safetensors(header, 128, data));
  auto store = open_ok(dir.path() / "w.safetensors");
  ASSERT_TRUE(store);
  const auto h = store->find("h")->values;
  EXPECT_EQ(h[0], 1.0f);
  EXPECT_EQ(h[1], -2.0f);
  EXPECT_EQ(h[2], 65504.0f);
  EXPECT_EQ(h[3], std::ldexp(1.0f, -24));  // smallest subnormal half
  EXPECT_TRUE(std::isinf(h[4]));
  // -0.0f equals 0.0f in a comparison, so only the sign bit shows that the sign was kept.
  EXPECT_TRUE(std::signbit(h[5]));
  // A brain float is the upper half of a float: 0xc0a0 becomes 0xc0a00000, which is -5.
  EXPECT_THAT(std::vector<float>(store->find("b")->values.begin(), store->find("b")->values.end()),
              ::testing::ElementsAre(1.0f, -5.0f));
}

TEST(WeightStoreFormats, UnalignedFloatDataIsCopied) {
  TempDir dir;
  const std::string header = R"({"w":{"dtype":"F32","shape":[2,2],"data_offsets":[0,16]}})";
  const std::string data = bytes_of<float>({1.5f, -2.0f, 3.25f, 4.0f});
  // 8 + 70 puts the data two bytes past a 4-byte boundary.
  write_file(dir.path() / "odd.safetensors", safetensors(header, 70, data));
  // 8 + 72 = 80 is a multiple of 4, so this copy of the same data can be used in place.
  write_file(dir.path() / "even.safetensors", safetensors(header, 72, data));
  auto odd = open_ok(dir.path() / "odd.safetensors");
  auto even = open_ok(dir.path() / "even.safetensors");
  ASSERT_TRUE(odd && even);
  const Tensor* copied = odd->find("w");
  EXPECT_FALSE(copied->mapped);
  // The copy must be aligned for float, which the bytes in the file are not.
  EXPECT_EQ(reinterpret_cast<std::uintptr_t>(copied->values.data()) % alignof(float), 0u);
  EXPECT_THAT(std::vector<float>(copied->values.begin(), copied->values.end()),
              ::testing::ElementsAre(1.5f, -2.0f, 3.25f, 4.0f));
  EXPECT_TRUE(even->find("w")->mapped);
  EXPECT_TRUE(std::ranges::equal(copied->values, even->find("w")->values));
}

// These files go through open_weights, which puts "failed to load ..." and the format in front of
// the loader's own message. Only the start of each text is compared.
TEST(WeightStoreFormats, BadFixtureFilesFailWithLoadMessages) {
  struct Case {
    const char* file;
    const char* message;
  };
  const Case cases[] = {
      {"posix_system.bin", "failed to load pytorch weights: global 'posix.system' is not allowed"},
      {"legacy.bin",
       "failed to load pytorch weights: legacy (non-zip) PyTorch checkpoint format is not "
       "supported"},
      {"header_past_end.safetensors",
       "failed to load safetensors: header length 1000 passes the end of the file (62 bytes)"},
      {"offsets_overrun.safetensors",
       "failed to load safetensors: tensor 'weight' data_offsets [0, 400] lie outside the data "
       "(16 bytes)"},
  };
  for (const Case& c : cases) {
    auto store = open_weights(kFixtures / "weights" / c.file);
    ASSERT_FALSE(store.has_value()) << c.file;
    EXPECT_THAT(store.error().message, StartsWith(c.message)) << c.file;
  }
}

TEST(WeightStoreFormats, UntrustedSafetensorsHeadersAreRefused) {
  struct Case {
    std::string header;
    std::string data;
    std::string message;
  };
  // Each header breaks a rule, and the message shows which check caught it. The shape of two sizes
  // of 2^32 multiplies to 2^64, which wraps to 0 in 64 bits, so overflow has to be noticed during
  // the multiplication and not by comparing byte counts. The last header nests 40 arrays and must
  // be stopped by the depth limit.
  const Case cases[] = {
      {R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]},"a":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})",
       std::string(4, '\0'), "duplicate tensor name 'a' in header"},
      {R"({"a":{"dtype":"F32","shape":[2],"data_offsets":[0,4]}})", std::string(8, '\0'),
       "tensor 'a' holds 4 bytes but its shape [2] of F32 needs 8"},
      {R"({"a":{"dtype":"F32","shape":[4294967296,4294967296],"data_offsets":[0,4]}})",
       std::string(4, '\0'), "tensor 'a' has a shape too large"},
      {R"({"a":{"dtype":"F32","shape":[1],"data_offsets":[4,0]}})", std::string(4, '\0'),
       "tensor 'a' data_offsets [4, 0] lie outside the data"},
      {R"({"a":{"dtype":"F32","shape":[-1],"data_offsets":[0,4]}})", std::string(4, '\0'),
       "tensor 'a' has an invalid shape"},
      {R"({"a":{"dtype":"C64","shape":[1],"data_offsets":[0,8]}})", std::string(8, '\0'),
       "tensor 'a' has unsupported dtype 'C64'"},
      {R"([1,2])", "", "header is not a JSON object"},
      {R"({"a":)", "", "invalid header: "},
      {std::string(40, '[') + std::string(40, ']'), "", "invalid header: header nests too deeply"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    // Rounds up to a multiple of 8, so the padding never cuts the header: 61 characters become (61
    // + 7) / 8 * 8 = 64.
    const std::size_t len = (c.header.size() + 7) / 8 * 8;
    write_file(dir.path() / "x.safetensors", safetensors(c.header, len, c.data));
    // The format's loader is called directly, so the messages come without the prefix that
    // open_weights adds.
    auto store = load_safetensors(dir.path() / "x.safetensors");
    ASSERT_FALSE(store.has_value()) << c.header;
    EXPECT_THAT(store.error().message, StartsWith(c.message)) << c.header;
  }
  // The file claims a 200 MiB header but is only 10 bytes long. The size limit must answer here,
  // before the check against the end of the file.
  write_file(dir.path() / "huge.safetensors", le64(200ull << 20) + "{}");
  auto huge = load_safetensors(dir.path() / "huge.safetensors");
  ASSERT_FALSE(huge.has_value());
  EXPECT_THAT(huge.error().message, HasSubstr("exceeds the limit"));
  // Three bytes cannot even hold the 8-byte header length.
  write_file(dir.path() / "short.safetensors", "abc");
  EXPECT_FALSE(load_safetensors(dir.path() / "short.safetensors").has_value());
  auto missing = open_weights(dir.path() / "none.safetensors");
  ASSERT_FALSE(missing.has_value());
  EXPECT_THAT(missing.error().message, HasSubstr("failed to load safetensors: failed to open"));
  // 2 is the system's code for a file that does not exist.
  EXPECT_THAT(missing.error().message, HasSubstr("(os error 2)"));
}

TEST(WeightStoreFormats, ExtensionBinAloneSelectsPytorch) {
  TempDir dir;
  // The header is 54 characters, padded to 56, so the float starts at byte 64 and is aligned.
  const std::string file = safetensors(R"({"w":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}})",
                                       56, bytes_of<float>({7.0f}));
  // The same safetensors bytes load under each of these names. The comparison is case sensitive,
  // so "model.BIN" does not count as ".bin".
  for (const char* name : {"weights", "model.BIN", "model.safetensors", "model.pt"}) {
    write_file(dir.path() / name, file);
    auto store = open_weights(dir.path() / name);
    ASSERT_TRUE(store.has_value()) << name << ": " << store.error().message;
    EXPECT_EQ((*store)->find("w")->values[0], 7.0f);
  }
  // Only the name changes, yet the file now goes to the PyTorch reader, which finds no zip
  // archive. The choice depends on the extension and not on the content.
  write_file(dir.path() / "model.bin", file);
  auto as_bin = open_weights(dir.path() / "model.bin");
  ASSERT_FALSE(as_bin.has_value());
  EXPECT_EQ(as_bin.error().message, "failed to load pytorch weights: not a zip archive");
}

TEST(WeightStorePytorch, ViewsOffsetsStridesAndSharedStorages) {
  auto store = open_ok(kFixtures / "weights/views.bin");
  ASSERT_TRUE(store);
  // An unknown name fails the test and gives an empty vector, so the matcher after it reports a
  // mismatch instead of reading through null.
  auto values = [&](const char* name) {
    const Tensor* t = store->find(name);
    EXPECT_NE(t, nullptr) << name;
    return t ? std::vector<float>(t->values.begin(), t->values.end()) : std::vector<float>{};
  };
  using ::testing::ElementsAre;
  EXPECT_THAT(values("base"), ElementsAre(0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11));
  // This view starts at element 4 of the numbers in base and covers two rows of four.
  EXPECT_THAT(values("rows"), ElementsAre(4, 5, 6, 7, 8, 9, 10, 11));
  EXPECT_EQ(store->find("rows")->shape, (std::vector<std::size_t>{2, 4}));
  // Values come out in the order of the view's own rows. Element [i][j] of the 4 by 3 view is 4 *
  // j + i in base, so the first row reads 0, 4, 8.
  EXPECT_THAT(values("transposed"), ElementsAre(0, 4, 8, 1, 5, 9, 2, 6, 10, 3, 7, 11));
  EXPECT_EQ(store->find("transposed")->shape, (std::vector<std::size_t>{4, 3}));
  EXPECT_THAT(values("half"), ElementsAre(0.5f, -2.0f, 65504.0f));
  EXPECT_EQ(store->find("half")->dtype, DType::F16);
  const Tensor* steps = store->find("steps");
  // Two 64-bit integers; the second starts at byte 8.
  ASSERT_EQ(steps->raw.size(), 16u);
  std::int64_t second = 0;
  std::memcpy(&second, steps->raw.data() + 8, 8);
  EXPECT_EQ(second, -1);
}

// --- hand-made pickles --------------------------------------------------------------------

std::string op(char c) { return std::string(1, c); }
// Opcodes above 0x7f need this overload. A bare number such as 0x8c would be ambiguous between the
// two, so callers cast it.
std::string op(unsigned char c) { return std::string(1, static_cast<char>(c)); }
// This opcode stores the length in one byte, so a string may have at most 255 bytes.
std::string unicode(const std::string& s) {
  return op(static_cast<unsigned char>(0x8c)) + op(static_cast<unsigned char>(s.size())) + s;
}
// The operand is a single byte from 0 to 255, which is why tensor_pickle takes its numbers as
// unsigned char.
std::string binint1(unsigned char n) { return op('K') + op(n); }
// Both names end at a newline, so neither may contain one.
std::string global(const std::string& module, const std::string& name) {
  return "c" + module + "\n" + name + "\n";
}

// {name: _rebuild_tensor_v2(storage('0', FloatStorage, numel), offset, size, stride, False,
// OrderedDict())}
std::string tensor_pickle(unsigned char numel, unsigned char offset,
                          std::vector<unsigned char> size, std::vector<unsigned char> stride) {
  // "(" puts a mark on the stack and "t" gathers what lies above it into a tuple, so a vector of
  // any length works.
  auto tuple = [](const std::vector<unsigned char>& v) {
    std::string out = "(";
    for (unsigned char x : v) out += binint1(x);
    return out + "t";
  };
  std::string p = "\x80\x02";
  // ")" pushes an empty tuple and "R" calls OrderedDict with it. The new dict waits at the bottom
  // of the stack, with the key "w" above it, until the tensor is ready.
  p += global("collections", "OrderedDict") + ")R";
  p += unicode("w");
  p += global("torch._utils", "_rebuild_tensor_v2");
  // The first "(" opens the arguments of the rebuild call and the second the storage's id. "t"
  // closes the id alone, and "Q" replaces it with the storage it names, which becomes the first
  // argument.
  p += "((" + unicode("storage") + global("torch", "FloatStorage") + unicode("0") + unicode("cpu") +
       binint1(numel) + "tQ";
  // Offset, size, stride, False and an empty OrderedDict follow, and the final "t" closes the mark
  // opened first.
  p += binint1(offset) + tuple(size) + tuple(stride) + "\x89" +
       global("collections", "OrderedDict") + ")Rt";
  // Calls _rebuild_tensor_v2 with that tuple.
  p += "R";
  // "s" stores the tensor under "w" in the waiting dict, and "." ends the pickle with the dict as
  // its result.
  p += "s.";
  return p;
}

std::vector<std::byte> as_bytes(const std::string& s) {
  std::vector<std::byte> out(s.size());
  std::memcpy(out.data(), s.data(), s.size());
  return out;
}

void write_zip(const fs::path& path,
               const std::vector<std::pair<std::string, std::string>>& entries) {
  int error = 0;
  // Truncating drops the entries of an earlier archive of the same name, as one test writes m.bin
  // once per case.
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &error);
  ASSERT_NE(archive, nullptr);
  std::vector<std::string> keep;
  // libzip does not copy the buffers and reads them only in zip_close. Reserving keeps the strings
  // in place, since growth would move short ones, whose bytes lie inside the string object.
  keep.reserve(entries.size());
  for (const auto& [name, data] : entries) {
    keep.push_back(data);
    // The final 0 tells libzip not to free the buffer, which belongs to `keep`.
    zip_source_t* source = zip_source_buffer(archive, keep.back().data(), keep.back().size(), 0);
    ASSERT_GE(zip_file_add(archive, name.c_str(), source, ZIP_FL_OVERWRITE), 0);
  }
  // The entries are compressed and written here, so the buffers must live until this call returns.
  ASSERT_EQ(zip_close(archive), 0);
}

TEST(WeightStorePytorch, TensorWindowsAreCheckedAgainstTheStorage) {
  TempDir dir;
  const std::string storage = bytes_of<float>({0, 1, 2, 3, 4, 5});
  struct Case {
    std::string pickle;
    std::string outcome;  // "" for success
  };
  // The last element reached is offset + the sum of (size - 1) * stride, and it must be below 6.
  // Sizes 2, 3 with strides 3, 1 reach 3 + 2 = 5 and pass; offset 1 moves that to 6, and sizes 3,
  // 3 with strides 2, 1 reach 4 + 2 = 6. A pickle that declares 200 floats needs 800 bytes, but
  // the entry has 24. A size of 0 reaches nothing and is accepted.
  const Case cases[] = {
      {tensor_pickle(6, 0, {2, 3}, {3, 1}), ""},
      {tensor_pickle(6, 1, {2, 3}, {3, 1}), "tensor 'w' reaches element 6 of a storage of 6"},
      {tensor_pickle(6, 0, {3, 3}, {2, 1}), "tensor 'w' reaches element 6 of a storage of 6"},
      {tensor_pickle(6, 0, {2, 3}, {3}), "tensor 'w' has 2 sizes but 1 strides"},
      {tensor_pickle(200, 0, {2}, {1}), "storage '0' holds 24 bytes, expected 800"},
      {tensor_pickle(6, 0, {0, 3}, {3, 1}), ""},
  };
  for (const Case& c : cases) {
    // The storage named '0' is looked up as data/0 in the folder that holds data.pkl, whatever
    // that folder is called.
    write_zip(dir.path() / "m.bin", {{"top/data.pkl", c.pickle}, {"top/data/0", storage}});
    auto store = load_pytorch(dir.path() / "m.bin");
    if (c.outcome.empty()) {
      EXPECT_TRUE(store.has_value()) << store.error().message;
    } else {
      ASSERT_FALSE(store.has_value());
      EXPECT_EQ(store.error().message, c.outcome);
    }
  }
  // With two candidates the reader must refuse instead of picking one.
  write_zip(dir.path() / "two.bin",
            {{"a/data.pkl", cases[0].pickle}, {"b/data.pkl", cases[0].pickle}});
  EXPECT_EQ(load_pytorch(dir.path() / "two.bin").error().message,
            "archive holds more than one data.pkl");
  write_zip(dir.path() / "none.bin", {{"a/other.pkl", cases[0].pickle}});
  EXPECT_EQ(load_pytorch(dir.path() / "none.bin").error().message, "archive holds no data.pkl");
  // The pickle itself is good, but the storage it names has no entry.
  write_zip(dir.path() / "nodata.bin", {{"a/data.pkl", cases[0].pickle}});
  EXPECT_EQ(load_pytorch(dir.path() / "nodata.bin").error().message,
            "archive has no entry a/data/0");
}

TEST(WeightStorePytorch, StoredContiguousFloatTensorsPointIntoTheFile) {
  // torch.save stores its entries uncompressed and aligned.
  auto views = open_ok(kFixtures / "weights/views.bin");
  ASSERT_TRUE(views);
  struct Case {
    const char* name;
    bool mapped;
  };
  // base and rows are contiguous F32, so their values can point into the file. transposed has to
  // be gathered in another order, half must be widened, and steps holds integers.
  for (const Case& c : {Case{"base", true}, Case{"rows", true}, Case{"transposed", false},
                        Case{"half", false}, Case{"steps", false}}) {
    const Tensor* t = views->find(c.name);
    ASSERT_NE(t, nullptr) << c.name;
    EXPECT_EQ(t->mapped, c.mapped) << c.name;
  }
  // The offset of 4 elements must also be applied to a tensor read in place.
  EXPECT_EQ(views->find("rows")->values[0], 4.0f);
  EXPECT_EQ(views->find("transposed")->values[1], 4.0f);

  auto bert = open_ok(kFixtures / "models/tiny-bert/pytorch_model.bin");
  ASSERT_TRUE(bert);
  for (const auto& name : bert->names()) {
    const Tensor* t = bert->find(name);
    if (t->dtype == DType::F32) {
      EXPECT_TRUE(t->mapped) << name;
    }
  }

  // A compressed entry (libzip deflates what shrinks) is read out, with the same values.
  TempDir dir;
  std::string repeated;
  // 40 repeats of 6 floats give 240 floats, or 960 bytes, matching the count in the pickle, which
  // must fit in one byte. The repetition makes the entry shrink, so libzip stores it compressed.
  for (int i = 0; i < 40; ++i) repeated += bytes_of<float>({0, 1, 2, 3, 4, 5});
  write_zip(dir.path() / "deflated.bin",
            {{"top/data.pkl", tensor_pickle(240, 0, {2, 3}, {3, 1})}, {"top/data/0", repeated}});
  auto deflated = load_pytorch(dir.path() / "deflated.bin");
  ASSERT_TRUE(deflated.has_value()) << deflated.error().message;
  const Tensor* w = (*deflated)->find("w");
  ASSERT_NE(w, nullptr);
  EXPECT_FALSE(w->mapped);
  EXPECT_THAT(std::vector<float>(w->values.begin(), w->values.end()),
              ::testing::ElementsAre(0, 1, 2, 3, 4, 5));
}

TEST(WeightStorePytorch, HostilePicklesFailWithoutRunningAnything) {
  struct Case {
    std::string pickle;
    std::string message;
  };
  std::string deep = "\x80\x02" + binint1(1);
  // Each opcode wraps the top of the stack in another tuple. The stack stays one entry high while
  // the value becomes 1000 levels deep, so only a limit on nesting can stop it.
  for (int i = 0; i < 1000; ++i) deep += "\x85";  // TUPLE1
  deep += ".";
  // The opposite case: 70000 flat values above one mark, which only a limit on the stack's size
  // can stop.
  std::string wide = "\x80\x02(";
  for (int i = 0; i < 70000; ++i) wide += "N";
  // Positions in the messages count bytes from the start of the pickle. After the 2-byte protocol
  // header the first opcode is at 2, so in "}N}b" the "b" stands at 5. The list case appends a
  // list to itself through the memo. Its literal is split because "\x00a" would be read as one
  // escape, and the s suffix keeps the NUL bytes, at which a plain literal would end.
  const Case cases[] = {
      {"\x80\x02" + global("builtins", "eval") + "(" + unicode("1") + "tR.",
       "global 'builtins.eval' is not allowed"},
      {"\x80\x02" + global("torch", "FloatStorage") + ")R.", "cannot call 'torch.FloatStorage'"},
      {"\x80\x02" + global("collections", "OrderedDict") + "(" + binint1(1) + "tR.",
       "OrderedDict with arguments is not supported"},
      {deep, "pickle nests too deeply"},
      {wide, "pickle stack is too deep"},
      {"\x80\x02}h\x07.", "pickle memo has no entry 7"},
      {"\x80\x02}", "pickle ends without STOP"},
      {"\x80\x02s.", "pickle stack underflow at 2"},
      {"\x80\x02X\xff\xff\xff\x7f", "pickle ends early"},
      {"\x80\x02" + std::string("cposix\nsys"), "pickle has an unterminated GLOBAL name"},
      {"\x80\x02I1\n.", "unsupported pickle opcode 0x49 at 2"},
      {"\x80\x02]q\x00h\x00"
       "a."s,
       "checkpoint holds a list, not a state dict"},
      {"\x80\x02" + binint1(5) + ".", "checkpoint holds a int, not a state dict"},
      {"\x80\x02}N}b.", "BUILD is only supported on a dict (at 5)"},
  };
  for (const Case& c : cases) {
    auto result = read_state_dict_pickle(as_bytes(c.pickle));
    ASSERT_FALSE(result.has_value()) << c.message;
    EXPECT_EQ(result.error().message, c.message);
  }
}

TEST(WeightStorePytorch, StateDictEntriesThatAreNotTensorsAreSkipped) {
  // {"a": 1, "b": -2**40 (LONG1), "c": 0.5, "d": True} with BUILD of _metadata.
  std::string p = "\x80\x02}q\x00("s + unicode("a") + binint1(1) + unicode("b") +
                  "\x8a\x06\x00\x00\x00\x00\x00\xff"s + unicode("c") +
                  "G\x3f\xe0\x00\x00\x00\x00\x00\x00"s + unicode("d") + "\x88u}b.";
  // "(" marks the start of the four pairs and "u" puts them into the dict. "}b" then applies an
  // empty state, which is accepted because the target is a dict, unlike the None in the case
  // above.
  auto result = read_state_dict_pickle(as_bytes(p));
  ASSERT_TRUE(result.has_value()) << result.error().message;
  // The result lists tensors only, so a state dict without any is a success with an empty result,
  // not an error.
  EXPECT_TRUE(result->empty());
}

}  // namespace
}  // namespace plovrek::signals::nn
