// Start-up health of SQLite databases: a short integrity check, the
// corruption test, and copies of a corrupt database's files put aside before
// the failure is reported.
//
// Openers call CheckFile before they open the database themselves, so that
// opening cannot change a damaged database's files first; on a corruption
// error they return Preserve(path, error) without opening it. When CheckFile
// could not look, they open, hold the checkpoint, Check their own connection
// and on an error return PreserveOpen(path, db, error).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "sqlite/sqlite.h"

namespace norvel::sqlitehealth {

// The detail of a failed integrity check: its first line.
struct CorruptionError : ErrorDetail {
  explicit CorruptionError(std::string r) : reason(std::move(r)) {}
  std::string reason;
};

// A corruption error whose message is reason.
Error Corruption(std::string reason);

using Warn = std::function<void(std::string_view)>;

// "PRAGMA quick_check(1)" within 250 ms, with the busy timeout lowered to at
// most 100 ms meanwhile. Nothing when healthy or when the check could not
// finish (locked, busy, interrupted, out of time: `warn` hears of it); a
// corruption error; or another failure.
Error Check(const Context& ctx, sqlite::Db& db, const Warn& warn = {});

// Checks the database at path through a read-only connection that rolls
// back no hot journal, writes no shared-memory index and checkpoints
// nothing, so the main file and its "-wal", "-shm" and "-journal" stay as
// they are. A hot "-journal" is rolled back and checked in a scratch copy
// under path + ".recovery" instead. True when the check ran (healthy, or it
// could not finish); false when there is no file or it could not be read
// that way; a corruption error otherwise.
Result<bool> CheckFile(const Context& ctx, std::string_view path, const Warn& warn = {});

// Whether the database at path holds anything: a main file or a
// write-ahead log of at least one byte.
bool HoldsData(std::string_view path);

// For a data directory used before: a corruption error when the database
// at path is there but holds nothing (an empty file with no journal beside
// it), which is a file emptied, not a new one. Nothing otherwise, and when
// there is no file.
Error Emptied(std::string_view path);

// While held, closing db checkpoints nothing and leaves "-wal" and "-shm"
// in place.
void HoldCheckpoint(sqlite::Db& db, bool hold);

// True when err, or an error it wraps, is a corruption error or carries
// SQLITE_CORRUPT or SQLITE_NOTADB (extended codes included).
bool IsCorruption(const Error& err);

// For a corruption error: copies the database file and its "-wal", "-shm"
// and "-journal" companions into path + ".recovery/corrupt-N/" and returns
// the error to report (wrapping err). Any other error comes back as Explain
// gives it. The database files are never touched.
Error Preserve(std::string_view path, const Error& err);

// An error that says in plain words when err means that the database at
// path cannot be written because the disk is full, the disk or folder is
// read-only, or the user may not write there, naming path and wrapping
// err; err itself otherwise (and when it says so already).
Error Explain(std::string_view path, const Error& err);

// Preserve for a database that is still open on db: the copies are taken
// before db closes, and the close checkpoints nothing.
Error PreserveOpen(std::string_view path, sqlite::Db& db, const Error& err);

}  // namespace norvel::sqlitehealth
