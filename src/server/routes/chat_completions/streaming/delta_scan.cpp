#include "server/routes/chat_completions/streaming/delta_scan.hpp"

#include <cstddef>

#include "utils/json/string_runs.hpp"

namespace plovrek::server::routes::chat_completions::streaming {

namespace {

// Longer texts and deeper nesting go to the parser, whose limits then decide.
constexpr std::size_t kMaxScannedBytes = 64 * 1024;
constexpr int kMaxScannedDepth = 64;

// Where a value sits in a chunk, for what its members mean.
enum class Role { Other, Root, Choices, Choice, Delta, ToolCalls, ToolCall, Function };

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool run() {
    skip_blanks();
    if (!value(Role::Root, 0)) return false;
    skip_blanks();
    return pos_ == text_.size();
  }
  std::uint64_t bytes() const { return bytes_; }

 private:
  bool at_end() const { return pos_ >= text_.size(); }
  char peek() const { return text_[pos_]; }

  void skip_blanks() {
    while (!at_end()) {
      const char c = peek();
      if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
      ++pos_;
    }
  }

  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return false;
    pos_ += word.size();
    return true;
  }

  // Plain integers and decimals only: the parser's reading of exponents and long numbers (float
  // overflow, integer range) is left to it.
  bool number() {
    const std::size_t start = pos_;
    if (!at_end() && peek() == '-') ++pos_;
    if (at_end()) return false;
    if (peek() == '0') {
      ++pos_;
    } else if (peek() >= '1' && peek() <= '9') {
      while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
    } else {
      return false;
    }
    if (!at_end() && peek() == '.') {
      ++pos_;
      const std::size_t digits = pos_;
      while (!at_end() && peek() >= '0' && peek() <= '9') ++pos_;
      if (pos_ == digits) return false;
    }
    if (!at_end() && (peek() == 'e' || peek() == 'E')) return false;
    return pos_ - start <= 18;
  }

