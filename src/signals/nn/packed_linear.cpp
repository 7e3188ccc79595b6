#include "signals/nn/packed_linear.hpp"

#include <omp.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <unordered_map>
#include <vector>

#include "signals/nn/bert_config.hpp"
#include "signals/nn/mapped_file.hpp"
#include "signals/nn/ops.hpp"

#if PLOVREK_HAVE_DNNL
#include <oneapi/dnnl/dnnl.hpp>
#endif

namespace plovrek::signals::nn {

namespace {

// The activation an epilogue applies to the product, if any.
std::optional<Activation> activation_of(PackedLinear::Epilogue epilogue) {
  switch (epilogue) {
    case PackedLinear::Epilogue::GeluErf:
      return Activation::GeluErf;
    case PackedLinear::Epilogue::GeluTanh:
      return Activation::GeluTanh;
    case PackedLinear::Epilogue::Relu:
      return Activation::Relu;
    case PackedLinear::Epilogue::None:
    case PackedLinear::Epilogue::Accumulate:
      break;
  }
  return std::nullopt;
}

}  // namespace

#if PLOVREK_HAVE_DNNL

namespace {

using dnnl::memory;

// Rows per product call. A primitive is built for each row count and team size it meets, so
// longer inputs run in slices of this many rows and at most this many primitives exist per
// layer shape and team; a slice this tall already keeps the kernel busy.
constexpr std::size_t kRowSlice = 128;

memory::desc matrix(std::size_t rows, std::size_t columns, memory::format_tag tag) {
  return memory::desc({static_cast<memory::dim>(rows), static_cast<memory::dim>(columns)},
                      memory::data_type::f32, tag);
}

// Row-major weights [in, out] whose rows lie kWeightRowPad floats further apart than `out`.
// Where oneDNN takes plain weights (its gemm kernels, as on AVX2), rows 6 or 12 KB apart (out
// of 1536 or 3072) fall into the same cache sets and the product runs at 50-75 % of its rate;
// a row one cache line longer runs every shape at the same rate.
constexpr memory::dim kWeightRowPad = 16;

memory::desc padded_rows(std::size_t in, std::size_t out) {
  const auto columns = static_cast<memory::dim>(out);
  return memory::desc({static_cast<memory::dim>(in), columns}, memory::data_type::f32,
                      memory::dims{columns + kWeightRowPad, 1});
}

struct Product {
  dnnl::matmul primitive;
  memory::desc weights;     // the layout the primitive reads its weights in
  memory::desc scratchpad;  // the caller's temporary memory of one execution
};

// The calling thread's scratchpad. oneDNN's own is shared by all primitives and safe only on
// the thread that made the primitive, while these primitives serve every inference thread.
void* scratchpad_for(std::size_t bytes) {
  constexpr std::size_t kAlignment = 64;
  thread_local std::vector<std::byte> buffer;
  if (buffer.size() < bytes + kAlignment) buffer.resize(bytes + kAlignment);
  void* data = buffer.data();
  std::size_t space = buffer.size();
  return std::align(kAlignment, bytes, data, space);
}

// What a product does on its way out, in oneDNN: GELU is left to ops::activate after a plain
// product, which measured faster than oneDNN's fused GELU on AVX2 and AVX-512 alike.
enum class PostOp { None, Relu, Sum };

PostOp post_op_of(PackedLinear::Epilogue epilogue) {
  switch (epilogue) {
    case PackedLinear::Epilogue::Relu:
      return PostOp::Relu;
    case PackedLinear::Epilogue::Accumulate:
      return PostOp::Sum;
    case PackedLinear::Epilogue::None:
    case PackedLinear::Epilogue::GeluErf:
    case PackedLinear::Epilogue::GeluTanh:
      break;
  }
  return PostOp::None;
}

struct ProductKey {
  std::size_t rows, in, out;
  bool bias;
  int team;
  PostOp post_op;
  bool padded;  // weights in padded_rows instead of the layout oneDNN prefers
  bool operator==(const ProductKey&) const = default;
};

struct ProductKeyHash {
  std::size_t operator()(const ProductKey& k) const {
    std::size_t h = k.rows;
    for (std::size_t v :
         {k.in, k.out, static_cast<std::size_t>(k.bias), static_cast<std::size_t>(k.team),
          static_cast<std::size_t>(k.post_op), static_cast<std::size_t>(k.padded)}) {
      h = h * 1000003u ^ v;
    }
    return h;
  }
};

// oneDNN's engine and the primitives built so far, shared by every layer of a shape. The lock
// covers the map's lookups and insertions only; primitives are built outside it.
class Products {
 public:
  static Products& instance() {
    static Products products;
    return products;
  }

