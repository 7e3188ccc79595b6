/*
 * Decodes the pickle stream of a PyTorch state dict into a list of tensor descriptions: name,
 * storage, offset, size and stride, without reading tensor data. Unpickler::run executes one
 * opcode at a time against a value stack, a stack of marks and a memo. Pickled callables become
 * tags that reduce interprets, so no Python code runs. A storage type from global goes into a
 * tuple, persistent_id turns that tuple into a storage, reduce builds a tensor from it, and the
 * set-item opcodes file it under its name. The result must be read while the Unpickler lives,
 * since its destructor empties the containers.
 */
#include "signals/nn/pickle.hpp"

#include <fmt/format.h>

#include <bit>
#include <cstring>
#include <memory>
#include <optional>
#include <unordered_map>
#include <utility>

namespace plovrek::signals::nn {

namespace {

// Bounds that no real state dict comes near; they keep a hostile pickle from
// exhausting memory or the native stack.
constexpr std::size_t kMaxStack = 1u << 16;
// Marks are kept apart from the value stack and do not count towards kMaxStack, so they need a
// limit of their own.
constexpr std::size_t kMaxMarks = 1u << 10;
// Counts distinct memo indexes; storing again under an index already present is allowed even when
// the memo is full.
constexpr std::size_t kMaxMemo = 1u << 20;
// Counts values made over the whole run, not those still alive: popping a value gives nothing
// back. The call that would bring the count to this number fails.
constexpr std::size_t kMaxValues = 1u << 24;
constexpr int kMaxNesting = 64;
constexpr std::size_t kMaxGlobalLine = 256;

// What a GLOBAL may name, reduced to a tag. To support another callable, add it here, map its name
// in allowed_global and give it a case in Unpickler::reduce.
enum class Callable : std::uint8_t { OrderedDict, RebuildTensor, RebuildParameter, Storage };

struct Value;
using ValuePtr = std::shared_ptr<Value>;

// One Python object, with `kind` telling which of the fields below carry meaning; the rest keep
// their defaults. Values are held by shared pointer because the stack, the memo and several
// containers may refer to the same object, and a change made through one of them must show in the
// others.
struct Value {
  enum class Kind : std::uint8_t {
    None,
    Bool,
    Int,
    Float,
    String,
    Tuple,
    List,
    Dict,
    Global,
    Storage,
    Tensor
  };
  Kind kind = Kind::None;
  // 0 for scalars and for empty containers, 1 for a tuple of integers, 2 for a list that holds
  // such a tuple. Unpickler::note_child raises it as children are added.
  int depth = 0;  // container nesting below this value
  bool boolean = false;
  std::int64_t integer = 0;
  double number = 0;
  std::string text;
  std::vector<ValuePtr> items;                         // Tuple, List
  std::vector<std::pair<ValuePtr, ValuePtr>> entries;  // Dict, in insertion order
  Callable callable = Callable::OrderedDict;           // Global
  // Travels from the global's name through persistent_id into the StorageRef, which is how a
  // tensor learns its element type.
  DType storage_dtype = DType::F32;                    // Global of a storage type
  StorageRef storage;                                  // Storage
  TensorRef tensor;                                    // Tensor
};

std::string_view kind_name(Value::Kind kind) {
  switch (kind) {
    case Value::Kind::None:
      return "None";
    case Value::Kind::Bool:
      return "bool";
    case Value::Kind::Int:
      return "int";
    case Value::Kind::Float:
      return "float";
    case Value::Kind::String:
      return "str";
    case Value::Kind::Tuple:
      return "tuple";
    case Value::Kind::List:
      return "list";
    case Value::Kind::Dict:
      return "dict";
    case Value::Kind::Global:
      return "global";
    case Value::Kind::Storage:
      return "storage";
    case Value::Kind::Tensor:
      return "tensor";
  }
  return "?";
}

// The whole list of globals a pickle may mention, matched exactly on module and name; nullopt
// makes the GLOBAL opcode fail. The DType counts for storage types only, and the F32 beside the
// other callables is a filler.
std::optional<std::pair<Callable, DType>> allowed_global(std::string_view module,
                                                         std::string_view name) {
  if (module == "collections" && name == "OrderedDict") {
    return std::pair{Callable::OrderedDict, DType::F32};
  }
  if (module == "torch._utils" && name == "_rebuild_tensor_v2") {
    return std::pair{Callable::RebuildTensor, DType::F32};
  }
  if (module == "torch._utils" && name == "_rebuild_parameter") {
    return std::pair{Callable::RebuildParameter, DType::F32};
  }
  if (module == "torch") {
    static constexpr std::pair<std::string_view, DType> kStorages[] = {
        {"FloatStorage", DType::F32},
        {"HalfStorage", DType::F16},
        {"BFloat16Storage", DType::BF16},
        {"LongStorage", DType::I64},
        {"IntStorage", DType::I32}};
    for (const auto& [storage, dtype] : kStorages) {
      if (name == storage) return std::pair{Callable::Storage, dtype};
    }
  }
  return std::nullopt;
}

// Key equality for set_item, by content for strings and integers. Keys of other kinds never match,
// not even the same object, and the kinds must agree: True and 1 are one key in a Python dict but
// two here.
bool same_key(const Value& a, const Value& b) {
  if (a.kind != b.kind) return false;
  if (a.kind == Value::Kind::String) return a.text == b.text;
  if (a.kind == Value::Kind::Int) return a.integer == b.integer;
  return false;
}

// The pickle machine. Its helpers report failure through Result and leave the machine as it stood
// at that point, so a failed run is to be abandoned, not resumed.
class Unpickler {
 public:
  explicit Unpickler(std::span<const std::byte> data) : data_(data) {}

