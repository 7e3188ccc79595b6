#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "chat/answer_scan.hpp"
#include "chat/response.hpp"

// The members a chat completion passed on whole is given by plovrek: the answering model's name,
// and what a client relies on that the upstream left out.
namespace plovrek::server::routes::chat_completions {

struct FillFacts {
  std::string_view model;  // the answering model
  std::string_view request_id;
  std::uint64_t now = 0;  // unix seconds, for a missing `created`
  chat::Usage usage;      // written when the answer has no usage object
};

// The members written in place of the upstream's own or beside them, declared in key order; an
// empty one is left as the upstream sent it.
struct FilledMembers {
  std::optional<nlohmann::json> created;
  std::optional<nlohmann::json> id;
  std::optional<nlohmann::json> model;
  std::optional<nlohmann::json> object;
  std::optional<nlohmann::json> usage;

  void apply_to(nlohmann::json& answer) &&;
};

// What a parsed answer is given. `name_model`: the answering model names the answer (it does
// unless a response hook put an answer of its own in place).
FilledMembers filled_members(const nlohmann::json& answer, bool name_model, const FillFacts& facts);

// Appends the parsed answer as compact text, its members in key order with the filled ones merged
// in, without copying it.
void write_filled(const nlohmann::json& answer, const FilledMembers& filled, std::string& out);

// Appends the scanned answer as the upstream's own bytes (its root object, without the white space
// around it) with what filled_members(answer, true, facts) fills spliced in: a member in place of
// the upstream's value when it sent one, else after its last member; a usage object that lacks
// only its total keeps its members and gains the total after them. The text parses to the value
// write_filled() writes.
void splice_filled(std::string_view text, const chat::AnswerScan& scan, const FillFacts& facts,
                   std::string& out);

}  // namespace plovrek::server::routes::chat_completions
