#include "chat/answer_scan.hpp"

#include <utility>
#include <vector>

#include "utils/json/parse.hpp"

namespace plovrek::chat {
namespace {

using utils::json::Reader;
using utils::json::ValueKind;

// Objects of more members than this are left to the value parser: the check for repeated keys
// compares each key with those before it.
constexpr std::size_t kMostMembers = 64;

// One pass over the answer: every value is checked as the value parser checks it, the values the
// road reads are noted on the way, and any object with a repeated key stops the scan.
class Scanner {
 public:
  // The keys of an answer's open objects, as deep as usage details go, fit without growing.
  explicit Scanner(std::string_view text) : reader_(text) { keys_.reserve(32); }

  std::optional<AnswerScan> run() {
    auto kind = reader_.peek();
    if (!kind || *kind != ValueKind::Object) return std::nullopt;
    scan_.open = reader_.position();
    scan_.members_end = scan_.open + 1;
    bool any = false;
    const bool ok = object([&](std::string_view key) {
      any = true;
      if (!root_member(key)) return false;
      scan_.members_end = reader_.position();
      return true;
    });
    if (!ok) return std::nullopt;
    scan_.close = reader_.position() - 1;
    if (!reader_.finish()) return std::nullopt;
    scan_.empty = !any;
    return std::move(scan_);
  }

 private:
  // Walks the object at the position, calling member(key) with the reader at each member's
  // value; member() reads the value whole. False on invalid text or a repeated key.
  template <class F>
  bool object(F&& member) {
    if (!reader_.begin_object()) return false;
    const std::size_t first_key = keys_.size();
    bool ok = true;
    while (ok) {
      auto key = reader_.next_key_text();
      if (!key) {
        ok = false;
        break;
      }
      if (!*key) break;
      // A key with an escape may spell another key: left to the parser, which decodes it.
      if ((*key)->find('\\') != std::string_view::npos) ok = false;
      for (std::size_t i = first_key; ok && i < keys_.size(); ++i) {
        if (keys_[i] == **key) ok = false;
      }
      if (!ok || keys_.size() - first_key >= kMostMembers) {
        ok = false;
        break;
      }
      keys_.push_back(**key);
      ok = member(**key);
    }
    keys_.resize(first_key);
    return ok;
  }

  template <class F>
  bool array(F&& element) {
    if (!reader_.begin_array()) return false;
    for (std::size_t index = 0;; ++index) {
      auto more = reader_.next_element();
      if (!more) return false;
      if (!*more) return true;
      if (!element(index)) return false;
    }
  }

  // Any value, checked whole.
  bool value() {
    auto kind = reader_.peek();
    if (!kind) return false;
    switch (*kind) {
      case ValueKind::Object:
        return object([&](std::string_view) { return value(); });
      case ValueKind::Array:
        return array([&](std::size_t) { return value(); });
      default:
        return static_cast<bool>(reader_.skip_value());
    }
  }

  // The value at the position read by `read`, its place noted in `span`.
  template <class F>
  bool spanned(std::optional<ValueSpan>& span, F&& read) {
    auto kind = reader_.peek();
    if (!kind) return false;
    ValueSpan found{reader_.position(), 0, *kind};
    if (!read(*kind)) return false;
    found.end = reader_.position();
    span = found;
    return true;
  }

  bool spanned(std::optional<ValueSpan>& span) {
    return spanned(span, [&](ValueKind) { return value(); });
  }

  // A count: kept when it is a non-negative integer.
  bool count(std::optional<std::uint64_t>& out) {
    auto kind = reader_.peek();
    if (!kind) return false;
    if (*kind != ValueKind::Unsigned) return value();
    auto number = reader_.read_number();
    if (!number) return false;
    out = number->unsigned_value;
    return true;
  }

