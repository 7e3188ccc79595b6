#include "usage/db.hpp"

#include <SQLiteCpp/SQLiteCpp.h>
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>
#include <unistd.h>

#include <array>
#include <bit>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <unordered_map>
#include <utility>

namespace plovrek::usage {

namespace {

// NOMUTEX drops SQLite's per-connection mutex, so callers must serialize use of the connection.
// URI lets a path starting with "file:" carry options.
constexpr int kOpenFlags =
    SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX;
// Pins the combined bits: 0x2 (read-write) + 0x4 (create) + 0x40 (URI) + 0x8000 (no mutex) =
// 0x8046.
static_assert(kOpenFlags == 0x8046);
// A statement blocked by another connection's lock retries for up to five seconds before SQLite
// reports busy.
constexpr int kBusyTimeoutMs = 5000;

// WAL lets other connections read while this one writes. With synchronous=NORMAL a power loss may
// drop the latest commits but does not corrupt the file. A negative cache_size counts KiB, so
// -2000 is about 2 MB, and mmap_size=0 turns off memory-mapped reads. Apart from WAL mode, these
// settings belong to the connection and must be applied at each open.
constexpr const char* kPragmas =
    "PRAGMA journal_mode=WAL;PRAGMA synchronous=NORMAL;PRAGMA cache_size=-2000;"
    "PRAGMA mmap_size=0;PRAGMA foreign_keys=ON;";

// This is the complete version 2 schema, including the savings_micros column that kMigrateV1 adds
// to older files, so a new database skips the migration. IF NOT EXISTS makes the script repeatable
// after an interrupted first start. The composite primary keys are the conflict targets of the
// upserts below.
constexpr const char* kCreateTables =
    "CREATE TABLE IF NOT EXISTS usage_user ("
    "user_id TEXT PRIMARY KEY, "
    "total_requests INTEGER NOT NULL DEFAULT 0, "
    "total_errors INTEGER NOT NULL DEFAULT 0, "
    "total_cost_micros INTEGER NOT NULL DEFAULT 0, "
    "total_savings_micros INTEGER NOT NULL DEFAULT 0, "
    "period_requests INTEGER NOT NULL DEFAULT 0, "
    "period_cost_micros INTEGER NOT NULL DEFAULT 0, "
    "period_tokens INTEGER NOT NULL DEFAULT 0, "
    "period_start INTEGER NOT NULL DEFAULT 0, "
    "updated_at INTEGER NOT NULL DEFAULT 0);"
    "CREATE TABLE IF NOT EXISTS usage_user_model ("
    "user_id TEXT NOT NULL, "
    "model TEXT NOT NULL, "
    "input_tokens INTEGER NOT NULL DEFAULT 0, "
    "output_tokens INTEGER NOT NULL DEFAULT 0, "
    "cached_input_tokens INTEGER NOT NULL DEFAULT 0, "
    "cached_output_tokens INTEGER NOT NULL DEFAULT 0, "
    "cost_micros INTEGER NOT NULL DEFAULT 0, "
    "latency_sum_seconds REAL NOT NULL DEFAULT 0, "
    "latency_count INTEGER NOT NULL DEFAULT 0, "
    "PRIMARY KEY (user_id, model));"
    "CREATE TABLE IF NOT EXISTS usage_user_route ("
    "user_id TEXT NOT NULL, "
    "decision_name TEXT NOT NULL, "
    "match_count INTEGER NOT NULL DEFAULT 0, "
    "savings_micros INTEGER NOT NULL DEFAULT 0, "
    "PRIMARY KEY (user_id, decision_name));"
    "CREATE TABLE IF NOT EXISTS usage_user_error ("
    "user_id TEXT NOT NULL, "
    "error_type TEXT NOT NULL, "
    "count INTEGER NOT NULL DEFAULT 0, "
    "PRIMARY KEY (user_id, error_type));"
    "CREATE TABLE IF NOT EXISTS usage_user_daily ("
    "user_id TEXT NOT NULL, "
    "day INTEGER NOT NULL, "
    "requests INTEGER NOT NULL DEFAULT 0, "
    "cost_micros INTEGER NOT NULL DEFAULT 0, "
    "savings_micros INTEGER NOT NULL DEFAULT 0, "
    "input_tokens INTEGER NOT NULL DEFAULT 0, "
    "output_tokens INTEGER NOT NULL DEFAULT 0, "
    "PRIMARY KEY (user_id, day));";

// SQLite accepts a NOT NULL column in ADD COLUMN only with a non-null default; existing rows then
// read as 0. A second run would fail on the duplicate column, hence the version check in init.
constexpr const char* kMigrateV1 =
    "ALTER TABLE usage_user_route ADD COLUMN savings_micros INTEGER NOT NULL DEFAULT 0;";

// wipe clears exactly this list, so a table added to kCreateTables must be added here as well.
constexpr std::array<const char*, 5> kTables = {
    "usage_user", "usage_user_model", "usage_user_route", "usage_user_error", "usage_user_daily"};

// The upserts assign the incoming totals instead of adding them, so writing the same snapshot
// twice leaves the same row. A stored 10 followed by a snapshot of 12 gives 12, not 22.
constexpr const char* kUpsertUser =
    "INSERT INTO usage_user (user_id, total_requests, total_errors, total_cost_micros, "
    "total_savings_micros, period_requests, period_cost_micros, period_tokens, period_start, "
    "updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10) "
    "ON CONFLICT(user_id) DO UPDATE SET total_requests = excluded.total_requests, "
    "total_errors = excluded.total_errors, total_cost_micros = excluded.total_cost_micros, "
    "total_savings_micros = excluded.total_savings_micros, "
    "period_requests = excluded.period_requests, "
    "period_cost_micros = excluded.period_cost_micros, "
    "period_tokens = excluded.period_tokens, period_start = excluded.period_start, "
    "updated_at = excluded.updated_at";

constexpr const char* kUpsertModel =
    "INSERT INTO usage_user_model (user_id, model, input_tokens, output_tokens, "
    "cached_input_tokens, cached_output_tokens, cost_micros, latency_sum_seconds, "
    "latency_count) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9) "
    "ON CONFLICT(user_id, model) DO UPDATE SET input_tokens = excluded.input_tokens, "
    "output_tokens = excluded.output_tokens, "
    "cached_input_tokens = excluded.cached_input_tokens, "
    "cached_output_tokens = excluded.cached_output_tokens, "
    "cost_micros = excluded.cost_micros, "
    "latency_sum_seconds = excluded.latency_sum_seconds, "
    "latency_count = excluded.latency_count";

constexpr const char* kUpsertRoute =
    "INSERT INTO usage_user_route (user_id, decision_name, match_count, savings_micros) "
    "VALUES (?1, ?2, ?3, ?4) "
    "ON CONFLICT(user_id, decision_name) DO UPDATE SET match_count = excluded.match_count, "
    "savings_micros = excluded.savings_micros";

constexpr const char* kUpsertError =
    "INSERT INTO usage_user_error (user_id, error_type, count) VALUES (?1, ?2, ?3) "
    "ON CONFLICT(user_id, error_type) DO UPDATE SET count = excluded.count";

constexpr const char* kUpsertDaily =
    "INSERT INTO usage_user_daily (user_id, day, requests, cost_micros, savings_micros, "
    "input_tokens, output_tokens) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) "
    "ON CONFLICT(user_id, day) DO UPDATE SET requests = excluded.requests, "
    "cost_micros = excluded.cost_micros, savings_micros = excluded.savings_micros, "
    "input_tokens = excluded.input_tokens, output_tokens = excluded.output_tokens";

// load_all reads the result columns of these queries by position, starting at 0, so a change in
// column order must be made in both places.
constexpr const char* kSelectUsers =
    "SELECT user_id, total_requests, total_errors, total_cost_micros, total_savings_micros, "
    "period_requests, period_cost_micros, period_tokens, period_start FROM usage_user";
constexpr const char* kSelectModels =
    "SELECT user_id, model, input_tokens, output_tokens, cached_input_tokens, "
    "cached_output_tokens, cost_micros, latency_sum_seconds, latency_count "
    "FROM usage_user_model";
constexpr const char* kSelectRoutes =
    "SELECT user_id, decision_name, match_count, savings_micros FROM usage_user_route";
constexpr const char* kSelectErrors = "SELECT user_id, error_type, count FROM usage_user_error";
// Picks each user's row with the highest day. The primary key (user_id, day) guarantees at most
// one match per user: with rows for days 100 and 103, only 103 comes back.
constexpr const char* kSelectLatestDays =
    "SELECT d.user_id, d.day, d.requests, d.cost_micros, d.savings_micros, d.input_tokens, "
    "d.output_tokens FROM usage_user_daily AS d JOIN (SELECT user_id, MAX(day) AS mday "
    "FROM usage_user_daily GROUP BY user_id) AS m ON d.user_id = m.user_id AND d.day = m.mday";
// SUM over no rows is NULL, which int_at would reject; COALESCE turns it into 0.
constexpr const char* kSumRange =
    "SELECT COALESCE(SUM(requests), 0), COALESCE(SUM(cost_micros), 0), "
    "COALESCE(SUM(savings_micros), 0), COALESCE(SUM(input_tokens), 0), "
    "COALESCE(SUM(output_tokens), 0) FROM usage_user_daily "
    "WHERE user_id = ?1 AND day >= ?2 AND day <= ?3";
constexpr const char* kEarliestDay = "SELECT MIN(day) FROM usage_user_daily WHERE user_id = ?1";
constexpr const char* kPrune = "DELETE FROM usage_user_daily WHERE day < ?1";

// Thrown inside this file only, for failures of this layer rather than of SQLite.
struct LayerError : std::exception {
  // Carries no SQLite code, so guarded turns it into a UsageError whose sqlite_code is empty.
  explicit LayerError(std::string text) : message(std::move(text)) {}
  const char* what() const noexcept override { return message.c_str(); }
  std::string message;
};

const char* storage_class_name(int type) {
  switch (type) {
    case SQLITE_INTEGER:
      return "INTEGER";
    case SQLITE_FLOAT:
      return "REAL";
    case SQLITE_TEXT:
      return "TEXT";
    case SQLITE_BLOB:
      return "BLOB";
    default:
      return "NULL";
  }
}

// Must be called while the statement stands on a row, because it reads the column again for the
// message. It does not return, so the readers below need no fallback value.
[[noreturn]] void wrong_class(const SQLite::Statement& stmt, int index, const char* expected) {
  const int type = stmt.getColumn(index).getType();
  throw LayerError(fmt::format("column `{}` holds {} where {} was expected",
                               stmt.getColumnName(index), storage_class_name(type), expected));
}

std::string text_at(const SQLite::Statement& stmt, int index) {
  const SQLite::Column column = stmt.getColumn(index);
  // Checked before the value is fetched, because SQLite would otherwise convert silently: an
  // integer 5 would come back as "5" and the mismatch would go unnoticed.
  if (column.getType() != SQLITE_TEXT) wrong_class(stmt, index, "TEXT");
  return column.getString();
}

std::int64_t int_at(const SQLite::Statement& stmt, int index) {
  const SQLite::Column column = stmt.getColumn(index);
  // Without this check a NULL or non-numeric text would read as 0 and look like a real counter.
  if (column.getType() != SQLITE_INTEGER) wrong_class(stmt, index, "INTEGER");
  return column.getInt64();
}

// Reverses as_signed: a stored -1 comes back as 18446744073709551615. Values below 2^63 are the
// same in both forms.
std::uint64_t uint_at(const SQLite::Statement& stmt, int index) {
  return std::bit_cast<std::uint64_t>(int_at(stmt, index));
}

double real_at(const SQLite::Statement& stmt, int index) {
  const SQLite::Column column = stmt.getColumn(index);
  const int type = column.getType();
  // An integer is a valid number here and is widened; beyond 2^53 in magnitude the double may be
  // rounded. TEXT, BLOB and NULL still throw.
  if (type == SQLITE_INTEGER) return static_cast<double>(column.getInt64());
  if (type != SQLITE_FLOAT) wrong_class(stmt, index, "REAL");
  return column.getDouble();
}

// SQLite integers are signed 64-bit, so counters are stored by bit pattern, without a range check.
// From 2^63 upwards they appear negative in SQL, which affects comparisons and sums made there.
std::int64_t as_signed(std::uint64_t value) { return std::bit_cast<std::int64_t>(value); }

UsageError from_sqlite(const SQLite::Exception& e) {
  return UsageError(e.what(), e.getExtendedErrorCode());
}

// Runs `body`, turning the exceptions of SQLiteCpp and of this file into a UsageError.
template <class F>
auto guarded(F&& body) -> UsageResult<decltype(body())> {
  using R = decltype(body());
  try {
    // A void body has no value to wrap, so its success is an empty result.
    if constexpr (std::is_void_v<R>) {
      body();
      return {};
    } else {
      return body();
    }
  } catch (const SQLite::Exception& e) {
    return std::unexpected(from_sqlite(e));
  } catch (const std::exception& e) {
    return std::unexpected(UsageError(e.what()));
  }
}

// Runs `body` inside BEGIN DEFERRED ... COMMIT; the first failure rolls back (a failing
// ROLLBACK is dropped) and is returned.
template <class F>
UsageResult<void> in_transaction(SQLite::Database& db, F&& body) {
  // BEGIN and COMMIT sit inside the guarded body, so their own failures are reported like those of
  // `body`. DEFERRED takes no lock until the first statement that needs one. `body` must not start
  // a transaction itself, as SQLite does not nest BEGIN.
  auto outcome = guarded([&] {
    db.exec("BEGIN DEFERRED");
    body();
    db.exec("COMMIT");
  });
  // Autocommit is 0 only while a transaction is open. If BEGIN failed, or SQLite already rolled
  // back by itself, there is nothing to undo. A COMMIT that fails as busy leaves the transaction
  // open, and this ends it.
  if (!outcome && sqlite3_get_autocommit(db.getHandle()) == 0) {
    (void)db.tryExec("ROLLBACK");
  }
  return outcome;
}

// A new database reports 0. The statement is finalized on return, which matters because SQLite
// refuses to switch to WAL while another statement is active.
std::int64_t read_user_version(SQLite::Database& db) {
  SQLite::Statement stmt(db, "PRAGMA user_version");
  if (!stmt.executeStep()) throw LayerError("PRAGMA user_version returned no row");
  return int_at(stmt, 0);
}

void write_user_version(SQLite::Database& db) {
  db.exec(fmt::format("PRAGMA main.user_version = {}", kUsageSchemaVersion));
}

// Creates a plain file path that does not exist yet with mode 0600, so that the database (and
// SQLite's -wal and -shm files, which copy its mode) is readable by its owner only.
UsageResult<void> create_private_file(const std::string& path) {
  // An empty path means a temporary database and ":memory:" one without a file; URIs are left for
  // SQLite to interpret.
  if (path.empty() || path.starts_with("file:") || path.starts_with(":memory:")) return {};
  // O_EXCL makes this succeed only for a new file, so an existing database keeps its mode. SQLite
  // treats the resulting zero-length file as an empty database.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd >= 0) {
    ::close(fd);
    return {};
  }
  // The usual case on every start after the first.
  if (errno == EEXIST) return {};
  return std::unexpected(UsageError(
      fmt::format("unable to create database file '{}': {}", path, std::strerror(errno))));
}

// Takes the exclusive lock on "<file>.lock" beside the file SQLite opened (its full path, so a
// URI or a relative path locks the same file as any other spelling). A lock file rather than a
// lock on the database itself: SQLite's own locks on that file stay untouched, and other
// processes may still read it. Returns -1 for a database without a file (in memory, temporary).
UsageResult<int> lock_database_file(SQLite::Database& connection) {
  const char* file = sqlite3_db_filename(connection.getHandle(), "main");
  if (file == nullptr || *file == '\0') return -1;
  const std::string lock_path = std::string(file) + ".lock";
  // The lock belongs to this open descriptor, not to the file's existence, so a ".lock" file left
  // on disk blocks nobody. O_CLOEXEC keeps a program started by exec from inheriting the
  // descriptor and holding the lock on.
  const int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    return std::unexpected(UsageError(
        fmt::format("unable to open lock file '{}': {}", lock_path, std::strerror(errno))));
  }
  // LOCK_NB returns at once instead of waiting for the holder. A signal (EINTR) is no answer about
  // the lock, so the call is repeated.
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    // Saved first, because the close below may overwrite errno.
    const int error = errno;
    if (error == EINTR) continue;
    ::close(fd);
    if (error == EWOULDBLOCK) {
      return std::unexpected(
          UsageError(fmt::format("usage database {} is in use by another plovrek process", file)));
    }
    return std::unexpected(
        UsageError(fmt::format("unable to lock file '{}': {}", lock_path, std::strerror(error))));
  }
  return fd;
}

