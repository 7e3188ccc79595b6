/*
 * Turns the YAML text of a tokens file into typed entries, or into one finished error message.
 * Loading reads the whole file and puts the path in front of any failure; decoding parses the text
 * to a tree, and `Decoder` walks it from the root through each entry to its secret and quota. The
 * item path is passed down as a string and grows at each level, so a message can name the exact
 * field. The first failure ends the walk. Only shape and type are checked here; blank ids,
 * references without a source and zero limits pass through for the validator to refuse.
 */
#include "config/secrets/tokens_file.hpp"

#include <cerrno>
#include <fstream>
#include <limits>
#include <sstream>

#include "utils/decode_message.hpp"
#include "utils/yaml.hpp"

namespace plovrek::config::secrets {
namespace {

namespace decode = utils::decode_message;

using decode::Found;
using utils::yaml::YamlValue;

// Describes a node for the "found" half of an error message. Scalars carry their value, while
// sequences and mappings give only their kind. Hiding a secret value is therefore up to the
// caller, through the `redact` option of `invalid_type`.
Found found_of(const YamlValue& node_in) {
  const YamlValue& node = node_in.untagged();
  switch (node.kind()) {
    case YamlValue::Kind::Null:
      return Found::null();
    case YamlValue::Kind::Bool:
      return Found::boolean(node.bool_value());
    case YamlValue::Kind::Int:
      // Non-negative integers go through the unsigned accessor, so the sign has to be tested
      // first.
      return node.is_negative() ? Found::signed_integer(node.signed_value())
                                : Found::unsigned_integer(node.unsigned_value());
    case YamlValue::Kind::Float:
      return Found::floating(node.float_value());
    case YamlValue::Kind::String:
      return Found::string(node.text());
    case YamlValue::Kind::Seq:
      return Found::sequence();
    default:
      return Found::map();
  }
}

// Decoding state: the item path so far. Failures are complete messages.
class Decoder {
 public:
  using Failure = std::unexpected<std::string>;

  Failure fail(const std::string& path, const std::string& message, error::Location at) const {
    std::string out = path.empty() ? message : path + ": " + message;
    // Position 1:1 is left out, so an error marked at the very start of the text has no "at line"
    // part.
    if (!(at.line == 1 && at.column == 1)) {
      out += " at line " + std::to_string(at.line) + " column " + std::to_string(at.column);
    }
    return std::unexpected(std::move(out));
  }

  Failure invalid_type(const std::string& path, const YamlValue& node, std::string_view expected,
                       bool redact = false) const {
    return fail(path,
                decode::invalid_type(found_of(node), expected, {decode::Dialect::Yaml, redact}),
                node.mark());
  }

  // Any scalar as its text; null where the field is required reads as its written text.
  std::expected<std::string, std::string> text(const std::string& path,
                                               const YamlValue& node_in) const {
    // Nulls are not singled out here, so a required field written as `id: null` gets the text
    // "null". Fields where null should mean absent go through `optional_text`.
    const YamlValue& node = node_in.untagged();
    if (node.is_sequence() || node.is_mapping())
      return invalid_type(path, node, decode::kExpectString);
    return node.text();
  }

  std::expected<std::optional<std::string>, std::string> optional_text(
      const std::string& path, const YamlValue& node) const {
    // An unquoted null counts as absent: `env: ~` leaves `env` unset, and it is then no source for
    // the secret.
    if (node.is_null() && !node.quoted()) return std::optional<std::string>();
    auto t = text(path, node);
    if (!t) return std::unexpected(std::move(t.error()));
    return std::optional<std::string>(std::move(*t));
  }

  // Walks a mapping: keys any scalar (as text), a second value for a known key refused.
  template <class OnField>
  std::optional<std::string> fields(const std::string& path, const YamlValue& mapping,
                                    std::initializer_list<std::string_view> known,
                                    OnField on_field) const {
    // Holds the known keys met so far. Unknown keys are skipped before they get here, so they may
    // appear, and even repeat, without an error.
    std::vector<std::string> seen;
    for (const auto& entry : mapping.entries()) {
      const YamlValue& key = entry.key.untagged();
      // Tested before the name is looked up, so a sequence or mapping used as a key is refused
      // even though an unknown scalar key would be ignored.
      if (key.is_sequence() || key.is_mapping()) {
        return invalid_type(path, key, decode::kExpectFieldIdentifier).error();
      }
      const std::string name = key.text();
      bool is_known = false;
      for (std::string_view k : known) is_known = is_known || k == name;
      if (!is_known) continue;
      for (const auto& s : seen) {
        // The message names the enclosing mapping's path but points at the second key. The first
        // value has already been decoded by then, so an error inside it is reported instead of the
        // duplicate.
        if (s == name) return fail(path, decode::duplicate_field(name), entry.key.mark()).error();
      }
      seen.push_back(name);
      // Under the root the child path is just "tokens"; deeper it is joined with a dot, as in
      // "tokens[0].quota" and then "tokens[0].quota.max_cost".
      const std::string child = path.empty() ? name : path + "." + name;
      // A message from the callback stops the walk, so of several bad fields the one written first
      // is reported.
      if (auto failure = on_field(name, child, entry.value)) return failure;
    }
    return std::nullopt;
  }

