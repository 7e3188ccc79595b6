/*
 * Turns a word into token ids by merging neighbouring symbols in order of merge rank. Loading
 * reads the vocabulary first, because the merges are then resolved to ids through it and stored
 * under a key made of the two ids. Tokenising maps the characters to symbols in a linked list,
 * queues the pairs that have a merge, and applies them from the queue, adding the new pairs that
 * each merge creates. Queue entries are not removed when their symbols change; they are checked
 * again when popped.
 */
#include "signals/tokenizer/bpe.hpp"

#include <fmt/format.h>

#include <queue>

#include "signals/tokenizer/json_fields.hpp"
#include "signals/tokenizer/unicode.hpp"

namespace plovrek::signals::tokenizer {

namespace {

Result<std::vector<std::pair<std::string, std::string>>> read_merges(const nlohmann::json& config) {
  std::vector<std::pair<std::string, std::string>> merges;
  const auto it = config.find("merges");
  // Without merges the model still works, but words stay split into their characters unless
  // ignore_merges finds them whole.
  if (it == config.end() || it->is_null()) return merges;
  if (!it->is_array()) return fail("model BPE: field 'merges' must be an array");
  for (const auto& merge : *it) {
    if (merge.is_string()) {
      const auto& text = merge.get_ref<const std::string&>();
      const auto space = text.find(' ');
      // The string form needs exactly one space, so a token that itself contains a space can only
      // be given in the array form.
      if (space == std::string::npos || text.find(' ', space + 1) != std::string::npos) {
        return fail(fmt::format("model BPE: merge '{}' is not two tokens", text));
      }
      merges.emplace_back(text.substr(0, space), text.substr(space + 1));
    } else if (merge.is_array() && merge.size() == 2 && merge[0].is_string() &&
               merge[1].is_string()) {
      merges.emplace_back(merge[0].get<std::string>(), merge[1].get<std::string>());
    } else {
      return fail("model BPE: a merge must be \"a b\" or [a, b]");
    }
  }
  return merges;
}

}  // namespace

Result<std::unique_ptr<const Model>> Bpe::from_json(const nlohmann::json& config) {
  constexpr std::string_view kWhat = "model BPE";
  // The constructor is private, which std::make_unique could not call.
  std::unique_ptr<Bpe> model(new Bpe());
  auto vocab = read_vocabulary(config, kWhat);
  if (!vocab) return std::unexpected(vocab.error());
  model->vocab_ = std::move(*vocab);

  auto unk = json_fields::optional_string(config, "unk_token", kWhat);
  auto prefix = json_fields::optional_string(config, "continuing_subword_prefix", kWhat);
  auto suffix = json_fields::optional_string(config, "end_of_word_suffix", kWhat);
  auto fuse = json_fields::boolean(config, "fuse_unk", false, kWhat);
  auto ignore = json_fields::boolean(config, "ignore_merges", false, kWhat);
  auto byte_fallback = json_fields::boolean(config, "byte_fallback", false, kWhat);
  if (!unk) return std::unexpected(unk.error());
  if (!prefix) return std::unexpected(prefix.error());
  if (!suffix) return std::unexpected(suffix.error());
  if (!fuse) return std::unexpected(fuse.error());
  if (!ignore) return std::unexpected(ignore.error());
  if (!byte_fallback) return std::unexpected(byte_fallback.error());

  // Both change which ids a text gets; refusing them beats silently different ids.
  if (*byte_fallback) return fail("model BPE: byte_fallback is not supported");
  // A dropout of null or 0 is accepted because it changes nothing; 0.1 or a value that is not a
  // number is refused.
  if (const auto d = config.find("dropout");
      d != config.end() && !d->is_null() && !(d->is_number() && d->get<double>() == 0.0)) {
    return fail("model BPE: dropout is not supported");
  }
  model->unk_token_ = *unk;
  model->prefix_ = prefix->value_or("");
  model->suffix_ = suffix->value_or("");
  model->fuse_unk_ = *fuse;
  model->ignore_merges_ = *ignore;

  auto merges = read_merges(config);
  if (!merges) return std::unexpected(merges.error());
  std::uint32_t rank = 0;
  for (const auto& [a, b] : *merges) {
    const auto a_id = model->token_to_id(a);
    const auto b_id = model->token_to_id(b);
    std::string merged = a;
    // The second part loses its continuing prefix inside the merged token: with prefix "##", "un"
    // and "##do" must give "undo", which has to be in the vocabulary too.
    merged.append(!model->prefix_.empty() && b.starts_with(model->prefix_)
                      ? std::string_view(b).substr(model->prefix_.size())
                      : std::string_view(b));
    const auto new_id = model->token_to_id(merged);
    if (!a_id || !b_id || !new_id) {
      return fail(
          fmt::format("model BPE: merge '{} {}' names a token outside the vocabulary", a, b));
    }
    // A repeated pair keeps its first (lowest) rank.
    model->merges_.try_emplace(pair_key(*a_id, *b_id), Merge{rank, *new_id});
    // Counts repeated pairs as well, so a rank is the position in the merge list: if entry 1
    // repeats entry 0, entry 2 still has rank 2.
    ++rank;
  }
  return std::unique_ptr<const Model>(std::move(model));
}

std::optional<std::uint32_t> Bpe::token_to_id(std::string_view token) const {
  const auto it = vocab_.find(token);
  if (it == vocab_.end()) return std::nullopt;
  return it->second;
}

const Bpe::Merge* Bpe::find_merge(std::uint32_t a, std::uint32_t b) const {
  const auto it = merges_.find(pair_key(a, b));
  return it == merges_.end() ? nullptr : &it->second;
}

// Appends to ids without clearing it. The one failure comes while the symbols are being built,
// before anything is appended, so ids is then unchanged.
Result<void> Bpe::tokenize(std::string_view word, std::vector<std::uint32_t>& ids) const {
  if (word.empty()) return {};
  // A word found whole skips the merges; one that is not found goes through them as usual.
  if (ignore_merges_) {
    if (const auto id = token_to_id(word)) {
      ids.push_back(*id);
      return {};
    }
  }

  // A list node addressed by its index in symbols, with -1 for no neighbour. Merging only relinks
  // nodes, so indices in the queue and references into the vector stay valid.
  struct Symbol {
    std::uint32_t id;
    std::ptrdiff_t prev;
    std::ptrdiff_t next;
    bool alive;
  };
  std::vector<Symbol> symbols;
  auto add = [&symbols](std::uint32_t id) {
    const auto index = static_cast<std::ptrdiff_t>(symbols.size());
    symbols.push_back({id, index - 1, -1, true});
    if (index > 0) symbols[index - 1].next = index;
  };

  std::optional<std::uint32_t> pending_unk;
  std::string piece;
  for (std::size_t i = 0; i < word.size();) {
    const std::size_t n =
        std::min(unicode::sequence_length(static_cast<unsigned char>(word[i])), word.size() - i);
    const bool last = i + n == word.size();
    piece.clear();
    // With prefix "##" and suffix "$", "abc" is looked up as "a", "##b" and "##c$"; a word of one
    // character gets the suffix only.
    if (i > 0) piece = prefix_;
    piece.append(word.substr(i, n));
    if (last) piece.append(suffix_);
    if (const auto id = token_to_id(piece)) {
      if (pending_unk) add(*std::exchange(pending_unk, std::nullopt));
      add(*id);
    } else if (unk_token_) {
      // The unknown symbol is held back until the next known character or the end of the word. If
      // x and y are unknown and z is known, "xyz" gives unk, z when fusing and unk, unk, z
      // otherwise. With no unk token set, an unknown character adds no symbol and its neighbours
      // become adjacent.
      const auto unk_id = token_to_id(*unk_token_);
      if (!unk_id) return fail(fmt::format("unk token '{}' is not in the vocabulary", *unk_token_));
      if (pending_unk && !fuse_unk_) add(*pending_unk);
      pending_unk = *unk_id;  // fused: consecutive unknowns stay one symbol
    }
    i += n;
  }
  if (pending_unk) add(*pending_unk);

  struct Candidate {
    std::uint32_t rank;
    std::ptrdiff_t pos;
    std::uint32_t new_id;
    // With std::greater the queue pops the smallest entry first: the lowest rank, then the
    // leftmost position.
    bool operator>(const Candidate& other) const {
      return rank != other.rank ? rank > other.rank : pos > other.pos;
    }
  };
  std::priority_queue<Candidate, std::vector<Candidate>, std::greater<>> queue;
  for (std::size_t i = 0; i + 1 < symbols.size(); ++i) {
    if (const Merge* m = find_merge(symbols[i].id, symbols[i + 1].id)) {
      queue.push({m->rank, static_cast<std::ptrdiff_t>(i), m->new_id});
    }
  }
  while (!queue.empty()) {
    const Candidate top = queue.top();
    queue.pop();
    Symbol& left = symbols[top.pos];
    // The left symbol may have been absorbed by an earlier merge, or have become the last one.
    if (!left.alive || left.next < 0) continue;
    Symbol& right = symbols[left.next];
    // Looks up the pair as it stands now, since either side may have grown since it was queued. In
    // "abc" with (b, c) ranked before (a, b), the entry for (a, b) is popped when the neighbour of
    // a is already "bc".
    const Merge* current = find_merge(left.id, right.id);
    if (current == nullptr || current->new_id != top.new_id) continue;  // stale entry
    // The merged symbol keeps the left slot, so index order remains text order and the final loop
    // can read the live symbols straight through.
    left.id = top.new_id;
    right.alive = false;
    left.next = right.next;
    if (right.next >= 0) symbols[right.next].prev = top.pos;
    // Only the two pairs touching the merged symbol are new. With merges (a, b) and (ab, ab),
    // "abab" first becomes ab, ab; the second of these merges queues the pair to its left, which
    // then gives "abab".
    if (left.prev >= 0) {
      if (const Merge* m = find_merge(symbols[left.prev].id, left.id)) {
        queue.push({m->rank, left.prev, m->new_id});
      }
    }
    if (left.next >= 0) {
      if (const Merge* m = find_merge(left.id, symbols[left.next].id)) {
        queue.push({m->rank, top.pos, m->new_id});
      }
    }
  }
  for (const Symbol& s : symbols) {
    if (s.alive) ids.push_back(s.id);
  }
  return {};
}

}  // namespace plovrek::signals::tokenizer
