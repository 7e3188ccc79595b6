#pragma once

#include <chrono>
#include <cstddef>
#include <string_view>

#include "error/error.hpp"
#include "utils/secret.hpp"

namespace plovrek::config::secrets {

inline constexpr std::chrono::milliseconds kCommandTimeLimit{30'000};
inline constexpr std::size_t kCommandOutputLimit = 1024 * 1024;

// Runs `sh -c command` in a process group of its own (stdin /dev/null, stderr discarded) and
// returns its standard output, decoded lossily as UTF-8 and trimmed. A command that fails, runs
// past `time_limit` or writes more than `output_limit` bytes (its group is killed then) is
// "Command `{}` failed to run"; one that cannot be started is `Error::Io`. Blocks the caller.
error::Result<utils::Secret> run_shell_command(
    std::string_view command, std::chrono::milliseconds time_limit = kCommandTimeLimit,
    std::size_t output_limit = kCommandOutputLimit);

// Whether PLOVREK_ALLOW_COMMAND_SECRETS permits command secrets ("1", "true" or "yes", ASCII
// case-insensitive), read afresh on each call.
bool command_secrets_allowed();

}  // namespace plovrek::config::secrets