void bind_daily(SQLite::Statement& stmt, const std::string& user_id, const DailyCounters& day) {
  // SQLite rejects binding to a statement that has run and not been reset. Reset keeps old
  // bindings, so every parameter is set again for each row.
  stmt.reset();
  stmt.bind(1, user_id);
  stmt.bind(2, day.day);
  stmt.bind(3, as_signed(day.requests));
  stmt.bind(4, day.cost_micros);
  stmt.bind(5, day.savings_micros);
  stmt.bind(6, as_signed(day.input_tokens));
  stmt.bind(7, as_signed(day.output_tokens));
  stmt.exec();
}

}  // namespace

std::string UsageError::to_string() const {
  return fmt::format("usage store database error: {}", message_);
}

// Takes ownership of both the connection and the descriptor; -1 means no lock is held.
UsageDb::UsageDb(std::unique_ptr<SQLite::Database> db, int lock_fd)
    : db_(std::move(db)), lock_fd_(lock_fd) {}

// The source is left with a null connection and -1, so its destructor closes nothing. Its database
// methods must not be called afterwards, since they dereference db_.
UsageDb::UsageDb(UsageDb&& other) noexcept
    : db_(std::move(other.db_)), lock_fd_(std::exchange(other.lock_fd_, -1)) {}

UsageDb& UsageDb::operator=(UsageDb&& other) noexcept {
  // Without this test a self-assignment would close the very connection it is meant to keep.
  if (this != &other) {
    close();
    db_ = std::move(other.db_);
    lock_fd_ = std::exchange(other.lock_fd_, -1);
  }
  return *this;
}