  static int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }

  // The four hex digits after "\u", or -1.
  int code_unit() {
    if (pos_ + 4 > text_.size()) return -1;
    int unit = 0;
    for (int i = 0; i < 4; ++i) {
      const int digit = hex_digit(text_[pos_ + i]);
      if (digit < 0) return -1;
      unit = unit * 16 + digit;
    }
    pos_ += 4;
    return unit;
  }

  // A string at pos_ (its opening quote); `decoded` gets its length once decoded. With `raw` (a
  // key) it gets the bytes between the quotes, and a key with an escape is left to the parser.
  bool string(std::uint64_t& decoded, std::string_view* raw) {
    ++pos_;
    const std::size_t start = pos_;
    decoded = 0;
    while (true) {
      // Bytes a string holds as they are (printable ASCII, well-formed UTF-8) decode to
      // themselves: taken a run at a time.
      const std::size_t run_end = utils::json::detail::plain_run_end(text_, pos_);
      decoded += run_end - pos_;
      pos_ = run_end;
      if (at_end()) return false;
      const auto c = static_cast<unsigned char>(peek());
      if (c == '"') break;
      if (c == '\\') {
        if (raw != nullptr) return false;
        ++pos_;
        if (at_end()) return false;
        const char e = peek();
        ++pos_;
        if (e == 'u') {
          const int unit = code_unit();
          if (unit < 0) return false;
          if (unit >= 0xDC00 && unit <= 0xDFFF) return false;
          if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (!literal("\\u")) return false;
            const int second = code_unit();
            if (second < 0xDC00 || second > 0xDFFF) return false;
            decoded += 4;
          } else {
            decoded += unit < 0x80 ? 1 : unit < 0x800 ? 2 : 3;
          }
        } else if (e == '"' || e == '\\' || e == '/' || e == 'b' || e == 'f' || e == 'n' ||
                   e == 'r' || e == 't') {
          decoded += 1;
        } else {
          return false;
        }
        continue;
      }
      // What else stops a run: a control character or ill-formed UTF-8.
      return false;
    }
    if (raw != nullptr) *raw = text_.substr(start, pos_ - start);
    ++pos_;
    return true;
  }

  // What a member named `key` of an object in `role` is, and whether its text counts; the bit of
  // a member of interest (0 for others), so that one given twice hands the text to the parser.
  static Role member_role(Role role, std::string_view key, bool& counts, unsigned& bit) {
    counts = false;
    bit = 0;
    switch (role) {
      case Role::Root:
        if (key == "choices") return bit = 1, Role::Choices;
        return Role::Other;
      case Role::Choice:
        if (key == "delta") return bit = 1, Role::Delta;
        return Role::Other;
      case Role::Delta:
        if (key == "content") return counts = true, bit = 1, Role::Other;
        if (key == "refusal") return counts = true, bit = 2, Role::Other;
        if (key == "reasoning") return counts = true, bit = 4, Role::Other;
        if (key == "reasoning_content") return counts = true, bit = 8, Role::Other;
        if (key == "tool_calls") return bit = 16, Role::ToolCalls;
        return Role::Other;
      case Role::ToolCall:
        if (key == "function") return bit = 1, Role::Function;
        return Role::Other;
      case Role::Function:
        if (key == "name") return counts = true, bit = 1, Role::Other;
        if (key == "arguments") return counts = true, bit = 2, Role::Other;
        return Role::Other;
      default:
        return Role::Other;
    }
  }

  bool object(Role role, int depth) {
    ++pos_;
    skip_blanks();
    if (!at_end() && peek() == '}') {
      ++pos_;
      return true;
    }
    unsigned seen = 0;
    while (true) {
      if (at_end() || peek() != '"') return false;
      std::uint64_t key_length = 0;
      std::string_view key;
      if (!string(key_length, &key)) return false;
      // A usage report and an error report are read from the parsed value.
      if (role == Role::Root && (key == "usage" || key == "error")) return false;
      bool counts = false;
      unsigned bit = 0;
      const Role inner = member_role(role, key, counts, bit);
      if ((seen & bit) != 0) return false;
      seen |= bit;
      skip_blanks();
      if (at_end() || peek() != ':') return false;
      ++pos_;
      skip_blanks();
      if (counts && !at_end() && peek() == '"') {
        std::uint64_t length = 0;
        if (!string(length, nullptr)) return false;
        bytes_ += length;
      } else if (!value(inner, depth + 1)) {
        return false;
      }
      skip_blanks();
      if (at_end()) return false;
      if (peek() == '}') {
        ++pos_;
        return true;
      }
      if (peek() != ',') return false;
      ++pos_;
      skip_blanks();
    }
  }

  bool array(Role role, int depth) {
    ++pos_;
    skip_blanks();
    if (!at_end() && peek() == ']') {
      ++pos_;
      return true;
    }
    const Role element = role == Role::Choices     ? Role::Choice
                         : role == Role::ToolCalls ? Role::ToolCall
                                                   : Role::Other;
    while (true) {
      if (!value(element, depth + 1)) return false;
      skip_blanks();
      if (at_end()) return false;
      if (peek() == ']') {
        ++pos_;
        return true;
      }
      if (peek() != ',') return false;
      ++pos_;
      skip_blanks();
    }
  }

  // A value in `role`; objects and arrays outside their role count nothing inside.
  bool value(Role role, int depth) {
    if (at_end() || depth > kMaxScannedDepth) return false;
    const char c = peek();
    if (role == Role::Root && c != '{') return false;
    switch (c) {
      case '{':
        return object(role == Role::Choices || role == Role::ToolCalls ? Role::Other : role, depth);
      case '[':
        return array(role == Role::Choices || role == Role::ToolCalls ? role : Role::Other, depth);
      case '"': {
        std::uint64_t ignored = 0;
        return string(ignored, nullptr);
      }
      case 't':
        return literal("true");
      case 'f':
        return literal("false");
      case 'n':
        return literal("null");
      default:
        return number();
    }
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  std::uint64_t bytes_ = 0;
};

}  // namespace

std::optional<std::uint64_t> scan_delta_bytes(std::string_view text) {
  if (text.size() > kMaxScannedBytes) return std::nullopt;
  // A usage report is read from the parsed value; the word anywhere (answer text too) sends the
  // chunk there, which is rare enough to cost nothing.
  if (text.find("usage") != std::string_view::npos) return std::nullopt;
  Scanner scanner(text);
  if (!scanner.run()) return std::nullopt;
  return scanner.bytes();
}

}  // namespace plovrek::server::routes::chat_completions::streaming
