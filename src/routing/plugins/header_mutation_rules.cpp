#include "routing/plugins/header_mutation_rules.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <string_view>

#include "routing/plugins/log.hpp"
#include "utils/log.hpp"

namespace plovrek::routing::plugins {

namespace {

// Owned by the proxy, plus the hop-by-hop and framing headers of our own answer.
constexpr std::array<std::string_view, 11> kRestricted{
    "host",    "content-type", "authorization", "content-length", "transfer-encoding", "connection",
    "upgrade", "te",           "trailer",       "keep-alive",     "proxy-connection"};

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  std::ranges::transform(out, out.begin(), [](unsigned char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : static_cast<char>(c);
  });
  return out;
}

std::optional<std::string_view> member_string(const utils::yaml::YamlValue& element,
                                              std::string_view key) {
  const auto* v = element.find(key);
  if (v == nullptr || !v->untagged().is_string()) return std::nullopt;
  return std::string_view(v->untagged().text());
}

}  // namespace

std::expected<bool, std::string> apply_mutation(HeaderMap& headers,
                                                const HeaderMutation& mutation) {
  if (mutation.header.empty()) return std::unexpected("Header name cannot be empty");
  if (std::ranges::find(kRestricted, ascii_lower(mutation.header)) != kRestricted.end()) {
    return std::unexpected(
        fmt::format("Header '{}' is restricted and cannot be mutated by plugins", mutation.header));
  }
  switch (mutation.operation) {
    case HeaderMutation::Operation::Add:
      if (!mutation.value) return std::unexpected("Add operation requires a value");
      return headers.try_emplace(mutation.header, *mutation.value).second;
    case HeaderMutation::Operation::Set:
      if (!mutation.value) return std::unexpected("Set operation requires a value");
      headers.insert_or_assign(mutation.header, *mutation.value);
      return true;
    case HeaderMutation::Operation::Remove:
      return headers.erase(mutation.header) > 0;
  }
  return false;
}

std::vector<HeaderMutation> parse_mutations(const utils::yaml::YamlValue::Sequence& elements) {
  std::vector<HeaderMutation> out;
  for (std::size_t i = 0; i < elements.size(); ++i) {
    const auto& element = elements[i].untagged();
    std::optional<std::string_view> header;
    if (element.is_mapping()) header = member_string(element, "header");
    if (!header) {
      kFactoryLog.warn("Header mutation missing 'header' field; skipping",
                       {{"mutation_index", std::to_string(i)}});
      continue;
    }
    HeaderMutation m;
    m.header = std::string(*header);
    auto op = member_string(element, "operation");
    if (op == "add") {
      m.operation = HeaderMutation::Operation::Add;
    } else if (op == "remove") {
      m.operation = HeaderMutation::Operation::Remove;
    }
    if (auto value = member_string(element, "value")) m.value = std::string(*value);
    auto phase = member_string(element, "phase");
    if (phase == "response") {
      m.phase = HeaderMutation::Phase::Response;
    } else if (phase == "both") {
      m.phase = HeaderMutation::Phase::Both;
    }
    out.push_back(std::move(m));
  }
  return out;
}

}  // namespace plovrek::routing::plugins
