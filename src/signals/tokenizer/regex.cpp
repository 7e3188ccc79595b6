/*
 * Compiles a pattern into an Oniguruma program and lists its matches in a text as byte ranges.
 * Regex::compile sets up the library on first use and hands the compiled program to a shared
 * Regex, whose destructor frees it. find_all allocates its own region and match parameters on
 * every call, so concurrent searches share just the compiled program.
 */
#include "signals/tokenizer/regex.hpp"

#include <fmt/format.h>
#include <oniguruma.h>

#include <mutex>

#include "signals/tokenizer/unicode.hpp"

namespace plovrek::signals::tokenizer {

namespace {

void initialize_once() {
  static std::once_flag once;
  std::call_once(once, [] {
    OnigEncoding encodings[] = {ONIG_ENCODING_UTF8};
    onig_initialize(encodings, 1);
  });
}

// Pass `info` for errors from onig_new, whose messages may quote part of the pattern; search
// errors have none. The string is built from the returned length, and a length of zero or less
// gives an empty message.
std::string onig_message(int code, OnigErrorInfo* info = nullptr) {
  OnigUChar text[ONIG_MAX_ERROR_MESSAGE_LEN];
  const int n = info != nullptr ? onig_error_code_to_str(text, code, info)
                                : onig_error_code_to_str(text, code);
  return std::string(reinterpret_cast<const char*>(text), n > 0 ? static_cast<std::size_t>(n) : 0);
}

}  // namespace

Result<std::shared_ptr<const Regex>> Regex::compile(std::string_view pattern) {
  initialize_once();
  OnigRegex regex = nullptr;
  OnigErrorInfo info;
  const auto* begin = reinterpret_cast<const OnigUChar*>(pattern.data());
  const int code = onig_new(&regex, begin, begin + pattern.size(), ONIG_OPTION_NONE,
                            ONIG_ENCODING_UTF8, ONIG_SYNTAX_DEFAULT, &info);
  if (code != ONIG_NORMAL) {
    return fail(fmt::format("invalid regex '{}': {}", pattern, onig_message(code, &info)));
  }
  // The constructor is private, so make_shared cannot reach it.
  return std::shared_ptr<const Regex>(new Regex(regex));
}

Regex::~Regex() { onig_free(regex_); }

Result<std::vector<std::pair<std::size_t, std::size_t>>> Regex::find_all(
    std::string_view text) const {
  std::vector<std::pair<std::size_t, std::size_t>> matches;
  const auto* str = reinterpret_cast<const OnigUChar*>(text.data());
  const OnigUChar* end = str + text.size();
  std::unique_ptr<OnigRegion, void (*)(OnigRegion*)> region(
      onig_region_new(), [](OnigRegion* r) { onig_region_free(r, 1); });
  std::unique_ptr<OnigMatchParam, void (*)(OnigMatchParam*)> param(onig_new_match_param(),
                                                                   onig_free_match_param);
  if (!region || !param) return fail("out of memory for a regex search");
  onig_initialize_match_param(param.get());
  onig_set_retry_limit_in_match_of_match_param(param.get(), kRegexRetryLimit);
  std::size_t start = 0;
  // `<=` lets an empty text, or the position after the last byte, still be searched once.
  while (start <= text.size()) {
    onig_region_clear(region.get());
    // The search gets the whole text plus a start offset, so look-behind can see earlier bytes and
    // region offsets count from the beginning of the text.
    const int found = onig_search_with_param(regex_, str, end, str + start, end, region.get(),
                                             ONIG_OPTION_NONE, param.get());
    if (found == ONIG_MISMATCH) break;
    // Other negative codes, such as a reached retry limit, fail the whole call and drop the
    // matches found so far.
    if (found < 0) return fail(fmt::format("regex search failed: {}", onig_message(found)));
    const auto b = static_cast<std::size_t>(region->beg[0]);
    const auto e = static_cast<std::size_t>(region->end[0]);
    if (e > b) {
      matches.emplace_back(b, e);
      start = e;
    } else {
      // An empty match: step over one character so the search moves on.
      if (b >= text.size()) break;
      // For `a*` on "baaac", the empty match at 0 moves start to 1, [1,4) is recorded, the empty
      // match at 4 moves start to 5, and the one at 5 ends the loop.
      start = b + unicode::sequence_length(static_cast<unsigned char>(text[b]));
    }
  }
  return matches;
}

}  // namespace plovrek::signals::tokenizer