UsageDb::~UsageDb() { close(); }

// Can be called repeatedly: a null connection and a descriptor of -1 are skipped. Closing the
// descriptor is what releases the lock.
void UsageDb::close() {
  db_.reset();
  if (lock_fd_ >= 0) ::close(lock_fd_);
  lock_fd_ = -1;
}

UsageResult<UsageDb> UsageDb::open(const std::string& path) {
  // c_str() ends at the first NUL, so "a.db", a NUL and "x" would silently open "a.db".
  if (path.find('\0') != std::string::npos) {
    return std::unexpected(UsageError("database path contains a NUL byte"));
  }
  // Runs before SQLite connects, because SQLite would otherwise create the missing file with its
  // own default mode.
  if (auto created = create_private_file(path); !created) return std::unexpected(created.error());
  auto db = guarded([&] {
    auto connection = std::make_unique<SQLite::Database>(path.c_str(), kOpenFlags);
    // Makes SQLite report detailed codes, which from_sqlite passes on to callers.
    sqlite3_extended_result_codes(connection->getHandle(), 1);
    connection->setBusyTimeout(kBusyTimeoutMs);
    return connection;
  });
  if (!db) return std::unexpected(db.error());
  // Locked before anything reads or writes the file; on failure the connection is closed when
  // `db` goes out of scope.
  auto lock_fd = lock_database_file(**db);
  if (!lock_fd) return std::unexpected(lock_fd.error());
  // From here init owns both resources, on success and on failure.
  return init(std::move(*db), *lock_fd);
}