  const dnnl::engine& engine() const { return engine_; }

  // The product for `key`, built on first use; nullopt when oneDNN cannot make one.
  std::optional<Product> get(const ProductKey& key) {
    {
      std::lock_guard lock(mutex_);
      if (auto it = products_.find(key); it != products_.end()) return it->second;
    }
    std::optional<Product> built = build(key);
    if (!built) return std::nullopt;
    std::lock_guard lock(mutex_);
    return products_.try_emplace(key, *built).first->second;
  }

 private:
  Products() : engine_(dnnl::engine::kind::cpu, 0) {}

  std::optional<Product> build(const ProductKey& key) const {
    try {
      const memory::desc bias =
          key.bias ? matrix(1, key.out, memory::format_tag::ab) : memory::desc();
      dnnl::primitive_attr attributes;
      attributes.set_scratchpad_mode(dnnl::scratchpad_mode::user);
      if (key.post_op != PostOp::None) {
        dnnl::post_ops post;
        if (key.post_op == PostOp::Relu) {
          post.append_eltwise(1.0f, dnnl::algorithm::eltwise_relu, 0.0f, 0.0f);
        } else {
          post.append_sum(1.0f);
        }
        attributes.set_post_ops(post);
      }
      const memory::desc weights = key.padded ? padded_rows(key.in, key.out)
                                              : matrix(key.in, key.out, memory::format_tag::any);
      const dnnl::matmul::primitive_desc pd(
          dnnl::matmul::desc(matrix(key.rows, key.in, memory::format_tag::ab), weights, bias,
                             matrix(key.rows, key.out, memory::format_tag::ab)),
          attributes, engine_);
      return Product{dnnl::matmul(pd), pd.weights_desc(), pd.scratchpad_desc()};
    } catch (const dnnl::error&) {
      return std::nullopt;
    }
  }

