#pragma once

#include <cstddef>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "utils/json/write.hpp"

namespace plovrek::utils::json {

// One member of a written object: its key and where `"key":value` and the value start and end
// in the text.
struct MemberSpan {
  std::string key;
  std::size_t begin = 0;
  std::size_t value = 0;
  std::size_t end = 0;
};

// Writes an object from named members and a map of further members, all in key order: the bytes
// write() gives for one value that holds them all, without building that value. A member of the
// map takes the place of a named member with its key, as assigning it to the value would. Named
// members are given in increasing key order; finish() writes what is left and the closing brace.
class KeyOrderObject {
 public:
  // `extra` may be null (no further members). `spans`, when given, receives every member written.
  KeyOrderObject(const nlohmann::json::object_t* extra, std::string& out,
                 std::vector<MemberSpan>* spans = nullptr)
      : out_(out), spans_(spans) {
    if (extra != nullptr) {
      next_ = extra->begin();
      end_ = extra->end();
    }
    out_.push_back('{');
  }

  // `write_value(out)` appends the member's value; it is not called when the map has the key.
  template <class WriteValue>
  void member(std::string_view key, WriteValue&& write_value) {
    while (next_ != end_ && std::string_view(next_->first) < key) write_extra();
    if (next_ != end_ && next_->first == key) return;
    const std::size_t begin = start_member();
    out_.push_back('"');
    out_.append(key);  // the named keys need no escapes
    out_.append("\":");
    const std::size_t value = out_.size();
    std::forward<WriteValue>(write_value)(out_);
    end_member(key, begin, value);
  }

  void finish() {
    while (next_ != end_) write_extra();
    out_.push_back('}');
  }

 private:
  std::size_t start_member() {
    if (!first_) out_.push_back(',');
    first_ = false;
    return out_.size();
  }
  void end_member(std::string_view key, std::size_t begin, std::size_t value) {
    if (spans_ != nullptr) spans_->push_back({std::string(key), begin, value, out_.size()});
  }
  void write_extra() {
    const std::size_t begin = start_member();
    write_string(next_->first, out_);
    out_.push_back(':');
    const std::size_t value = out_.size();
    write(next_->second, out_);
    end_member(next_->first, begin, value);
    ++next_;
  }

  std::string& out_;
  std::vector<MemberSpan>* spans_;
  nlohmann::json::object_t::const_iterator next_{};
  nlohmann::json::object_t::const_iterator end_{};
  bool first_ = true;
};

}  // namespace plovrek::utils::json