UsageResult<UsageDb> UsageDb::init(std::unique_ptr<SQLite::Database> connection, int lock_fd) {
  // Every failure below gives the lock back, after the connection has closed.
  UsageDb opened(std::move(connection), lock_fd);
  SQLite::Database& db = *opened.db_;
  auto prepared = guarded([&] {
    // A file from a newer build is refused before anything is written to it.
    const std::int64_t version = read_user_version(db);
    if (version > kUsageSchemaVersion) {
      throw LayerError(
          fmt::format("usage database schema version {} is newer than supported version {}",
                      version, kUsageSchemaVersion));
    }
    // Run outside a transaction, since SQLite cannot switch to WAL inside one, and before the
    // schema work so that it runs under these settings.
    db.exec(kPragmas);
    return version;
  });
  if (!prepared) return std::unexpected(prepared.error());
  const std::int64_t version = *prepared;

  // Covers a new file. The version is written last: if creation stops halfway it stays 0, and the
  // next open repeats the script. Version 1 takes the migration below, and version 2 needs neither
  // branch.
  if (version <= 0) {
    auto created = guarded([&] {
      db.exec(kCreateTables);
      write_user_version(db);
    });
    if (!created) return std::unexpected(created.error());
  } else if (version == 1) {
    // The column and the version move together, so an interrupted migration can be rerun.
    auto migrated = in_transaction(db, [&] {
      db.exec(kMigrateV1);
      write_user_version(db);
    });
    if (!migrated) return std::unexpected(migrated.error());
  }
  return opened;
}

