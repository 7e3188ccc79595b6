#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "usage/store.hpp"

namespace SQLite {
class Database;
}

// The usage database: one SQLite file (schema version 2) keeping what the usage store counts,
// plus one row per user and UTC day. Every statement is fixed text with numbered parameters.
namespace plovrek::usage {

// A failure of the database layer; `message` is SQLite's (or the wrapper's) own text.
class UsageError {
 public:
  explicit UsageError(std::string message, std::optional<int> sqlite_code = std::nullopt)
      : message_(std::move(message)), sqlite_code_(sqlite_code) {}

  const std::string& message() const { return message_; }
  // SQLite's extended result code, when SQLite reported the failure.
  std::optional<int> sqlite_code() const { return sqlite_code_; }
  // "usage store database error: {message}"
  std::string to_string() const;

 private:
  std::string message_;
  std::optional<int> sqlite_code_;
};

template <class T>
using UsageResult = std::expected<T, UsageError>;

// Sums of a user's daily rows over a range of days; unsigned fields take the sums' bits.
struct DailyRangeTotals {
  std::uint64_t requests = 0;
  std::int64_t cost_micros = 0;
  std::int64_t savings_micros = 0;
  std::uint64_t input_tokens = 0;
  std::uint64_t output_tokens = 0;

  bool operator==(const DailyRangeTotals&) const = default;
};

inline constexpr std::int64_t kUsageSchemaVersion = 2;

// Owns one connection, opened without SQLite's own mutex: callers use it from one thread at a
// time (after start-up, behind the application's mutex on the blocking pool).
class UsageDb {
 public:
  // Opens (creating with mode 0600 when missing) and brings the schema to version 2. A path
  // starting with "file:" is an SQLite URI. A file database has one UsageDb at a time, in one
  // process: an exclusive flock on "<file>.lock" beside it is held until the UsageDb is
  // destroyed, and a second opener is refused. In-memory databases take no lock; readers that
  // open the file by other means need none.
  static UsageResult<UsageDb> open(const std::string& path);

  UsageDb(UsageDb&&) noexcept;
  UsageDb& operator=(UsageDb&&) noexcept;
  ~UsageDb();

  // Writes every snapshot in one transaction; values replace the stored ones.
  UsageResult<void> flush_snapshots(std::span<const UserSnapshot> snapshots,
                                    std::int64_t updated_at);
  // Every persisted user; `today` is the user's latest daily row (today with zeros if none).
  UsageResult<std::vector<UserSnapshot>> load_all();
  // Both ends inclusive.
  UsageResult<DailyRangeTotals> sum_daily_range(std::string_view user_id, std::int64_t from_day,
                                                std::int64_t to_day);
  UsageResult<std::optional<std::int64_t>> earliest_daily(std::string_view user_id);
  // Deletes daily rows older than today minus the retention; returns how many.
  UsageResult<std::uint64_t> prune_daily(std::uint32_t retention_days);
  // Empties the five tables in one transaction; tables and version stay.
  UsageResult<void> wipe();

  // The connection, for tests that inspect the file.
  SQLite::Database& connection() { return *db_; }

 private:
  UsageDb(std::unique_ptr<SQLite::Database> db, int lock_fd);
  static UsageResult<UsageDb> init(std::unique_ptr<SQLite::Database> connection, int lock_fd);

  // Closes the connection before the lock is released, so the next opener finds it closed.
  void close();

  std::unique_ptr<SQLite::Database> db_;
  int lock_fd_ = -1;  // the held lock file; -1 for an in-memory database
};

}  // namespace plovrek::usage

template <>
struct fmt::formatter<plovrek::usage::UsageError> : fmt::formatter<std::string> {
  auto format(const plovrek::usage::UsageError& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string>::format(e.to_string(), ctx);
  }
};