  // Breaks every container link so that cycles made through the memo are freed and no
  // deep structure is destroyed recursively.
  ~Unpickler() {
    for (const auto& value : containers_) {
      value->items.clear();
      value->entries.clear();
    }
  }

  Result<ValuePtr> run();

 private:
  // Values made by the opcodes come from here, so that they are counted and containers are
  // registered for the destructor. A container created any other way would escape its clean-up.
  Result<ValuePtr> make(Value::Kind kind) {
    if (++created_ >= kMaxValues) return fail("pickle creates too many values");
    auto value = std::make_shared<Value>();
    value->kind = kind;
    if (kind == Value::Kind::Tuple || kind == Value::Kind::List || kind == Value::Kind::Dict) {
      containers_.push_back(value);
    }
    return value;
  }

  Result<void> push(ValuePtr value) {
    if (stack_.size() >= kMaxStack) return fail("pickle stack is too deep");
    stack_.push_back(std::move(value));
    return {};
  }

  Result<ValuePtr> pop() {
    // An opcode may not take items from below the innermost mark, since they belong to the
    // construct that was open before the mark was set.
    if (stack_.size() <= floor()) return fail(fmt::format("pickle stack underflow at {}", at_));
    ValuePtr value = std::move(stack_.back());
    stack_.pop_back();
    return value;
  }

  // Items above the innermost mark; the mark is removed.
  Result<std::vector<ValuePtr>> pop_mark() {
    if (marks_.empty()) return fail(fmt::format("pickle has no mark at {}", at_));
    // A mark is the stack height at the moment it was set. With five values on the stack and a
    // mark of 3, the values at 3 and 4 are returned in the order they were pushed, and three
    // remain.
    const std::size_t mark = marks_.back();
    marks_.pop_back();
    std::vector<ValuePtr> items(std::make_move_iterator(stack_.begin() + mark),
                                std::make_move_iterator(stack_.end()));
    stack_.resize(mark);
    return items;
  }

  // The stack height that single pops must stay above: the innermost mark, or 0 when no mark is
  // open.
  std::size_t floor() const { return marks_.empty() ? 0 : marks_.back(); }