UsageResult<void> UsageDb::flush_snapshots(std::span<const UserSnapshot> snapshots,
                                           std::int64_t updated_at) {
  SQLite::Database& db = *db_;
  return in_transaction(db, [&] {
    // Prepared once and reused for all snapshots. Living inside the body, the statements are
    // finalized before COMMIT or ROLLBACK runs. A failure at any snapshot undoes the whole batch,
    // so the caller can retry with all of them.
    SQLite::Statement user(db, kUpsertUser);
    SQLite::Statement model(db, kUpsertModel);
    SQLite::Statement route(db, kUpsertRoute);
    SQLite::Statement error(db, kUpsertError);
    SQLite::Statement daily(db, kUpsertDaily);
    for (const UserSnapshot& s : snapshots) {
      user.reset();
      user.bind(1, s.user_id);
      user.bind(2, as_signed(s.total_requests));
      user.bind(3, as_signed(s.total_errors));
      user.bind(4, s.total_cost_micros);
      user.bind(5, s.total_savings_micros);
      user.bind(6, as_signed(s.period_requests));
      user.bind(7, s.period_cost_micros);
      user.bind(8, as_signed(s.period_tokens));
      user.bind(9, s.period_start);
      user.bind(10, updated_at);
      user.exec();

      for (const ModelSnapshot& m : s.models) {
        model.reset();
        model.bind(1, s.user_id);
        model.bind(2, m.model);
        model.bind(3, as_signed(m.input_tokens));
        model.bind(4, as_signed(m.output_tokens));
        model.bind(5, as_signed(m.cached_input_tokens));
        model.bind(6, as_signed(m.cached_output_tokens));
        model.bind(7, m.cost_micros);
        model.bind(8, m.latency_sum_seconds);
        model.bind(9, as_signed(m.latency_count));
        model.exec();
      }

      // Joins the two per-route lists by name, since one table row holds both values. The keys are
      // views of the snapshot's own strings and must not outlive this iteration. If a name occurs
      // twice, the last amount wins.
      std::unordered_map<std::string_view, std::int64_t> savings;
      for (const auto& [name, micros] : s.route_savings) savings[name] = micros;
      for (const auto& [name, count] : s.route_matches) {
        const auto it = savings.find(name);
        route.reset();
        route.bind(1, s.user_id);
        route.bind(2, name);
        route.bind(3, as_signed(count));
        // A route with matches but no savings entry stores 0.
        route.bind(4, it == savings.end() ? std::int64_t{0} : it->second);
        route.exec();
      }

      for (const auto& [type, count] : s.errors) {
        error.reset();
        error.bind(1, s.user_id);
        error.bind(2, type);
        error.bind(3, as_signed(count));
        error.exec();
      }

      bind_daily(daily, s.user_id, s.today);
      // After a day change the finished day still needs its final counts. With today 20001 and
      // previous 20000 both rows are written; a negative previous day means there is none. If the
      // two were equal, the second write would replace today's row.
      if (s.previous_day.day >= 0 && s.previous_day.day != s.today.day) {
        bind_daily(daily, s.user_id, s.previous_day);
      }
    }
  });
}

