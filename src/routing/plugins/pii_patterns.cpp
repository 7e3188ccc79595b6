#include "routing/plugins/pii_patterns.hpp"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <fmt/format.h>
#include <pcre2.h>

#include <algorithm>
#include <array>
#include <memory>
#include <mutex>

#include "routing/plugins/log.hpp"
#include "utils/log.hpp"

namespace plovrek::routing::plugins {

namespace {

struct Row {
  std::string_view type;
  std::string_view pattern;
  // An equivalent form used for the search when the pattern itself backtracks badly.
  std::string_view search_form;
};

constexpr std::array<Row, 14> kRows{{
    {"EMAIL_ADDRESS", R"((?i)\b[A-Za-z0-9._%+-]+@[A-Za-z0-9.-]+\.[A-Za-z]{2,}\b)", {}},
    {"PHONE_NUMBER", R"((?:\+\d{1,3}[-.\s]?)?\(?\d{3}\)?[-.\s]?\d{3}[-.\s]?\d{4})", {}},
    {"US_SSN",
     R"(\b(?:00[1-9]|0[1-9]\d|[1-5]\d{2}|6[0-5]\d|66[0-57-9]|6[7-9]\d|[78]\d{2})[-\s]?(?:0[1-9]|[1-9]\d)[-\s]?(?:000[1-9]|00[1-9]\d|0[1-9]\d{2}|[1-9]\d{3})\b)",
     {}},
    {"CREDIT_CARD", R"(\b(?:\d{4}[-\s]?){3}\d{4}\b)", {}},
    {"IP_ADDRESS", R"(\b(?:\d{1,3}\.){3}\d{1,3}\b|(?:[0-9a-fA-F]{1,4}:){7}[0-9a-fA-F]{1,4})", {}},
    {"IBAN_CODE", R"(\b[A-Z]{2}\d{2}[A-Z0-9]{4,}\b)", {}},
    {"STREET_ADDRESS",
     R"(\b\d+\s+[A-Z][a-z]+\s+(Street|St|Avenue|Ave|Road|Rd|Boulevard|Blvd|Drive|Dr|Lane|Ln)\b)",
     {}},
    {"PERSON", R"(\b(Mr\.|Mrs\.|Ms\.|Dr\.|Prof\.|Dear)\s+[A-Z][a-z]+(?:\s+[A-Z][a-z]+)*)", {}},
    {"DOMAIN_NAME", R"((?i)\b(?:https?://|www\.)[a-z0-9-]+(?:\.[a-z]{2,})+(?:/[^\s]*)?\b)", {}},
    {"DATE_TIME", R"(\b\d{1,2}/\d{1,2}/\d{2,4}\b|\b\d{4}-\d{2}-\d{2}\b)", {}},
    {"AGE", R"(\b\d{1,3}\s+years?\s+old\b)", {}},
    {"US_DRIVER_LICENSE", R"(\b[A-Z]\d{7,8}\b)", {}},
    {"ZIP_CODE", R"(\b\d{5}(?:-\d{4})?\b)", {}},
    // The repeated word group can be empty, so a match exists exactly when one with only the
    // last capitalised word before the suffix exists; that form is linear, the listed one
    // quadratic on long runs of capitalised words.
    {"ORGANIZATION", R"(\b[A-Z][a-z]+(?:\s+[A-Z][a-z]+)*\s+(Inc\.|LLC|Corp\.|Ltd\.)\b)",
     R"(\b[A-Z][a-z]+\s+(Inc\.|LLC|Corp\.|Ltd\.)\b)"},
}};

// Backtracking budget of one search; far above what any real text needs.
constexpr std::uint32_t kMatchLimit = 1'000'000;
constexpr std::uint32_t kDepthLimit = 10'000;
constexpr std::size_t kJitStackMax = 4 * 1024 * 1024;

struct CodeFree {
  void operator()(pcre2_code* code) const { pcre2_code_free(code); }
};

struct CompiledRow {
  std::string type;
  std::unique_ptr<pcre2_code, CodeFree> code;
};

const std::vector<CompiledRow>& patterns() {
  static const std::vector<CompiledRow> rows = [] {
    std::vector<CompiledRow> out;
    for (const auto& row : kRows) {
      std::string_view text = row.search_form.empty() ? row.pattern : row.search_form;
      int err = 0;
      PCRE2_SIZE offset = 0;
      pcre2_code* code = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(),
                                       PCRE2_UTF | PCRE2_UCP, &err, &offset, nullptr);
      if (code == nullptr) {
        std::array<PCRE2_UCHAR, 256> buf{};
        pcre2_get_error_message(err, buf.data(), buf.size());
        kPiiLog.error("Failed to compile PII regex pattern, skipping",
                      {{"pii_type", std::string(row.type)},
                       {"error", reinterpret_cast<const char*>(buf.data())}});
        continue;
      }
      pcre2_jit_compile(code, PCRE2_JIT_COMPLETE);  // falls back to the interpreter if absent
      out.push_back({std::string(row.type), std::unique_ptr<pcre2_code, CodeFree>(code)});
    }
    return out;
  }();
  return rows;
}

// Match state is per thread: compiled patterns are shared, match data and JIT stacks are not.
struct ThreadMatchState {
  pcre2_match_context* context = nullptr;
  pcre2_jit_stack* jit_stack = nullptr;
  pcre2_match_data* data = nullptr;

  ThreadMatchState() {
    context = pcre2_match_context_create(nullptr);
    pcre2_set_match_limit(context, kMatchLimit);
    pcre2_set_depth_limit(context, kDepthLimit);
    jit_stack = pcre2_jit_stack_create(32 * 1024, kJitStackMax, nullptr);
    if (jit_stack != nullptr) pcre2_jit_stack_assign(context, nullptr, jit_stack);
    data = pcre2_match_data_create(1, nullptr);
  }
  ~ThreadMatchState() {
    pcre2_match_data_free(data);
    pcre2_jit_stack_free(jit_stack);
    pcre2_match_context_free(context);
  }
};

ThreadMatchState& match_state() {
  thread_local ThreadMatchState state;
  return state;
}

}  // namespace

std::vector<std::string> detect_pii_types(std::string_view text) {
  std::vector<std::string> found;
  if (text.empty()) return found;
  auto& state = match_state();
  for (const auto& row : patterns()) {
    int rc = pcre2_match(row.code.get(), reinterpret_cast<PCRE2_SPTR>(text.data()), text.size(), 0,
                         0, state.data, state.context);
    if (rc >= 0) {
      found.push_back(row.type);
    } else if (rc != PCRE2_ERROR_NOMATCH) {
      // A limit or any other search failure: treat the type as present rather than let
      // personal data through unchecked.
      kPiiLog.warn(
          fmt::format("PII pattern search for {} exceeded its limits; treating as detected",
                      row.type),
          {{"pii_type", row.type}, {"code", std::to_string(rc)}});
      found.push_back(row.type);
    }
  }
  return found;
}

std::vector<std::string> check_pii_policy(const std::vector<std::string>& detected,
                                          const std::vector<std::string>& allowed) {
  if (allowed.empty()) return detected;
  std::vector<std::string> denied;
  for (const auto& name : detected) {
    if (std::ranges::find(allowed, name) == allowed.end()) denied.push_back(name);
  }
  return denied;
}

}  // namespace plovrek::routing::plugins
