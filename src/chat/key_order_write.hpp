#pragma once

#include <string>
#include <vector>

#include "chat/request.hpp"
#include "utils/json/key_order.hpp"

namespace plovrek::chat {

// Appends the text utils::json::write() gives for `request.to_value()`, members in key order at
// every level, without building that value. Returns false, leaving `out` as it was, where
// to_value() fails (an `extra` that is neither an object nor null). `members`, when given,
// receives the top-level members' spans in `out`.
bool write_in_key_order(const ChatCompletionRequest& request, std::string& out,
                        std::vector<utils::json::MemberSpan>* members = nullptr);

}  // namespace plovrek::chat