  Result<std::span<const std::byte>> take(std::size_t n) {
    // pos_ never exceeds the data size, so the subtraction cannot wrap, whereas pos_ + n could
    // overflow for a huge n. The check also comes before a caller allocates anything for a length
    // read from the stream.
    if (n > data_.size() - pos_) return fail("pickle ends early");
    auto out = data_.subspan(pos_, n);
    pos_ += n;
    return out;
  }

  template <class T>
  Result<T> read_le() {
    auto bytes = take(sizeof(T));
    if (!bytes) return std::unexpected(bytes.error());
    T value;
    // Copied rather than cast, because operands lie at arbitrary offsets and may be misaligned.
    // The bytes keep their stream order, so the value is right on a little-endian host.
    std::memcpy(&value, bytes->data(), sizeof(T));
    return value;
  }

  Result<std::string> read_line() {
    const std::size_t start = pos_;
    // The newline may come at most kMaxGlobalLine bytes after the start, so a name of exactly 256
    // characters still passes. The newline is consumed but left out of the result.
    while (pos_ < data_.size() && pos_ - start <= kMaxGlobalLine) {
      if (data_[pos_] == std::byte{'\n'}) {
        std::string line(reinterpret_cast<const char*>(data_.data() + start), pos_ - start);
        ++pos_;
        return line;
      }
      ++pos_;
    }
    return fail("pickle has an unterminated GLOBAL name");
  }

  Result<void> push_string(std::size_t length) {
    auto bytes = take(length);
    if (!bytes) return std::unexpected(bytes.error());
    auto value = make(Value::Kind::String);
    if (!value) return std::unexpected(value.error());
    (*value)->text.assign(reinterpret_cast<const char*>(bytes->data()), bytes->size());
    return push(*value);
  }

  Result<void> push_int(std::int64_t n) {
    auto value = make(Value::Kind::Int);
    if (!value) return std::unexpected(value.error());
    (*value)->integer = n;
    return push(*value);
  }

  // Builds a container whose contents are already complete, which suits tuples. Lists and dicts
  // start empty and are filled later by append and set_item.
  Result<void> push_container(Value::Kind kind, std::vector<ValuePtr> items) {
    auto value = make(kind);
    if (!value) return std::unexpected(value.error());
    for (const auto& item : items) {
      if (auto nested = note_child(**value, *item); !nested) return nested;
    }
    (*value)->items = std::move(items);
    return push(*value);
  }

  Result<void> note_child(Value& parent, const Value& child) {
    // A parent is one level deeper than its deepest child. Adding a child of depth 2 to a list of
    // depth 1 makes it 3; adding a scalar afterwards leaves it at 3. A depth of 64 is accepted and
    // 65 fails.
    parent.depth = std::max(parent.depth, child.depth + 1);
    if (parent.depth > kMaxNesting) return fail("pickle nests too deeply");
    return {};
  }

  Result<void> set_item(Value& dict, ValuePtr key, ValuePtr value) {
    if (dict.kind != Value::Kind::Dict) {
      return fail(fmt::format("SETITEM on a {} at {}", kind_name(dict.kind), at_));
    }
    if (auto nested = note_child(dict, *key); !nested) return nested;
    if (auto nested = note_child(dict, *value); !nested) return nested;
    // A repeated string or integer key replaces the value but keeps the entry's first position, as
    // in a Python dict. The entries stay in insertion order, which becomes the order of the
    // returned tensors.
    for (auto& entry : dict.entries) {
      if (same_key(*entry.first, *key)) {
        entry.second = std::move(value);
        return {};
      }
    }
    dict.entries.emplace_back(std::move(key), std::move(value));
    return {};
  }

  Result<void> append(Value& list, ValuePtr item) {
    if (list.kind != Value::Kind::List) {
      return fail(fmt::format("APPEND on a {} at {}", kind_name(list.kind), at_));
    }
    if (auto nested = note_child(list, *item); !nested) return nested;
    list.items.push_back(std::move(item));
    return {};
  }