UsageResult<std::vector<UserSnapshot>> UsageDb::load_all() {
  SQLite::Database& db = *db_;
  // A column of an unexpected type in any row fails the whole load; no partial list is returned.
  return guarded([&] {
    const std::int64_t today = day_number(std::chrono::system_clock::now());
    // Filled from usage_user first, because the later passes only attach to users already present;
    // rows with another user_id are skipped.
    std::unordered_map<std::string, UserSnapshot> users;

    SQLite::Statement user(db, kSelectUsers);
    while (user.executeStep()) {
      UserSnapshot s;
      s.user_id = text_at(user, 0);
      s.total_requests = uint_at(user, 1);
      s.total_errors = uint_at(user, 2);
      s.total_cost_micros = int_at(user, 3);
      s.total_savings_micros = int_at(user, 4);
      s.period_requests = uint_at(user, 5);
      s.period_cost_micros = int_at(user, 6);
      s.period_tokens = uint_at(user, 7);
      s.period_start = int_at(user, 8);
      // A default that the latest-day pass below replaces when the user has a daily row.
      s.today = DailyCounters{.day = today};
      // A separate copy for the key, because `s` is moved into the map in the same call.
      std::string id = s.user_id;
      users.insert_or_assign(std::move(id), std::move(s));
    }

    SQLite::Statement model(db, kSelectModels);
    while (model.executeStep()) {
      const std::string id = text_at(model, 0);
      // Fills the fields by position, so the order must match both ModelSnapshot and
      // kSelectModels.
      ModelSnapshot m{text_at(model, 1), uint_at(model, 2), uint_at(model, 3), uint_at(model, 4),
                      uint_at(model, 5), int_at(model, 6),  real_at(model, 7), uint_at(model, 8)};
      if (auto it = users.find(id); it != users.end()) it->second.models.push_back(std::move(m));
    }

    SQLite::Statement route(db, kSelectRoutes);
    while (route.executeStep()) {
      const std::string id = text_at(route, 0);
      std::string name = text_at(route, 1);
      const std::uint64_t count = uint_at(route, 2);
      const std::int64_t savings = int_at(route, 3);
      if (auto it = users.find(id); it != users.end()) {
        // `name` is copied here and moved on the next line; swapping the two would leave the
        // second list with a moved-from name.
        it->second.route_matches.emplace_back(name, count);
        it->second.route_savings.emplace_back(std::move(name), savings);
      }
    }

    SQLite::Statement error(db, kSelectErrors);
    while (error.executeStep()) {
      const std::string id = text_at(error, 0);
      std::string type = text_at(error, 1);
      const std::uint64_t count = uint_at(error, 2);
      if (auto it = users.find(id); it != users.end()) {
        it->second.errors.emplace_back(std::move(type), count);
      }
    }

    SQLite::Statement latest(db, kSelectLatestDays);
    while (latest.executeStep()) {
      const std::string id = text_at(latest, 0);
      const DailyCounters day{int_at(latest, 1), uint_at(latest, 2), int_at(latest, 3),
                              int_at(latest, 4), uint_at(latest, 5), uint_at(latest, 6)};
      // The row keeps its own day number, which may lie before the current day: a user last
      // counted on day 19998 gets 19998 here even if today is 20000.
      if (auto it = users.find(id); it != users.end()) it->second.today = day;
    }

    // The order follows the hash map, so callers cannot rely on it.
    std::vector<UserSnapshot> out;
    out.reserve(users.size());
    for (auto& [id, snapshot] : users) out.push_back(std::move(snapshot));
    return out;
  });
}

