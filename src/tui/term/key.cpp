/*
 * Turns raw terminal bytes into keys with a parser that keeps no state of its own. Each parse step
 * looks at the front of the buffer and reports a key, bytes to skip, or that more bytes are
 * needed. The decoder appends new input to its pending bytes, repeats steps until one is
 * incomplete, and keeps the unparsed tail for the next feed. Since an unfinished tail may be a
 * real Esc press, the caller settles that case by flushing after a delay.
 */
#include "tui/term/key.hpp"

#include <charconv>

#include "tui/term/text.hpp"

namespace plovrek::tui::term {

namespace {

// A CSI sequence longer than this without its final byte is garbage, dropped whole.
constexpr std::size_t kMaxSequence = 32;

// Ignored still consumes bytes, while Incomplete consumes none and leaves them for the next feed.
enum class Parse { Key, Ignored, Incomplete };

struct Step {
  Parse result;
  std::size_t consumed = 0;
  Key key{};
};

// xterm encodes modifiers as 1 + (shift | alt << 1 | control << 2).
std::uint8_t modifiers_from_param(int param) {
  // A parameter of 5 gives 4, which is Control alone; 1, or a field read as 0, means no modifiers.
  if (param < 2) return 0;
  return static_cast<std::uint8_t>((param - 1) & (kShift | kAlt | kControl));
}

// Splits at semicolons, so "1;5" gives 1 and 5. A field that is empty or not a number counts as 0,
// and empty text still yields one 0, so the result has at least one element.
std::vector<int> csi_params(std::string_view text) {
  std::vector<int> params;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    std::size_t end = text.find(';', pos);
    if (end == std::string_view::npos) end = text.size();
    int value = 0;
    std::from_chars(text.data() + pos, text.data() + end, value);
    params.push_back(value);
    pos = end + 1;
  }
  return params;
}

// Expected length of a character from its first byte. Bytes that cannot start a multi-byte
// character give 1, so the parser does not wait for more input after them.
std::size_t utf8_length(unsigned char lead) {
  if (lead >= 0xC2 && lead <= 0xDF) return 2;
  if (lead >= 0xE0 && lead <= 0xEF) return 3;
  if (lead >= 0xF0 && lead <= 0xF4) return 4;
  return 1;
}

Step parse_csi(std::string_view buf) {
  // buf starts with ESC [; parameters and intermediates are 0x20..0x3F, the final 0x40..0x7E.
  for (std::size_t i = 2; i < buf.size(); ++i) {
    const auto b = static_cast<unsigned char>(buf[i]);
    if (b >= 0x20 && b <= 0x3F) continue;
    // The offending byte is not consumed and is parsed afresh: in ESC [ 1 ESC the first three
    // bytes go and the second ESC starts a new key.
    if (b < 0x40 || b > 0x7E) return {Parse::Ignored, i};  // broken off: drop what came so far
    const std::string_view body = buf.substr(2, i - 2);
    const auto params = csi_params(body);
    Step step{Parse::Ignored, i + 1};
    auto key = [&](KeyCode code, std::uint8_t mods) {
      step.result = Parse::Key;
      step.key = Key::of(code, mods);
    };
    // ESC [1;5A has parameters 1 and 5, so it becomes Up with Control.
    const std::uint8_t mods = params.size() >= 2 ? modifiers_from_param(params[1]) : 0;
    switch (b) {
      case 'A':
        key(KeyCode::Up, mods);
        break;
      case 'B':
        key(KeyCode::Down, mods);
        break;
      case 'C':
        key(KeyCode::Right, mods);
        break;
      case 'D':
        key(KeyCode::Left, mods);
        break;
      case '~':
        if (params[0] == 5) key(KeyCode::PageUp, mods);
        if (params[0] == 6) key(KeyCode::PageDown, mods);
        break;
      default:
        break;
    }
    return step;
  }
  // Without this limit, a sequence that never ends would hold back all later keys and grow the
  // pending buffer.
  if (buf.size() > kMaxSequence) return {Parse::Ignored, buf.size()};
  return {Parse::Incomplete};
}

// One key from a buffer that does not start with ESC.
Step parse_plain(std::string_view buf) {
  const auto b = static_cast<unsigned char>(buf[0]);
  if (b == 0x09) return {Parse::Key, 1, Key::of(KeyCode::Tab)};
  if (b == 0x0D) return {Parse::Key, 1, Key::of(KeyCode::Enter)};
  // Tab and Enter lie inside this range, so they must be tested first. 0x03 gives 'a' + 2, which
  // is Control+c.
  if (b >= 0x01 && b <= 0x1A) return {Parse::Key, 1, Key::character(U'a' + (b - 1), kControl)};
  if (b == 0x7F) return {Parse::Key, 1, Key::of(KeyCode::Backspace)};
  if (b < 0x20) return {Parse::Ignored, 1};
  if (b < 0x80) return {Parse::Key, 1, Key::character(b)};
  const std::size_t need = utf8_length(b);
  // Waits only while the bytes so far could still become one character: E2 82 is kept for its
  // third byte, but E2 41 can never be completed and goes on to the decoder.
  if (need > 1 && buf.size() < need) {
    bool continuation = true;
    for (std::size_t i = 1; i < buf.size(); ++i) {
      continuation = continuation && (static_cast<unsigned char>(buf[i]) & 0xC0) == 0x80;
    }
    if (continuation) return {Parse::Incomplete};
  }
  auto [cp, length] = decode_utf8(buf);
  // A genuine U+FFFD takes three bytes in UTF-8, so a length of 1 marks a bad byte, which is
  // skipped.
  if (cp == kReplacementCharacter && length == 1) return {Parse::Ignored, 1};
  return {Parse::Key, length, Key::character(cp)};
}

// Needs a non-empty buffer, since the first byte is read unchecked.
Step parse(std::string_view buf) {
  if (buf[0] != '\x1b') return parse_plain(buf);
  if (buf.size() == 1) return {Parse::Incomplete};
  if (buf[1] == '[') return parse_csi(buf);
  if (buf[1] == 'O') {
    if (buf.size() == 2) return {Parse::Incomplete};
    switch (buf[2]) {
      case 'A':
        return {Parse::Key, 3, Key::of(KeyCode::Up)};
      case 'B':
        return {Parse::Key, 3, Key::of(KeyCode::Down)};
      case 'C':
        return {Parse::Key, 3, Key::of(KeyCode::Right)};
      case 'D':
        return {Parse::Key, 3, Key::of(KeyCode::Left)};
      default:
        return {Parse::Ignored, 3};
    }
  }
  // ESC ESC: the first one was a key of its own.
  if (buf[1] == '\x1b') return {Parse::Key, 1, Key::of(KeyCode::Esc)};
  Step inner = parse_plain(buf.substr(1));
  // Nothing is consumed here, so the ESC stays buffered with the partial character and Alt is not
  // lost.
  if (inner.result == Parse::Incomplete) return inner;
  // Counts the ESC as well: ESC q consumes two bytes and gives Alt+q.
  inner.consumed += 1;
  inner.key.modifiers |= kAlt;
  return inner;
}

}  // namespace