  bool details(std::optional<std::uint64_t>& cached) {
    auto kind = reader_.peek();
    if (!kind) return false;
    if (*kind != ValueKind::Object) return value();
    return object(
        [&](std::string_view key) { return key == "cached_tokens" ? count(cached) : value(); });
  }

  bool usage_member(std::string_view key) {
    UsageScan& usage = scan_.usage_counts;
    usage.empty = false;
    if (key == "prompt_tokens") return count(usage.prompt_tokens);
    if (key == "completion_tokens") return count(usage.completion_tokens);
    if (key == "total_tokens") {
      usage.has_total_tokens = true;
      return value();
    }
    if (key == "prompt_tokens_details") return details(usage.cached_prompt_tokens);
    if (key == "completion_tokens_details") return details(usage.cached_completion_tokens);
    return value();
  }

  bool first_choice() {
    auto kind = reader_.peek();
    if (!kind) return false;
    if (*kind != ValueKind::Object) return value();
    scan_.first_choice_is_object = true;
    return object([&](std::string_view key) {
      if (key == "text") return spanned(scan_.choice_text);
      if (key != "message") return value();
      auto message = reader_.peek();
      if (!message) return false;
      if (*message != ValueKind::Object) return value();
      scan_.first_message_is_object = true;
      return object([&](std::string_view member) {
        return member == "content" ? spanned(scan_.message_content) : value();
      });
    });
  }

  bool root_member(std::string_view key) {
    if (key == "created") return spanned(scan_.created);
    if (key == "id") return spanned(scan_.id);
    if (key == "model") return spanned(scan_.model);
    if (key == "object") return spanned(scan_.object);
    if (key == "error") return spanned(scan_.error);
    if (key == "provider") return spanned(scan_.provider);
    if (key == "content") return spanned(scan_.content);
    if (key == "usage") {
      return spanned(scan_.usage, [&](ValueKind kind) {
        if (kind != ValueKind::Object) return value();
        scan_.usage_counts.members_end = reader_.position() + 1;
        const bool ok = object([&](std::string_view member) {
          if (!usage_member(member)) return false;
          scan_.usage_counts.members_end = reader_.position();
          return true;
        });
        if (!ok) return false;
        scan_.usage_counts.close = reader_.position() - 1;
        return true;
      });
    }
    if (key == "choices") {
      return spanned(scan_.choices, [&](ValueKind kind) {
        if (kind != ValueKind::Array) return value();
        return array([&](std::size_t index) {
          ++scan_.choice_count;
          return index == 0 ? first_choice() : value();
        });
      });
    }
    return value();
  }

  Reader reader_;
  AnswerScan scan_;
  // The keys of the objects being walked, innermost last, as written (none holds an escape).
  std::vector<std::string_view> keys_;
};

}  // namespace

std::optional<AnswerScan> scan_answer(std::string_view text) {
  if (text.size() > utils::json::kOwnReaderMaxBytes) return std::nullopt;
  try {
    return Scanner(text).run();
  } catch (const std::exception&) {
    return std::nullopt;  // out of memory: the value parser reports it
  }
}

std::string decoded_string(std::string_view text, const ValueSpan& span) {
  Reader reader(text.substr(span.begin, span.end - span.begin));
  auto value = reader.read_string();
  return value ? std::move(*value) : std::string();
}

ContentSize AnswerScan::content_size(std::string_view text) const {
  const auto chars = [&](const ValueSpan& span) {
    return ContentSize{ContentSize::Kind::Chars, decoded_string(text, span).size()};
  };
  if (is_completion() && first_choice_is_object) {
    if (first_message_is_object && message_content) {
      if (message_content->is(ValueKind::String)) return chars(*message_content);
      if (message_content->is(ValueKind::Null)) return {};
    }
    if (choice_text && choice_text->is(ValueKind::String)) return chars(*choice_text);
  }
  if (content && content->is(ValueKind::String)) return chars(*content);
  return ContentSize{ContentSize::Kind::WholeAnswer, 0};
}

}  // namespace plovrek::chat
