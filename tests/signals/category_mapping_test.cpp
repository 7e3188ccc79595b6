/*
 * Checks how CategoryMapping reads its JSON, from text and from a file, and how it turns a class
 * index back into a name. A table drives the parser through accepted and rejected documents, and
 * the other tests look into the parsed maps. Results hold either a mapping or an error string, so
 * each test settles which one it has before using the mapping.
 */
#include "signals/category_mapping.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace plovrek::signals {
namespace {

TEST(CategoryMapping, DecodeTable) {
  struct Case {
    const char* text;
    const char* error;  // substring of the error; null: loads
  };
  const Case cases[] = {
      {R"({"category_to_idx":{"math":0,"law":1},"idx_to_category":{"0":"math","1":"law"}})",
       nullptr},
      {R"({"category_to_idx":{},"idx_to_category":{}})", nullptr},
      {R"({"version":"2","category_to_idx":{},"idx_to_category":{},"category_descriptions":null})",
       nullptr},
      {R"({"category_to_idx":{"a":0}})",
       "failed to parse mapping JSON: missing field `idx_to_category`"},
      {R"({"idx_to_category":{}})", "missing field `category_to_idx`"},
      {"{\"category_to_idx\":{},\n\"idx_to_category\":{},\n\"category_to_idx\":{}}",
       "duplicate field `category_to_idx` at line 3"},
      {R"({"category_to_idx":{"a":-1},"idx_to_category":{}})", "expected u32"},
      {R"({"category_to_idx":{"a":4294967296},"idx_to_category":{}})", "expected u32"},
      {R"({"category_to_idx":{},"idx_to_category":{}} x)", "failed to parse mapping JSON"},
      {R"([1,2])", "expected struct CategoryMapping"},
      {R"({"category_to_idx":{},"idx_to_category":{"0":5}})", "expected a string"},
      {R"({"category_to_idx":{},"idx_to_category":{)", "failed to parse mapping JSON"},
      {"", "failed to parse mapping JSON"},
  };
  for (const Case& c : cases) {
    auto mapping = CategoryMapping::parse(c.text);
    if (c.error == nullptr) {
      // The streamed message is evaluated only when the check fails, so error() is not called on a
      // mapping that loaded.
      EXPECT_TRUE(mapping.has_value()) << c.text << ": " << mapping.error();
    } else {
      ASSERT_FALSE(mapping.has_value()) << c.text;
      EXPECT_NE(mapping.error().find(c.error), std::string::npos)
          << c.text << ": " << mapping.error();
      EXPECT_NE(mapping.error().find(" at line "), std::string::npos) << mapping.error();
    }
  }
}

// A key repeated inside a map overwrites the earlier entry, so "a" ends as 3, whereas a repeated
// top-level field is an error in the table above.
TEST(CategoryMapping, InnerRepeatedKeyKeepsLastAndNullIsAbsent) {
  auto mapping = CategoryMapping::parse(
      R"({"category_to_idx":{"a":0,"a":3},"idx_to_category":{"0":"x","0":"y"},
          "category_descriptions":null,"category_system_prompts":{"a":"be brief"}})");
  ASSERT_TRUE(mapping.has_value()) << mapping.error();
  EXPECT_EQ(mapping->category_to_idx.at("a"), 3u);
  EXPECT_EQ(mapping->idx_to_category.at("0"), "y");
  EXPECT_FALSE(mapping->category_descriptions.has_value());
  ASSERT_TRUE(mapping->category_system_prompts.has_value());
  EXPECT_EQ(mapping->category_system_prompts->at("a"), "be brief");
}

// The index becomes a decimal string that is looked up as a key: 7 looks for "7" and misses the
// key "007", while -1 finds "-1".
TEST(CategoryMapping, LookupFormatsTheIndexInDecimal) {
  auto mapping = CategoryMapping::parse(
      R"({"category_to_idx":{},"idx_to_category":{"0":"a","1":"b","2":"c","-1":"neg","007":"bond"}})");
  ASSERT_TRUE(mapping.has_value());
  EXPECT_EQ(mapping->get_category_from_index(1), "b");
  EXPECT_EQ(mapping->get_category_from_index(-1), "neg");
  EXPECT_EQ(mapping->get_category_from_index(3), std::nullopt);
  EXPECT_EQ(mapping->get_category_from_index(7), std::nullopt);
}

TEST(CategoryMapping, LoadFromFile) {
  const auto dir = std::filesystem::temp_directory_path() / "plovrek-mapping-test";
  std::filesystem::create_directories(dir);
  const auto path = dir / "category_mapping.json";
  // The temporary stream closes at the end of this statement, so the whole text is written out
  // before the load reads it.
  std::ofstream(path) << R"({"category_to_idx":{"a":0},"idx_to_category":{"0":"a"}})";
  auto mapping = CategoryMapping::load_from_file(path);
  ASSERT_TRUE(mapping.has_value()) << mapping.error();
  EXPECT_EQ(mapping->category_to_idx.size(), 1u);
  auto missing = CategoryMapping::load_from_file(dir / "missing.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "failed to read mapping file: No such file or directory (os error 2)");
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace plovrek::signals
