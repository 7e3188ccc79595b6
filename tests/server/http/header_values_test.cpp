/*
 * Checks which texts pass as header values and as header names, and that setting a header leaves a
 * single entry of that name.
 */
#include "server/http/header_values.hpp"

#include <gtest/gtest.h>

namespace plovrek::server::http {
namespace {

TEST(HeaderValues, ValuesAndNamesAtTheirBoundaries) {
  struct Case {
    std::string_view text;
    bool valid_value;
    bool valid_name;
  };
  using namespace std::string_view_literals;
  // The sv suffix keeps the length of the literal: as a plain C string, the lone zero byte would
  // turn into an empty view, which is a valid value.
  const Case cases[] = {
      {"", true, false},        {"x-plovrek-cost", true, true}, {"a\tb", true, false},
      {"a b", true, false},     {"\x1f"sv, false, false},       {"\x7f"sv, false, false},
      {"\x00"sv, false, false}, {"\xC3\xA9", true, false},      {"!#$%&'*+-.^_`|~", true, true},
      {"a:b", true, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_valid_header_value(c.text), c.valid_value) << c.text;
    EXPECT_EQ(is_valid_header_name(c.text), c.valid_name) << c.text;
  }
}

TEST(HeaderValues, SetHeaderReplacesEveryEarlierValue) {
  Headers headers{{"a", "1"}, {"b", "2"}, {"a", "3"}};
  set_header(headers, "a", "4");
  EXPECT_EQ(headers, (Headers{{"b", "2"}, {"a", "4"}}));
}

}  // namespace
}  // namespace plovrek::server::http