  std::expected<schema::SecretReference, std::string> secret(const std::string& path,
                                                             const YamlValue& node_in) const {
    const YamlValue& node = node_in.untagged();
    schema::SecretReference reference;
    // This covers `secret:` with nothing after it. A null that was written out has text of its
    // own, so it falls through to the type error below.
    if (node.is_null() && node.text().empty()) return reference;  // no value: no source
    if (!node.is_mapping()) {
      // A scalar in this place may well be the token itself, written without `env:` or `file:`, so
      // its value must stay out of the message.
      return invalid_type(path, node, decode::expect_struct("SecretReference"), /*redact=*/true);
    }
    auto failure = fields(path, node, {"env", "file", "vault", "command"},
                          [&](const std::string& name, const std::string& child,
                              const YamlValue& value) -> std::optional<std::string> {
                            // Several sources may be set together; they are all recorded and no
                            // choice is made here. A null value leaves its source unset.
                            auto t = optional_text(child, value);
                            if (!t) return t.error();
                            if (name == "env") reference.env = *t;
                            if (name == "file") reference.file = *t;
                            if (name == "vault") reference.vault = *t;
                            if (name == "command") reference.command = *t;
                            return std::nullopt;
                          });
    if (failure) return std::unexpected(std::move(*failure));
    return reference;
  }

  std::expected<std::uint64_t, std::string> count(const std::string& path,
                                                  const YamlValue& node_in) const {
    const YamlValue& node = node_in.untagged();
    // A float such as 10.0 is refused as the wrong type. A negative integer has the right type but
    // an impossible value, so it gets the "invalid value" message instead.
    if (!node.is_int()) return invalid_type(path, node, decode::kExpectU64);
    if (node.is_negative()) {
      return fail(path, decode::invalid_value(found_of(node), decode::kExpectU64), node.mark());
    }
    return node.unsigned_value();
  }

  std::expected<std::optional<QuotaConfig>, std::string> quota(const std::string& path,
                                                               const YamlValue& node_in) const {
    const YamlValue& node = node_in.untagged();
    // `quota:` with a null value is the same as no quota. An empty mapping gives a QuotaConfig
    // with no field set, which limits nothing either.
    if (node.is_null()) return std::optional<QuotaConfig>();
    if (!node.is_mapping()) return invalid_type(path, node, decode::expect_struct("QuotaConfig"));
    QuotaConfig quota;
    auto failure = fields(path, node, {"max_cost", "max_tokens", "max_requests"},
                          [&](const std::string& name, const std::string& child,
                              const YamlValue& value_in) -> std::optional<std::string> {
                            const YamlValue& value = value_in.untagged();
                            // A null limit stays unset, meaning unlimited. The key still counts as
                            // seen, so giving it again is a duplicate.
                            if (value.is_null()) return std::nullopt;
                            if (name == "max_cost") {
                              // Integers are accepted as well, so `max_cost: 5` becomes 5.0. The
                              // check also guards the dereference of `as_f64` below. NaN and
                              // infinity are floats and get through; `check_entries` refuses them.
                              if (!value.is_int() && !value.is_float()) {
                                return invalid_type(child, value, decode::kExpectF64).error();
                              }
                              quota.max_cost = *value.as_f64();
                              return std::nullopt;
                            }
                            // Only `max_tokens` and `max_requests` can reach this point, because
                            // `fields` drops names outside its list. A new limit added to that
                            // list needs its own branch, or its value would end up in
                            // `max_requests`.
                            auto n = count(child, value);
                            if (!n) return n.error();
                            (name == "max_tokens" ? quota.max_tokens : quota.max_requests) = *n;
                            return std::nullopt;
                          });
    if (failure) return std::unexpected(std::move(*failure));
    return std::optional<QuotaConfig>(quota);
  }

