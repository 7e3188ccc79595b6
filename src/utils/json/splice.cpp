#include "utils/json/splice.hpp"

#include <nlohmann/json.hpp>
#include <optional>

#include "utils/json/string_runs.hpp"

namespace plovrek::utils::json {
namespace {

constexpr auto npos = std::string_view::npos;

// Just past the closing quote of the string that opens at `at`; npos when the text ends first.
std::size_t string_end(std::string_view text, std::size_t at) {
  for (std::size_t i = detail::quote_or_backslash(text, at + 1); i < text.size();
       i = detail::quote_or_backslash(text, i)) {
    if (text[i] == '"') return i + 1;
    i += 2;  // an escape and the byte it escapes
  }
  return npos;
}

// Just past the compact value that starts at `at`; npos when the text ends first.
std::size_t value_end(std::string_view text, std::size_t at) {
  if (at >= text.size()) return npos;
  const char first = text[at];
  if (first == '"') return string_end(text, at);
  if (first != '{' && first != '[') {
    // A number or a literal.
    const auto scalar = [](char c) {
      return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || c == '-' || c == '+' || c == '.' ||
             c == 'E';
    };
    std::size_t i = at;
    while (i < text.size() && scalar(text[i])) ++i;
    return i > at ? i : npos;
  }
  std::size_t depth = 0;
  for (std::size_t i = at; i < text.size();) {
    const char c = text[i];
    if (c == '"') {
      i = string_end(text, i);
      if (i == npos) return npos;
      continue;
    }
    if (c == '{' || c == '[') {
      ++depth;
    } else if ((c == '}' || c == ']') && --depth == 0) {
      return i + 1;
    }
    ++i;
  }
  return npos;
}

// The key a written key token stands for; escapes are decoded only where there are any.
std::optional<std::string_view> key_of(std::string_view token, std::string& decoded) {
  const std::string_view inner = token.substr(1, token.size() - 2);
  if (inner.find('\\') == npos) return inner;
  auto parsed = nlohmann::json::parse(token, nullptr, false);
  if (!parsed.is_string()) return std::nullopt;
  decoded = parsed.get<std::string>();
  return std::string_view(decoded);
}

// Merges sorted overrides into an object's members as they are appended in key order.
class OverrideMerge {
 public:
  OverrideMerge(std::span<const MemberOverride> overrides, std::string& out)
      : next_(overrides.begin()), end_(overrides.end()), out_(out) {
    out_.push_back('{');
  }

  // Appends member `key`, whose text is `member`, or the override that takes its place, after the
  // overrides that come before it.
  void member(std::string_view key, std::string_view member) {
    while (next_ != end_ && next_->key < key) emit_override();
    if (next_ != end_ && next_->key == key) {
      emit_override();
      return;
    }
    separate();
    out_.append(member);
  }

  void finish() {
    while (next_ != end_) emit_override();
    out_.push_back('}');
  }

 private:
  void separate() {
    if (!first_) out_.push_back(',');
    first_ = false;
  }
  void emit_override() {
    if (next_->value != nullptr) {
      separate();
      write_string(next_->key, out_);
      out_.push_back(':');
      write(*next_->value, out_);
    }
    ++next_;
  }

  std::span<const MemberOverride>::iterator next_;
  std::span<const MemberOverride>::iterator end_;
  std::string& out_;
  bool first_ = true;
};

}  // namespace

bool splice_overrides(std::string_view written, std::span<const MemberOverride> overrides,
                      std::string& out) {
  if (written.size() < 2 || written.front() != '{' || written.back() != '}') return false;
  const std::size_t start = out.size();
  out.reserve(out.size() + written.size() + 64);
  const auto fail = [&] {
    out.resize(start);
    return false;
  };
  OverrideMerge merge(overrides, out);
  std::string decoded;
  std::size_t at = 1;
  while (at < written.size() - 1) {
    if (written[at] != '"') return fail();
    const std::size_t key_end = string_end(written, at);
    if (key_end == npos || key_end >= written.size() || written[key_end] != ':') return fail();
    const std::size_t member_end = value_end(written, key_end + 1);
    if (member_end == npos || member_end >= written.size()) return fail();
    const auto key = key_of(written.substr(at, key_end - at), decoded);
    if (!key) return fail();
    merge.member(*key, written.substr(at, member_end - at));
    at = member_end;
    if (written[at] == ',') {
      ++at;
    } else if (at != written.size() - 1) {
      return fail();
    }
  }
  merge.finish();
  return true;
}

void splice_overrides(std::string_view written, std::span<const MemberSpan> members,
                      std::span<const MemberOverride> overrides, std::string& out) {
  out.reserve(out.size() + written.size() + 64);
  OverrideMerge merge(overrides, out);
  for (const MemberSpan& member : members) {
    merge.member(member.key, written.substr(member.begin, member.end - member.begin));
  }
  merge.finish();
}

}  // namespace plovrek::utils::json
