#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace plovrek::tui::term {

enum class KeyCode : std::uint8_t {
  Char,
  Up,
  Down,
  Left,
  Right,
  PageUp,
  PageDown,
  Esc,
  Backspace,
  Enter,
  Tab
};

// Modifier bits of a key.
inline constexpr std::uint8_t kShift = 1;
inline constexpr std::uint8_t kAlt = 2;
inline constexpr std::uint8_t kControl = 4;

struct Key {
  KeyCode code = KeyCode::Char;
  char32_t ch = 0;  // the character, for KeyCode::Char
  std::uint8_t modifiers = 0;

  static Key character(char32_t c, std::uint8_t modifiers = 0) {
    return Key{KeyCode::Char, c, modifiers};
  }
  static Key of(KeyCode code, std::uint8_t modifiers = 0) { return Key{code, 0, modifiers}; }

  bool has(std::uint8_t modifier) const { return (modifiers & modifier) != 0; }
  friend bool operator==(const Key&, const Key&) = default;
};

// A readable name such as "Alt+q" or "PageUp", for tests and diagnostics.
std::string describe(const Key& key);

// Turns the bytes a terminal sends in raw mode into keys:
// - UTF-8 characters; 0x01..0x1A as Control with a letter (0x03 is Control+c), except 0x09
//   (Tab) and 0x0D (Enter, since raw mode no longer turns it into 0x0A); 0x7F as Backspace;
//   other control bytes are ignored;
// - ESC followed by a character as Alt with that character;
// - the arrows as ESC [ A..D or ESC O A..D (with xterm's modifier parameter), ESC [5~ and
//   ESC [6~ as Page Up and Page Down; other CSI and SS3 sequences are ignored.
// Bytes of a sequence split across reads are kept until the rest arrives. A lone ESC cannot
// be told from the start of a sequence by its bytes: the caller waits a little and then calls
// `flush_escape`.
class KeyDecoder {
 public:
  std::vector<Key> feed(std::string_view bytes);

  // True while the buffered bytes are ESC, ESC [ or ESC O, which may still grow into a
  // sequence.
  bool awaiting_escape() const;

  // Takes buffered ESC bytes as typed: ESC alone is Esc, ESC [ and ESC O are Alt+[ and Alt+O.
  std::vector<Key> flush_escape();

 private:
  std::vector<Key> drain();

  std::string pending_;
};

}  // namespace plovrek::tui::term
