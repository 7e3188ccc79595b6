/*
 * Derives short texts from a chat request: an id, the text of its messages, and a bounded excerpt
 * of the conversation. Lengths are counted in UTF-8 characters by leaving out continuation bytes,
 * so cuts in valid text do not split a character. The excerpt reserves room for the last user
 * message, shares the rest among a few other turns, newest first, and then restores conversation
 * order. Apart from the atomic id counter, nothing is kept between calls.
 */
#include "server/routes/chat_completions/request_text.hpp"

#include <fmt/compile.h>
#include <fmt/format.h>

#include <algorithm>
#include <atomic>

#include "utils/unix_time.hpp"

namespace plovrek::server::routes::chat_completions {

namespace {

using chat::MessageRole;

constexpr std::size_t kTotalBudget = 4000;
// The total budget less the 6 characters of "user: ", so the current message's line alone cannot
// exceed the budget.
constexpr std::size_t kCurrentLimit = 3994;
constexpr std::size_t kTurnLimit = 5;
constexpr std::string_view kMarker = "\n[...]\n";
// Must equal the character count of kMarker, or elided texts would miss their promised length.
constexpr std::size_t kMarkerChars = 7;

std::atomic<std::uint64_t> g_request_counter{0};

std::optional<std::string> text_of(const ChatMessage& m) {
  if (!m.content) return std::nullopt;
  return m.content->extract_text();
}

// UTF-8 continuation bytes have the bit pattern 10xxxxxx, which the mask isolates.
bool is_continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::size_t char_count(std::string_view s) {
  return static_cast<std::size_t>(
      std::ranges::count_if(s, [](char c) { return !is_continuation(c); }));
}

// Byte offset of the start of character `n` (or the end).
std::size_t byte_offset_of_char(std::string_view s, std::size_t n) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (!is_continuation(s[i])) {
      if (seen == n) return i;
      ++seen;
    }
  }
  return s.size();
}

// The last user message that has text, and its text.
struct UserText {
  std::size_t index;
  std::string text;
};
std::optional<UserText> last_user_text(std::span<const ChatMessage> messages) {
  // Testing before the decrement lets the unsigned index reach 0 without wrapping, and an empty
  // span skips the loop.
  for (std::size_t i = messages.size(); i-- > 0;) {
    if (messages[i].role != MessageRole::User) continue;
    if (auto text = text_of(messages[i])) return UserText{i, std::move(*text)};
  }
  return std::nullopt;
}

}  // namespace

std::string generate_request_id() {
  std::uint64_t seconds = utils::unix_seconds_now();
  // The atomic increment gives concurrent requests different numbers, so ids made within the same
  // second still differ.
  std::uint64_t n = g_request_counter.fetch_add(1);
  return fmt::format(FMT_COMPILE("chatcmpl-{:x}-{:x}"), seconds, n);
}

std::string extract_text_content(std::span<const ChatMessage> messages) {
  std::vector<std::string> parts;
  for (const auto& m : messages) {
    if (m.role == MessageRole::System || m.role == MessageRole::Developer) {
      if (auto t = text_of(m)) parts.push_back(std::move(*t));
    }
  }
  if (auto last = last_user_text(messages)) parts.push_back(std::move(last->text));
  // A lone part is moved out without joining; with no parts, the code below returns an empty
  // string.
  if (parts.size() == 1) return std::move(parts.front());
  std::size_t size = 0;
  for (const auto& part : parts) size += part.size() + 2;
  std::string text;
  text.reserve(size);
  for (const auto& part : parts) {
    if (&part != &parts.front()) text += "\n\n";
    text += part;
  }
  return text;
}

std::optional<std::string> extract_follow_up_message(std::span<const ChatMessage> messages) {
  if (auto last = last_user_text(messages)) return std::move(last->text);
  return std::nullopt;
}

std::string elide_middle_chars(std::string_view text, std::size_t max_chars) {
  std::size_t count = char_count(text);
  if (count <= max_chars) return std::string(text);
  // The tail gets about twice the head's share. For a limit of 100, head is 93 / 3 = 31 and tail
  // 62, and 31 + 7 + 62 = 100.
  if (max_chars > 2 * kMarkerChars) {
    std::size_t head = (max_chars - kMarkerChars) / 3;
    std::size_t tail = max_chars - kMarkerChars - head;
    std::string out(text.substr(0, byte_offset_of_char(text, head)));
    out += kMarker;
    out += text.substr(byte_offset_of_char(text, count - tail));
    return out;
  }
  return std::string(text.substr(byte_offset_of_char(text, count - max_chars)));
}

void take_preference_turns(std::span<const ChatMessage> slice, std::size_t base,
                           std::size_t& remaining, std::vector<PreferenceTurn>& turns) {
  for (std::size_t i = slice.size(); i-- > 0 && remaining > 0;) {
    const auto& m = slice[i];
    std::string_view label;
    if (m.role == MessageRole::User) {
      label = "user";
    } else if (m.role == MessageRole::Assistant) {
      label = "assistant";
    } else {
      continue;
    }
    auto text = text_of(m);
    // A message without text does not use up a turn.
    if (!text) continue;
    turns.push_back(PreferenceTurn{label, base + i, std::move(*text)});
    --remaining;
  }
}

std::optional<std::string> extract_preference_context(std::span<const ChatMessage> messages) {
  auto last = last_user_text(messages);
  if (!last) return std::nullopt;
  const std::size_t c = last->index;
  std::string current = elide_middle_chars(last->text, kCurrentLimit);
  std::size_t used = 6 + char_count(current);
  std::size_t budget = used >= kTotalBudget ? 0 : kTotalBudget - used;

  std::size_t remaining = kTurnLimit;
  std::vector<PreferenceTurn> turns;
  // `remaining` is shared by both calls, so turns after the last user message take their places
  // before older ones.
  take_preference_turns(messages.subspan(c + 1), c + 1, remaining, turns);
  take_preference_turns(messages.subspan(0, c), 0, remaining, turns);

  std::vector<std::pair<std::size_t, std::string>> entries;
  entries.emplace_back(c, "user: " + current);
  for (std::size_t t = 0; t < turns.size(); ++t) {
    std::size_t k = turns.size() - t;
    // Each turn is offered an equal part of what is left, and what it does not use passes on to
    // older turns. With 900 left for 3 turns the share is 300; if the first costs 60, the next is
    // offered 840 / 2 = 420.
    std::size_t share = budget / k;
    // Besides the label this covers ": " and the newline that joins the lines.
    std::size_t overhead = turns[t].label.size() + 3;
    if (share <= overhead) break;
    std::string elided = elide_middle_chars(turns[t].text, share - overhead);
    std::size_t cost = overhead + char_count(elided);
    budget = cost >= budget ? 0 : budget - cost;
    entries.emplace_back(turns[t].index, fmt::format("{}: {}", turns[t].label, elided));
  }
  // Entries were added newest first; the message indexes are distinct, so sorting by them gives
  // back conversation order.
  std::ranges::sort(entries, {}, &std::pair<std::size_t, std::string>::first);
  std::string out;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) out.push_back('\n');
    out += entries[i].second;
  }
  return out;
}

}  // namespace plovrek::server::routes::chat_completions
