#pragma once

// The benchmark's input files: a labelled test set and an optional workload, each JSON when the
// file name's extension is "json", else YAML.

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "error/chain.hpp"

namespace plovrek::benchmark {

struct TestMessage {
  std::string role;  // any text
  std::string content;
};

struct TestInput {
  std::string model;  // the model the request itself names; empty when it names none
  std::vector<TestMessage> messages;
};

struct LabeledTestCase {
  std::string id;
  TestInput input;
  std::string expected_model;
  std::optional<std::string> expected_decision;
  std::optional<std::uint32_t> prompt_tokens;
  std::optional<std::uint32_t> completion_tokens;
};

struct LabeledTestSet {
  std::string name;
  std::optional<std::string> description;
  std::vector<LabeledTestCase> test_cases;

  // The error carries the reader's one message and never names the path.
  static std::expected<LabeledTestSet, error::ErrorChain> from_file(const std::string& path);
};

struct BenchmarkWorkload {
  std::string name;
  std::uint32_t concurrency = 1;
  std::optional<std::uint64_t> duration_secs;
  std::optional<std::uint32_t> requests_per_second;

  static std::expected<BenchmarkWorkload, error::ErrorChain> from_file(const std::string& path);
};

}  // namespace plovrek::benchmark
