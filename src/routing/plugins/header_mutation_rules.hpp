#pragma once

#include <expected>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "utils/yaml.hpp"

namespace plovrek::routing::plugins {

using HeaderMap = std::unordered_map<std::string, std::string>;

struct HeaderMutation {
  enum class Operation { Add, Set, Remove };
  enum class Phase { Request, Response, Both };

  std::string header;
  std::optional<std::string> value;
  Operation operation = Operation::Set;
  Phase phase = Phase::Request;

  bool applies_to_request() const { return phase != Phase::Response; }
  bool applies_to_response() const { return phase != Phase::Request; }
};

// Applies one mutation; true when the map changed. Names the proxy owns, and the headers that
// frame our own answer, are refused.
std::expected<bool, std::string> apply_mutation(HeaderMap& headers, const HeaderMutation& mutation);

// Parses the `mutations` list of a header-mutation entry; an element without a string `header`
// is skipped with a warning naming its index.
std::vector<HeaderMutation> parse_mutations(const utils::yaml::YamlValue::Sequence& elements);

}  // namespace plovrek::routing::plugins