  Result<void> memo_put(std::uint32_t index) {
    if (stack_.empty()) return fail("pickle memo put on an empty stack");
    if (memo_.size() >= kMaxMemo && !memo_.contains(index)) return fail("pickle memo is too large");
    // Stores a reference and leaves the value on the stack. Picklers memoise a list or dict while
    // it is still empty, and the items added later are seen through the memo too.
    memo_[index] = stack_.back();
    return {};
  }

  Result<void> memo_get(std::uint32_t index) {
    const auto it = memo_.find(index);
    if (it == memo_.end()) return fail(fmt::format("pickle memo has no entry {}", index));
    // Pushes the same object, not a copy, so a storage or tensor used twice in the checkpoint is
    // decoded once.
    return push(it->second);
  }

  Result<void> global();
  Result<void> persistent_id();
  Result<void> reduce();
  Result<void> build();

  std::span<const std::byte> data_;
  std::size_t pos_ = 0;
  std::size_t at_ = 0;  // offset of the opcode being run, for messages
  std::size_t created_ = 0;
  std::vector<ValuePtr> stack_;
  std::vector<std::size_t> marks_;
  std::unordered_map<std::uint32_t, ValuePtr> memo_;
  // Holds a reference to every container made, popped ones included. While the destructor clears
  // one container, its children are therefore kept alive here, and by the time this vector lets go
  // of them they are empty.
  std::vector<ValuePtr> containers_;
};

Result<void> Unpickler::global() {
  auto module = read_line();
  if (!module) return std::unexpected(module.error());
  auto name = read_line();
  if (!name) return std::unexpected(name.error());
  // The operand is two lines, module then name, and both are consumed before the lookup.
  const auto allowed = allowed_global(*module, *name);
  if (!allowed) return fail(fmt::format("global '{}.{}' is not allowed", *module, *name));
  auto value = make(Value::Kind::Global);
  if (!value) return std::unexpected(value.error());
  (*value)->callable = allowed->first;
  (*value)->storage_dtype = allowed->second;
  (*value)->text = *module + "." + *name;
  return push(*value);
}

Result<void> Unpickler::persistent_id() {
  auto pid = pop();
  if (!pid) return std::unexpected(pid.error());
  const Value& id = **pid;
  const auto& f = id.items;
  // PyTorch's persistent id is the tuple ('storage', storage type, key, location, element count).
  // The kind and size are tested first because the later tests index into the items. The location,
  // f[3], is not looked at: it says where the tensor lived when saved.
  if (id.kind != Value::Kind::Tuple || f.size() != 5 || f[0]->kind != Value::Kind::String ||
      f[0]->text != "storage" || f[1]->kind != Value::Kind::Global ||
      f[1]->callable != Callable::Storage || f[2]->kind != Value::Kind::String ||
      f[4]->kind != Value::Kind::Int || f[4]->integer < 0) {
    return fail(fmt::format("unsupported persistent id at {}", at_));
  }
  auto value = make(Value::Kind::Storage);
  if (!value) return std::unexpected(value.error());
  (*value)->storage =
      StorageRef{f[1]->storage_dtype, f[2]->text, static_cast<std::uint64_t>(f[4]->integer)};
  return push(*value);
}

// Converts a tensor's size or stride tuple to integers. An empty tuple gives an empty vector,
// which is the shape of a scalar tensor; `what` only names the argument in messages.
Result<std::vector<std::int64_t>> int_tuple(const Value& value, std::string_view what) {
  if (value.kind != Value::Kind::Tuple) return fail(fmt::format("tensor {} is not a tuple", what));
  std::vector<std::int64_t> out;
  for (const auto& item : value.items) {
    if (item->kind != Value::Kind::Int) {
      return fail(fmt::format("tensor {} holds a {}", what, kind_name(item->kind)));
    }
    out.push_back(item->integer);
  }
  return out;
}

Result<void> Unpickler::reduce() {
  // The arguments were pushed after the callable, so they come off first.
  auto args = pop();
  if (!args) return std::unexpected(args.error());
  auto callable = pop();
  if (!callable) return std::unexpected(callable.error());
  if ((*callable)->kind != Value::Kind::Global || (*args)->kind != Value::Kind::Tuple) {
    return fail(fmt::format("REDUCE of a {} at {}", kind_name((*callable)->kind), at_));
  }
  const auto& a = (*args)->items;
  switch ((*callable)->callable) {
    case Callable::OrderedDict: {
      // An OrderedDict starts empty and gets its entries from later SETITEM or SETITEMS opcodes,
      // so constructor arguments have no place here.
      if (!a.empty()) return fail("OrderedDict with arguments is not supported");
      auto value = make(Value::Kind::Dict);
      if (!value) return std::unexpected(value.error());
      return push(*value);
    }
    case Callable::RebuildTensor: {
      // The arguments are storage, offset, size and stride; any after the fourth, such as
      // requires_grad and the hooks, are ignored. The offset counts elements, not bytes.
      if (a.size() < 4 || a[0]->kind != Value::Kind::Storage || a[1]->kind != Value::Kind::Int) {
        return fail(fmt::format("malformed _rebuild_tensor_v2 arguments at {}", at_));
      }
      auto size = int_tuple(*a[2], "size");
      if (!size) return std::unexpected(size.error());
      auto stride = int_tuple(*a[3], "stride");
      if (!stride) return std::unexpected(stride.error());
      auto value = make(Value::Kind::Tensor);
      if (!value) return std::unexpected(value.error());
      (*value)->tensor =
          TensorRef{{}, a[0]->storage, a[1]->integer, std::move(*size), std::move(*stride)};
      return push(*value);
    }
    case Callable::RebuildParameter: {
      if (a.empty() || a[0]->kind != Value::Kind::Tensor) {
        return fail(fmt::format("malformed _rebuild_parameter arguments at {}", at_));
      }
      // A parameter is passed on as the tensor it wraps, so the caller does not see the
      // difference.
      return push(a[0]);
    }
    // Storage types are only named inside a persistent id; calling one falls through to the error
    // below.
    case Callable::Storage:
      break;
  }
  return fail(fmt::format("cannot call '{}'", (*callable)->text));
}

Result<void> Unpickler::build() {
  auto state = pop();
  if (!state) return std::unexpected(state.error());
  // The state has been popped, so the top must now be the object it applies to. That dict stays on
  // the stack as the opcode's result.
  if (stack_.size() <= floor() || stack_.back()->kind != Value::Kind::Dict) {
    return fail(fmt::format("BUILD is only supported on a dict (at {})", at_));
  }
  return {};  // a state dict's `_metadata` is not needed
}

Result<ValuePtr> Unpickler::run() {
  while (pos_ < data_.size()) {
    at_ = pos_;
    const auto op = static_cast<unsigned char>(data_[pos_++]);
    // Starts out as success, so cases that do not assign it, such as PROTO and the mark, pass the
    // check after the switch.
    Result<void> step;
    switch (op) {
      case 0x80: {  // PROTO
        auto version = read_le<std::uint8_t>();
        if (!version) return std::unexpected(version.error());
        // Accepting a protocol number does not widen the set of opcodes: one without a case below
        // is still rejected, whatever version the stream declares.
        if (*version > 5) return fail(fmt::format("unsupported pickle protocol {}", *version));
        break;
      }
      case '.': {  // STOP
        auto top = pop();
        if (!top) return std::unexpected(top.error());
        // Bytes after STOP are not read, and values still lying beneath the top are ignored.
        return *top;
      }
      case 'c':
        step = global();
        break;
      case 'Q':
        step = persistent_id();
        break;
      case 'R':
        step = reduce();
        break;
      case 'b':
        step = build();
        break;
      case '(':
        if (marks_.size() >= kMaxMarks) return fail("pickle has too many marks");
        marks_.push_back(stack_.size());
        break;
      case 't': {
        auto items = pop_mark();
        if (!items) return std::unexpected(items.error());
        step = push_container(Value::Kind::Tuple, std::move(*items));
        break;
      }
      case 0x85:
      case 0x86:
      case 0x87: {  // TUPLE1..3
        // The opcode encodes the tuple's length: 0x86 - 0x84 gives 2. The items must all lie above
        // the innermost mark, hence floor() + n in the check.
        const std::size_t n = op - 0x84;
        if (stack_.size() < floor() + n)
          return fail(fmt::format("pickle stack underflow at {}", at_));
        std::vector<ValuePtr> items(std::make_move_iterator(stack_.end() - n),
                                    std::make_move_iterator(stack_.end()));
        stack_.resize(stack_.size() - n);
        step = push_container(Value::Kind::Tuple, std::move(items));
        break;
      }
      case ')':
        step = push_container(Value::Kind::Tuple, {});
        break;
      case ']':
        step = push_container(Value::Kind::List, {});
        break;
      case '}': {
        auto value = make(Value::Kind::Dict);
        if (!value) return std::unexpected(value.error());
        step = push(*value);
        break;
      }
      case 'a': {  // APPEND
        auto item = pop();
        if (!item) return std::unexpected(item.error());
        if (stack_.size() <= floor()) return fail(fmt::format("pickle stack underflow at {}", at_));
        step = append(*stack_.back(), std::move(*item));
        break;
      }
      case 'e': {  // APPENDS
        auto items = pop_mark();
        if (!items) return std::unexpected(items.error());
        // pop_mark has removed this opcode's mark, so floor() now refers to the enclosing one, and
        // the list has to sit above that.
        if (stack_.size() <= floor()) return fail(fmt::format("pickle stack underflow at {}", at_));
        for (auto& item : *items) {
          // The break leaves only this loop; the failed step is reported after the switch.
          if (step = append(*stack_.back(), std::move(item)); !step) break;
        }
        break;
      }
      case 's': {  // SETITEM
        // The key was pushed before its value, so the value comes off first.
        auto value = pop();
        if (!value) return std::unexpected(value.error());
        auto key = pop();
        if (!key) return std::unexpected(key.error());
        if (stack_.size() <= floor()) return fail(fmt::format("pickle stack underflow at {}", at_));
        step = set_item(*stack_.back(), std::move(*key), std::move(*value));
        break;
      }
      case 'u': {  // SETITEMS
        auto items = pop_mark();
        if (!items) return std::unexpected(items.error());
        // The loop below reads items in pairs, and an odd count would take it past the end.
        if (items->size() % 2 != 0) return fail("SETITEMS with an odd number of items");
        if (stack_.size() <= floor()) return fail(fmt::format("pickle stack underflow at {}", at_));
        for (std::size_t i = 0; i < items->size(); i += 2) {
          step = set_item(*stack_.back(), std::move((*items)[i]), std::move((*items)[i + 1]));
          if (!step) break;
        }
        break;
      }
      case 'J': {
        auto n = read_le<std::int32_t>();
        if (!n) return std::unexpected(n.error());
        step = push_int(*n);
        break;
      }
      case 'K': {
        auto n = read_le<std::uint8_t>();
        if (!n) return std::unexpected(n.error());
        step = push_int(*n);
        break;
      }
      case 'M': {
        auto n = read_le<std::uint16_t>();
        if (!n) return std::unexpected(n.error());
        step = push_int(*n);
        break;
      }
      case 0x8a: {  // LONG1: little-endian two's complement
        auto length = read_le<std::uint8_t>();
        if (!length) return std::unexpected(length.error());
        // Judged by the encoded length alone, so a small number padded to nine bytes is refused as
        // well. A length of 0 is valid and means 0.
        if (*length > 8) return fail("pickle integer does not fit in 64 bits");
        auto bytes = take(*length);
        if (!bytes) return std::unexpected(bytes.error());
        std::uint64_t bits = 0;
        for (std::size_t i = 0; i < *length; ++i) {
          bits |= static_cast<std::uint64_t>((*bytes)[i]) << (8 * i);
        }
        // A negative number has the top bit of its last byte set, and the bytes above it must be
        // filled with ones. The single byte 0xff gives 0xff, then all ones, which is -1; the bytes
        // ff 00 stay 255. Length 8 is left out because there is nothing to fill and a shift by 64
        // is undefined.
        if (*length > 0 && *length < 8 && (static_cast<unsigned>((*bytes)[*length - 1]) & 0x80)) {
          bits |= ~std::uint64_t{0} << (8 * *length);  // sign-extend
        }
        step = push_int(static_cast<std::int64_t>(bits));
        break;
      }
      case 'G': {  // BINFLOAT: big-endian double
        // Read as a little-endian integer and swapped below. The double 1.0 is stored as 3f f0 and
        // six zero bytes, loads as 0xf03f and becomes 0x3ff0000000000000 after the swap.
        auto bits = read_le<std::uint64_t>();
        if (!bits) return std::unexpected(bits.error());
        auto value = make(Value::Kind::Float);
        if (!value) return std::unexpected(value.error());
        (*value)->number = std::bit_cast<double>(std::byteswap(*bits));
        step = push(*value);
        break;
      }
      case 'X': {
        auto length = read_le<std::uint32_t>();
        if (!length) return std::unexpected(length.error());
        step = push_string(*length);
        break;
      }
      case 0x8c: {
        auto length = read_le<std::uint8_t>();
        if (!length) return std::unexpected(length.error());
        step = push_string(*length);
        break;
      }
      case 0x88:
      case 0x89: {
        auto value = make(Value::Kind::Bool);
        if (!value) return std::unexpected(value.error());
        (*value)->boolean = op == 0x88;
        step = push(*value);
        break;
      }
      case 'N': {
        auto value = make(Value::Kind::None);
        if (!value) return std::unexpected(value.error());
        step = push(*value);
        break;
      }
      case 'q': {
        auto index = read_le<std::uint8_t>();
        if (!index) return std::unexpected(index.error());
        step = memo_put(*index);
        break;
      }
      case 'r': {
        auto index = read_le<std::uint32_t>();
        if (!index) return std::unexpected(index.error());
        step = memo_put(*index);
        break;
      }
      case 'h': {
        auto index = read_le<std::uint8_t>();
        if (!index) return std::unexpected(index.error());
        step = memo_get(*index);
        break;
      }
      case 'j': {
        auto index = read_le<std::uint32_t>();
        if (!index) return std::unexpected(index.error());
        step = memo_get(*index);
        break;
      }
      default:
        // Opcodes without a case end the parse, because their operand length is unknown here and
        // the bytes after them could not be interpreted.
        return fail(fmt::format("unsupported pickle opcode 0x{:02x} at {}", op, at_));
    }
    if (!step) return std::unexpected(step.error());
  }
  return fail("pickle ends without STOP");
}

}  // namespace

// Returns the tensors at the top level of the dict in insertion order, or an empty vector if it
// has none.
Result<std::vector<TensorRef>> read_state_dict_pickle(std::span<const std::byte> data) {
  // Declared before `top` so that it is destroyed after it; the entries read below would be gone
  // once it is.
  Unpickler unpickler(data);
  auto top = unpickler.run();
  if (!top) return std::unexpected(top.error());
  if ((*top)->kind != Value::Kind::Dict) {
    return fail(fmt::format("checkpoint holds a {}, not a state dict", kind_name((*top)->kind)));
  }
  std::vector<TensorRef> tensors;
  for (const auto& [key, value] : (*top)->entries) {
    // Entries that are not tensors are passed over, nested dicts included, without descending into
    // them. This comes before the key check, so a key that is not a string matters only when it
    // leads to a tensor.
    if (value->kind != Value::Kind::Tensor) continue;
    if (key->kind != Value::Kind::String) return fail("state dict has a key that is not a string");
    // Copied, not moved: tied weights can put one shared Value under several keys, and each entry
    // needs a full description with its own name.
    TensorRef ref = value->tensor;
    ref.name = key->text;
    tensors.push_back(std::move(ref));
  }
  return tensors;
}

}  // namespace plovrek::signals::nn