UsageResult<DailyRangeTotals> UsageDb::sum_daily_range(std::string_view user_id,
                                                       std::int64_t from_day, std::int64_t to_day) {
  SQLite::Database& db = *db_;
  return guarded([&] {
    SQLite::Statement stmt(db, kSumRange);
    // A string_view need not end in NUL, so it is copied into a string for binding. If from_day
    // exceeds to_day, no row matches and the totals are zero.
    stmt.bind(1, std::string(user_id));
    stmt.bind(2, from_day);
    stmt.bind(3, to_day);
    DailyRangeTotals totals;
    if (stmt.executeStep()) {
      totals = {uint_at(stmt, 0), int_at(stmt, 1), int_at(stmt, 2), uint_at(stmt, 3),
                uint_at(stmt, 4)};
    }
    return totals;
  });
}

UsageResult<std::optional<std::int64_t>> UsageDb::earliest_daily(std::string_view user_id) {
  SQLite::Database& db = *db_;
  return guarded([&]() -> std::optional<std::int64_t> {
    SQLite::Statement stmt(db, kEarliestDay);
    stmt.bind(1, std::string(user_id));
    // MIN over no rows still yields one row holding NULL, so the null test must come before
    // int_at, which would throw.
    if (!stmt.executeStep() || stmt.getColumn(0).isNull()) return std::nullopt;
    return int_at(stmt, 0);
  });
}

UsageResult<std::uint64_t> UsageDb::prune_daily(std::uint32_t retention_days) {
  SQLite::Database& db = *db_;
  return guarded([&] {
    // Today 20000 with a retention of 30 gives cutoff 19970: day 19969 is deleted, 19970 stays. A
    // retention of 0 still keeps today's row. The signed arithmetic lets a very large retention
    // produce a negative cutoff instead of wrapping around.
    const std::int64_t cutoff =
        day_number(std::chrono::system_clock::now()) - static_cast<std::int64_t>(retention_days);
    SQLite::Statement stmt(db, kPrune);
    stmt.bind(1, cutoff);
    // For a DELETE, exec returns the number of rows removed, 0 when nothing was old enough.
    return static_cast<std::uint64_t>(stmt.exec());
  });
}

UsageResult<void> UsageDb::wipe() {
  SQLite::Database& db = *db_;
  return in_transaction(db, [&] {
    // Table names cannot be bound as parameters, so they are formatted in from the constant list.
    for (const char* table : kTables) db.exec(fmt::format("DELETE FROM {}", table));
  });
}

}  // namespace plovrek::usage