  dnnl::engine engine_;
  std::mutex mutex_;
  std::unordered_map<ProductKey, Product, ProductKeyHash> products_;
};

int current_team() { return omp_in_parallel() ? 1 : omp_get_max_threads(); }

}  // namespace

struct PackedLinear::Packed {
  memory weights;  // [in, out] in the primitives' layout
  memory::desc layout;
  bool padded;  // the layout is padded_rows
};

void PackedLinear::pack(Storage storage) {
  Products& products = Products::instance();
  const int team = current_team();
  auto product = products.get({kRowSlice, in_, out_, !bias_.empty(), team, PostOp::None, false});
  if (!product) return;
  const bool padded = product->weights == matrix(in_, out_, memory::format_tag::ab);
  if (padded) {
    product = products.get({kRowSlice, in_, out_, !bias_.empty(), team, PostOp::None, true});
    if (!product) return;
  }
  try {
    // The stored [out, in] row-major matrix is Wᵀ [in, out] in column-major order; stacked
    // parts are their matrices one after another.
    std::vector<float> stacked;
    const float* weights = parts_.front().weight.data();
    if (parts_.size() > 1) {
      stacked.reserve(out_ * in_);
      for (const Part& part : parts_) {
        stacked.insert(stacked.end(), part.weight.begin(), part.weight.end());
      }
      weights = stacked.data();
    }
    const dnnl::engine& engine = products.engine();
    memory stored(matrix(in_, out_, memory::format_tag::ba), engine, const_cast<float*>(weights));
    auto packed = std::make_shared<Packed>(
        Packed{memory(product->weights, engine), product->weights, padded});
    dnnl::stream stream(engine);
    dnnl::reorder(stored, packed->weights).execute(stream, stored, packed->weights);
    stream.wait();
    packed_ = std::move(packed);
  } catch (const dnnl::error&) {
    packed_.reset();
    return;
  }
  if (storage == Storage::FileMapped) {
    for (const Part& part : parts_) release_mapped_pages(std::as_bytes(part.weight));
  }
}

void PackedLinear::apply(const float* x, std::size_t rows, float* y, Epilogue epilogue) const {
  if (rows == 0) return;
  if (packed_ == nullptr) return apply_fallback(x, rows, y, epilogue);
  Products& products = Products::instance();
  const int team = current_team();
  // Slices that oneDNN cannot run, or whose primitive wants another weight layout, fall back to
  // the stored weights.
  const PostOp post_op = post_op_of(epilogue);
  // An activation oneDNN does not apply runs after the product, on the slice still in cache.
  const auto activation_after = post_op == PostOp::None ? activation_of(epilogue) : std::nullopt;
  for (std::size_t first = 0; first < rows; first += kRowSlice) {
    const std::size_t count = std::min(kRowSlice, rows - first);
    const float* slice_x = x + first * in_;
    float* slice_y = y + first * out_;
    const auto product =
        products.get({count, in_, out_, !bias_.empty(), team, post_op, packed_->padded});
    bool done = false;
    if (product && product->weights == packed_->layout) {
      try {
        const dnnl::engine& engine = products.engine();
        memory src(matrix(count, in_, memory::format_tag::ab), engine, const_cast<float*>(slice_x));
        memory dst(matrix(count, out_, memory::format_tag::ab), engine, slice_y);
        std::unordered_map<int, memory> args{
            {DNNL_ARG_SRC, src}, {DNNL_ARG_WEIGHTS, packed_->weights}, {DNNL_ARG_DST, dst}};
        if (!bias_.empty()) {
          args.emplace(DNNL_ARG_BIAS, memory(matrix(1, out_, memory::format_tag::ab), engine,
                                             const_cast<float*>(bias_.data())));
        }
        if (const std::size_t bytes = product->scratchpad.get_size(); bytes > 0) {
          args.emplace(DNNL_ARG_SCRATCHPAD,
                       memory(product->scratchpad, engine, scratchpad_for(bytes)));
        }
        dnnl::stream stream(engine);
        product->primitive.execute(stream, args);
        stream.wait();
        if (activation_after) ops::activate(*activation_after, slice_y, count * out_);
        done = true;
      } catch (const dnnl::error&) {
      }
    }
    if (!done) apply_fallback(slice_x, count, slice_y, epilogue);
  }
}

#else

struct PackedLinear::Packed {};

void PackedLinear::pack(Storage) {}

void PackedLinear::apply(const float* x, std::size_t rows, float* y, Epilogue epilogue) const {
  apply_fallback(x, rows, y, epilogue);
}

#endif

PackedLinear::PackedLinear(std::span<const float> weight, std::span<const float> bias,
                           std::size_t out, std::size_t in, Storage storage)
    : PackedLinear(std::array<Part, 1>{Part{weight, bias, out}}, in, storage) {}

PackedLinear::PackedLinear(std::span<const Part> parts, std::size_t in, Storage storage)
    : parts_(parts.begin(), parts.end()), in_(in) {
  bool valid = !parts.empty() && in > 0, biased = false;
  for (const Part& part : parts) {
    out_ += part.out;
    biased = biased || !part.bias.empty();
    valid = valid && part.out > 0 && part.weight.size() == part.out * in &&
            (part.bias.empty() || part.bias.size() == part.out);
  }
  if (parts.size() == 1) {
    bias_ = parts.front().bias;
  } else if (biased) {
    // One bias row for the stacked product; a part without a bias adds zeros.
    auto biases = std::make_shared<std::vector<float>>();
    biases->reserve(out_);
    for (const Part& part : parts) {
      if (part.bias.empty()) {
        biases->insert(biases->end(), part.out, 0.0f);
      } else {
        biases->insert(biases->end(), part.bias.begin(), part.bias.end());
      }
    }
    bias_ = *biases;
    biases_ = std::move(biases);
  }
  if (valid) pack(storage);
}

void PackedLinear::apply_fallback(const float* x, std::size_t rows, float* y,
                                  Epilogue epilogue) const {
  if (epilogue == Epilogue::Accumulate) {
    std::vector<float> product(rows * out_);
    apply_fallback(x, rows, product.data(), Epilogue::None);
    ops::add(y, product.data(), product.size());
    return;
  }
  std::size_t column = 0;
  for (const Part& part : parts_) {
    ops::linear(x, rows, in_, part.weight, part.bias, part.out, y + column, out_);
    column += part.out;
  }
  if (auto activation = activation_of(epilogue)) ops::activate(*activation, y, rows * out_);
}

}  // namespace plovrek::signals::nn