  std::expected<AuthTokenEntry, std::string> entry(const std::string& path,
                                                   const YamlValue& node_in) const {
    const YamlValue& node = node_in.untagged();
    // A null item is let through as an entry without fields, so an empty "-" is reported as
    // missing `id` rather than as a wrong type.
    if (!node.is_null() && !node.is_mapping()) {
      return invalid_type(path, node, decode::expect_struct("AuthTokenEntry"));
    }
    AuthTokenEntry entry;
    // The flags record that a key was present, which the values cannot show: `id: ""` is present
    // but empty, and a secret without sources looks just like a default one.
    bool has_id = false;
    bool has_secret = false;
    if (node.is_mapping()) {
      auto failure = fields(path, node, {"id", "description", "secret", "quota"},
                            [&](const std::string& name, const std::string& child,
                                const YamlValue& value) -> std::optional<std::string> {
                              if (name == "id") {
                                auto t = text(child, value);
                                if (!t) return t.error();
                                entry.id = *t;
                                has_id = true;
                              } else if (name == "description") {
                                auto t = optional_text(child, value);
                                if (!t) return t.error();
                                entry.description = *t;
                              } else if (name == "secret") {
                                auto s = secret(child, value);
                                if (!s) return s.error();
                                entry.secret = *s;
                                has_secret = true;
                              } else {
                                // The last branch is `quota` by elimination, so a name added to
                                // the list above needs a branch before it.
                                auto q = quota(child, value);
                                if (!q) return q.error();
                                entry.quota = *q;
                              }
                              return std::nullopt;
                            });
      if (failure) return std::unexpected(std::move(*failure));
    }
    // An entry lacking both keys is reported for `id`. The position is that of the entry, as there
    // is no key to point at.
    if (!has_id) return fail(path, decode::missing_field("id"), node.mark());
    if (!has_secret) return fail(path, decode::missing_field("secret"), node.mark());
    return entry;
  }

  std::expected<TokensFile, std::string> file(const YamlValue& root_in) const {
    const YamlValue& root = root_in.untagged();
    // A null root is not a type error; it ends at the missing `tokens` field below.
    if (!root.is_null() && !root.is_mapping()) {
      return invalid_type("", root, decode::expect_struct("TokensFile"));
    }
    TokensFile file;
    bool has_tokens = false;
    if (root.is_mapping()) {
      auto failure = fields("", root, {"tokens"},
                            [&](const std::string&, const std::string& child,
                                const YamlValue& value_in) -> std::optional<std::string> {
                              // Set before the value is examined, so `tokens:` with a null value
                              // is an empty list and not a missing field.
                              has_tokens = true;
                              const YamlValue& value = value_in.untagged();
                              if (value.is_null()) return std::nullopt;
                              if (!value.is_sequence()) {
                                return invalid_type(child, value, decode::kExpectSequence).error();
                              }
                              for (std::size_t i = 0; i < value.items().size(); ++i) {
                                // Indexes in the path count from zero: the third item is
                                // "tokens[2]". One bad entry fails the whole file, and the entries
                                // decoded before it are dropped.
                                auto e =
                                    entry(child + "[" + std::to_string(i) + "]", value.items()[i]);
                                if (!e) return e.error();
                                file.tokens.push_back(std::move(*e));
                              }
                              return std::nullopt;
                            });
      if (failure) return std::unexpected(std::move(*failure));
    }
    if (!has_tokens) return fail("", decode::missing_field("tokens"), root.mark());
    return file;
  }
};

}  // namespace

std::expected<TokensFile, std::string> decode_tokens_file(std::string_view text) {
  // Duplicate keys stay in the tree so that `fields` can refuse them with their path and position,
  // and only where the key is a known one.
  auto tree = utils::yaml::parse(text, {.duplicate_keys = utils::yaml::DuplicateKeys::Keep});
  if (!tree) {
    std::string message = tree.error().message;
    // A second document is a fault of the whole text, reported without a position.
    if (message == utils::yaml::kMultipleDocuments) return std::unexpected(std::move(message));
    // Follows the same rule for 1:1 as `Decoder::fail`; a parser error may also come without any
    // location.
    if (const auto& at = tree.error().location; at && !(at->line == 1 && at->column == 1)) {
      message += " at line " + std::to_string(at->line) + " column " + std::to_string(at->column);
    }
    return std::unexpected(std::move(message));
  }
  return Decoder().file(*tree);
}

error::Result<TokensFile> load_tokens_file(const std::string& path) {
  auto refuse = [&](std::string message) -> error::Result<TokensFile> {
    return std::unexpected(error::Error::validation(std::move(message), path));
  };
  // Opening a stream is not guaranteed to set errno, so an old value is cleared first and ENOENT
  // stands in when nothing was set.
  errno = 0;
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return refuse("Failed to read tokens file `" + path +
                  "`: " + error::IoError::from_errno(errno != 0 ? errno : ENOENT).text);
  }
  std::ostringstream text;
  // Inserting an empty buffer sets failbit on `text` but leaves its string empty, so an empty file
  // goes on to decoding as empty text.
  text << in.rdbuf();
  if (in.bad()) {
    return refuse("Failed to read tokens file `" + path +
                  "`: " + error::IoError::from_errno(errno != 0 ? errno : EIO).text);
  }
  auto decoded = decode_tokens_file(text.str());
  if (!decoded) return refuse("Failed to parse tokens file `" + path + "`: " + decoded.error());
  return std::move(*decoded);
}

}  // namespace plovrek::config::secrets
