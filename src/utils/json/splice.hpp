#pragma once

#include <span>
#include <string>
#include <string_view>

#include "utils/json/key_order.hpp"
#include "utils/json/write.hpp"

namespace plovrek::utils::json {

// Appends what write_with_overrides() appends for an object whose write() gave `written`, working
// on the text alone: the object's members are copied as they stand and the overrides merged in
// among them by key. `overrides` are sorted by key, each key at most once. Returns false and
// appends nothing when `written` is not the compact text of an object.
bool splice_overrides(std::string_view written, std::span<const MemberOverride> overrides,
                      std::string& out);

// The same, for an object whose members' spans in `written` are known, in key order: nothing is
// scanned, the members are copied by their spans.
void splice_overrides(std::string_view written, std::span<const MemberSpan> members,
                      std::span<const MemberOverride> overrides, std::string& out);

}  // namespace plovrek::utils::json