std::string describe(const Key& key) {
  std::string out;
  if (key.has(kControl)) out += "Ctrl+";
  if (key.has(kAlt)) out += "Alt+";
  if (key.has(kShift)) out += "Shift+";
  switch (key.code) {
    case KeyCode::Char:
      append_utf8(out, key.ch);
      break;
    case KeyCode::Up:
      out += "Up";
      break;
    case KeyCode::Down:
      out += "Down";
      break;
    case KeyCode::Left:
      out += "Left";
      break;
    case KeyCode::Right:
      out += "Right";
      break;
    case KeyCode::PageUp:
      out += "PageUp";
      break;
    case KeyCode::PageDown:
      out += "PageDown";
      break;
    case KeyCode::Esc:
      out += "Esc";
      break;
    case KeyCode::Backspace:
      out += "Backspace";
      break;
    case KeyCode::Enter:
      out += "Enter";
      break;
    case KeyCode::Tab:
      out += "Tab";
      break;
  }
  return out;
}

std::vector<Key> KeyDecoder::feed(std::string_view bytes) {
  pending_.append(bytes);
  return drain();
}

std::vector<Key> KeyDecoder::drain() {
  std::vector<Key> keys;
  std::size_t pos = 0;
  while (pos < pending_.size()) {
    Step step = parse(std::string_view(pending_).substr(pos));
    if (step.result == Parse::Incomplete) break;
    if (step.result == Parse::Key) keys.push_back(step.key);
    // Each step that gets here consumes at least one byte, so the loop ends.
    pos += step.consumed;
  }
  pending_.erase(0, pos);
  return keys;
}

bool KeyDecoder::awaiting_escape() const {
  return pending_ == "\x1b" || pending_ == "\x1b[" || pending_ == "\x1bO";
}

std::vector<Key> KeyDecoder::flush_escape() {
  std::vector<Key> keys;
  if (pending_ == "\x1b") {
    keys.push_back(Key::of(KeyCode::Esc));
  } else if (pending_ == "\x1b[" || pending_ == "\x1bO") {
    keys.push_back(Key::character(static_cast<unsigned char>(pending_[1]), kAlt));
  } else {
    return keys;
  }
  pending_.clear();
  return keys;
}

}  // namespace plovrek::tui::term
