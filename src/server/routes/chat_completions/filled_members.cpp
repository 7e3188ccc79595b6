/*
 * Completes an upstream's chat completion with the answering model's name and the members it
 * lacks, along two routes. For a parsed answer, the missing members are worked out first and then
 * either moved into the JSON value or merged in while it is written. For an answer that was only
 * scanned, the same rules become a list of byte edits, which are sorted and applied in one pass
 * over the original text. A rule changed on one route has to change on the other, or the two
 * outputs stop parsing to the same value.
 */
#include "server/routes/chat_completions/filled_members.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <utility>
#include <vector>

#include "server/routes/chat_completions/usage_member.hpp"
#include "utils/json/write.hpp"

namespace plovrek::server::routes::chat_completions {
namespace {

using utils::json::ValueKind;

// The largest 64-bit value has 20 digits, so 24 bytes hold any input and the conversion cannot
// fail.
void append_unsigned(std::uint64_t value, std::string& out) {
  char buffer[24];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value);
  (void)ec;
  out.append(buffer, end);
}

// Bytes [begin, end) of the text give way to `text`.
struct Edit {
  // Offsets into the whole scanned text, not relative to its root object; equal ones insert
  // without removing anything.
  std::size_t begin;
  std::size_t end;
  std::string text;
};

}  // namespace

// Callable only on an rvalue because the values are moved out. The answer must be an object (or
// null, which becomes one), since indexing another JSON type by key throws.
void FilledMembers::apply_to(nlohmann::json& answer) && {
  for (auto [key, value] : {std::pair{"created", &created},
                            {"id", &id},
                            {"model", &model},
                            {"object", &object},
                            {"usage", &usage}}) {
    if (*value) answer[key] = std::move(**value);
  }
}

FilledMembers filled_members(const nlohmann::json& answer, bool name_model,
                             const FillFacts& facts) {
  FilledMembers filled;
  if (name_model) filled.model = facts.model;
  // An id of the wrong type is replaced like a missing one, whereas `object` below is only checked
  // for presence.
  if (auto id = answer.find("id"); id == answer.end() || !id->is_string()) {
    filled.id = facts.request_id;
  }
  if (!answer.contains("object")) filled.object = "chat.completion";
  // A negative, fractional or textual time counts as missing too.
  if (auto created = answer.find("created");
      created == answer.end() || !created->is_number_unsigned()) {
    filled.created = facts.now;
  }
  if (auto found = answer.find("usage"); found == answer.end() || !found->is_object()) {
    filled.usage = usage_value(facts.usage);
  } else if (!found->contains("total_tokens")) {
    // A usage object without a total gets one only when both counts are unsigned: 12 and 5 give
    // 17. Otherwise it is left as sent, because a sum over a missing count would be a guess.
    const auto prompt = found->find("prompt_tokens");
    const auto completion = found->find("completion_tokens");
    if (prompt != found->end() && prompt->is_number_unsigned() && completion != found->end() &&
        completion->is_number_unsigned()) {
      filled.usage = *found;
      (*filled.usage)["total_tokens"] =
          prompt->get<std::uint64_t>() + completion->get<std::uint64_t>();
    }
  }
  return filled;
}

void write_filled(const nlohmann::json& answer, const FilledMembers& filled, std::string& out) {
  // Picks the filled value, else the upstream's, else a null pointer. The pointers reach into
  // `filled` and `answer`, so both must stay unchanged until the write is done.
  const auto member = [&](std::string_view key, const std::optional<nlohmann::json>& value) {
    if (value) return utils::json::MemberOverride{key, &*value};
    auto sent = answer.find(key);
    return utils::json::MemberOverride{key, sent == answer.end() ? nullptr : &*sent};
  };
  const std::array overrides{member("created", filled.created), member("id", filled.id),
                             member("model", filled.model), member("object", filled.object),
                             member("usage", filled.usage)};
  utils::json::write_with_overrides(answer, overrides, out);
}

void splice_filled(std::string_view text, const chat::AnswerScan& scan, const FillFacts& facts,
                   std::string& out) {
  std::vector<Edit> edits;
  // The members the upstream left out, in key order, after its last member.
  std::string added;
  // Tells whether a member already stands before the next added one, and so whether a comma is
  // due; an empty root object starts without one.
  bool members = !scan.empty;
  // Replaces the value in place when the upstream sent the member, keeping its key and position;
  // otherwise appends key and value to the text that goes in after the last member.
  const auto fill = [&](std::string_view key, const std::optional<chat::ValueSpan>& sent,
                        const auto& write_value) {
    if (sent) {
      std::string value;
      write_value(value);
      edits.push_back({sent->begin, sent->end, std::move(value)});
      return;
    }
    if (members) added.push_back(',');
    members = true;
    utils::json::write_string(key, added);
    added.push_back(':');
    write_value(added);
  };
  const auto unsigned_value = [](std::uint64_t value) {
    return [value](std::string& to) { append_unsigned(value, to); };
  };
  // The returned writer keeps only a view, which is enough because it runs within the `fill` call
  // it is passed to.
  const auto string_value = [](std::string_view value) {
    return [value](std::string& to) { utils::json::write_string(value, to); };
  };

  if (!scan.created || !scan.created->is(ValueKind::Unsigned)) {
    fill("created", scan.created, unsigned_value(facts.now));
  }
  if (!scan.id || !scan.id->is(ValueKind::String))
    fill("id", scan.id, string_value(facts.request_id));
  // Unconditional, unlike its neighbours: the answering model's name replaces whatever the
  // upstream sent.
  fill("model", scan.model, string_value(facts.model));
  if (!scan.object) fill("object", scan.object, string_value("chat.completion"));
  if (!scan.usage || !scan.usage->is(ValueKind::Object)) {
    fill("usage", scan.usage,
         [&](std::string& to) { utils::json::write(usage_value(facts.usage), to); });
  } else if (const chat::UsageScan& usage = scan.usage_counts;
             !usage.has_total_tokens && usage.prompt_tokens && usage.completion_tokens) {
    // Inserted inside the usage object, so counts of 12 and 5 gain `,"total_tokens":17` and the
    // object's own bytes stay untouched.
    std::string total = usage.empty ? "\"total_tokens\":" : ",\"total_tokens\":";
    append_unsigned(*usage.prompt_tokens + *usage.completion_tokens, total);
    edits.push_back({usage.members_end, usage.members_end, std::move(total)});
  }
  if (!added.empty()) edits.push_back({scan.members_end, scan.members_end, std::move(added)});

  // Edits at one place keep the order they were made in.
  std::stable_sort(edits.begin(), edits.end(),
                   [](const Edit& a, const Edit& b) { return a.begin < b.begin; });
  // An upper bound, as the bytes that edits replace are not subtracted; it lets the appends below
  // run without growing the string again.
  std::size_t size = scan.close + 1 - scan.open;
  for (const Edit& edit : edits) size += edit.text.size();
  out.reserve(out.size() + size);
  std::size_t at = scan.open;
  // Copies the bytes up to each edit, writes its text and resumes at its end. In `{"id":7}` the
  // edit of the id covers [6, 7): bytes 0 to 5 are copied, the new id is written and copying goes
  // on at 7. This relies on the edits being sorted and not overlapping.
  for (const Edit& edit : edits) {
    out.append(text.substr(at, edit.begin - at));
    out.append(edit.text);
    at = edit.end;
  }
  out.append(text.substr(at, scan.close + 1 - at));
}

}  // namespace plovrek::server::routes::chat_completions
