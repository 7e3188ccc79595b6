/*
 * Ties the benchmark's structs to the keys of their input documents, one static table per struct,
 * in which an entry joins a key to a member pointer, a value kind and a presence rule. The tables
 * nest through RecordOf: the test set's table leads to its cases, a case to its input and an input
 * to its messages, while the workload's table stands alone. The two from_file functions only
 * choose the top-level type and leave the reading to decode_file, returning its struct or error
 * chain as it comes.
 */
#include "benchmark/test_set.hpp"

#include "benchmark/decode/document.hpp"
#include "benchmark/decode/record.hpp"

namespace plovrek::benchmark {

namespace decode {

// The specialisations run from the innermost record outwards and come before the from_file
// functions, because an explicit specialisation must be declared before any use that would
// instantiate the template for the same type.
template <>
const RecordSpec<TestMessage>& record_spec<TestMessage>() {
  using R = TestMessage;
  // A function-local static is built once, on the first call, even when threads race to it, so
  // callers may keep the returned reference.
  static const RecordSpec<R> spec{"TestMessage",
                                  {
                                      field<R, Text, &R::role>("role", Presence::Required),
                                      field<R, Text, &R::content>("content", Presence::Required),
                                  }};
  return spec;
}

template <>
const RecordSpec<TestInput>& record_spec<TestInput>() {
  using R = TestInput;
  // Defaulted goes with a plain member and Optional with a std::optional one. After decoding, a
  // missing optional key can therefore be told from an empty value, which a plain string such as
  // model cannot express.
  static const RecordSpec<R> spec{
      "TestInput",
      {
          field<R, Text, &R::model>("model", Presence::Defaulted, true),
          field<R, ListOf<RecordOf<TestMessage>>, &R::messages>("messages", Presence::Required),
      }};
  return spec;
}

template <>
const RecordSpec<LabeledTestCase>& record_spec<LabeledTestCase>() {
  using R = LabeledTestCase;
  // A case has to state its expected model but may leave out the decision and the token counts.
  // Code that uses those must test the optional first, since no count and a count of 0 are
  // different values.
  static const RecordSpec<R> spec{
      "LabeledTestCase",
      {
          field<R, Text, &R::id>("id", Presence::Required),
          field<R, RecordOf<TestInput>, &R::input>("input", Presence::Required),
          field<R, Text, &R::expected_model>("expected_model", Presence::Required),
          field<R, OptionalText, &R::expected_decision>("expected_decision", Presence::Optional),
          field<R, OptionalUnsigned<std::uint32_t>, &R::prompt_tokens>("prompt_tokens",
                                                                       Presence::Optional, true),
          field<R, OptionalUnsigned<std::uint32_t>, &R::completion_tokens>(
              "completion_tokens", Presence::Optional, true),
      }};
  return spec;
}

template <>
const RecordSpec<LabeledTestSet>& record_spec<LabeledTestSet>() {
  using R = LabeledTestSet;
  static const RecordSpec<R> spec{
      "LabeledTestSet",
      {
          field<R, Text, &R::name>("name", Presence::Required),
          field<R, OptionalText, &R::description>("description", Presence::Optional),
          field<R, ListOf<RecordOf<LabeledTestCase>>, &R::test_cases>("test_cases",
                                                                      Presence::Required),
      }};
  return spec;
}

template <>
const RecordSpec<BenchmarkWorkload>& record_spec<BenchmarkWorkload>() {
  using R = BenchmarkWorkload;
  static const RecordSpec<R> spec{
      "BenchmarkWorkload",
      {
          field<R, Text, &R::name>("name", Presence::Required),
          field<R, Unsigned<std::uint32_t>, &R::concurrency>("concurrency", Presence::Defaulted,
                                                             true),
          field<R, OptionalUnsigned<std::uint64_t>, &R::duration_secs>("duration_secs",
                                                                       Presence::Optional),
          field<R, OptionalUnsigned<std::uint32_t>, &R::requests_per_second>("requests_per_second",
                                                                             Presence::Optional),
      }};
  return spec;
}

}  // namespace decode

std::expected<LabeledTestSet, error::ErrorChain> LabeledTestSet::from_file(
    const std::string& path) {
  return decode::decode_file<LabeledTestSet>(path);
}

std::expected<BenchmarkWorkload, error::ErrorChain> BenchmarkWorkload::from_file(
    const std::string& path) {
  return decode::decode_file<BenchmarkWorkload>(path);
}

}  // namespace plovrek::benchmark
