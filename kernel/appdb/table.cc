/*
 * Builds and runs the SQL behind the table descriptors and converts values between C++ and SQLite
 * columns. Migrate needs only a TableDef and sends its DDL straight to the Db, not through Conn.
 * Record reads and writes go through Conn, where Exec and Query prepare the SQL, bind the
 * arguments by position, run it and pass the error, time and row count to logStatement. On the way
 * back Table::Scan uses ReadTime and ReadJSON, while the detail helpers turn a column's SQL
 * default into a field value before an insert.
 */
#include "appdb/table.h"

#include <chrono>
#include <set>

#include "appdb/log.h"
#include "base/strings.h"

namespace norvel::appdb {

namespace {

constexpr double kSlowStatementMs = 200;

// The zero value that an added NOT NULL column without a default gives the
// rows that exist already (SQLite cannot add such a column without one).
std::string zeroDefault(std::string_view type) {
  // ReadTime turns the empty text back into the zero time, so old rows stay readable.
  if (type == kText || type == kDateTime) return "''";
  return "0";
}

}  // namespace

// kUnique and kIndexed add nothing here; the Table constructor turns them into separate IndexDef
// entries.
std::string ColumnDef::Declaration() const {
  std::string out = sqlite::QuoteIdent(name) + " " + std::string(type);
  if (flags & kAutoPK) out += " PRIMARY KEY AUTOINCREMENT";
  if (flags & kPK) out += " PRIMARY KEY";
  if (flags & kNotNull) out += " NOT NULL";
  // The default is spliced in as raw SQL, so a text default must carry its own quotes, as in
  // 'abc'.
  if (!defaultSQL.empty()) out += " DEFAULT " + defaultSQL;
  return out;
}

// The match is case-sensitive. The pointer refers into columns, so changing that vector can
// invalidate it; an unknown name gives nullptr.
const ColumnDef* TableDef::Find(std::string_view column) const {
  for (const ColumnDef& c : columns) {
    if (c.name == column) return &c;
  }
  return nullptr;
}

std::string TableDef::CreateSQL() const {
  std::string out = "CREATE TABLE " + sqlite::QuoteIdent(name) + " (";
  for (size_t i = 0; i < columns.size(); i++) {
    if (i > 0) out += ",";
    out += columns[i].Declaration();
  }
  out += ")";
  return out;
}

std::string TableDef::CreateIndexSQL(const IndexDef& idx) const {
  std::string out = idx.unique ? "CREATE UNIQUE INDEX " : "CREATE INDEX ";
  out += "IF NOT EXISTS " + sqlite::QuoteIdent(idx.name) + " ON " + sqlite::QuoteIdent(name) + "(";
  for (size_t i = 0; i < idx.columns.size(); i++) {
    if (i > 0) out += ",";
    out += sqlite::QuoteIdent(idx.columns[i]);
  }
  out += ")";
  return out;
}

Error Migrate(const Context& ctx, sqlite::Db& db, const TableDef& t) {
  NORVEL_ASSIGN_OR_RETURN(bool exists, db.TableExists(ctx, t.name));
  if (!exists) {
    NORVEL_RETURN_IF_ERROR(db.Exec(ctx, t.CreateSQL()));
  } else {
    NORVEL_ASSIGN_OR_RETURN(std::vector<sqlite::ColumnInfo> have, db.TableInfo(ctx, t.name));
    std::set<std::string> names;
    // SQLite compares column names without regard to ASCII case. Without folding both sides, an
    // existing "Name" would look missing for "name" and ADD COLUMN would fail as a duplicate.
    for (const sqlite::ColumnInfo& c : have) names.insert(str::ToLowerASCII(c.name));
    for (const ColumnDef& c : t.columns) {
      if (names.count(str::ToLowerASCII(c.name))) continue;
      // Works on a copy so that the zero default reaches only this ALTER TABLE and the descriptor
      // keeps its empty default.
      ColumnDef add = c;
      if ((add.flags & kNotNull) && add.defaultSQL.empty()) add.defaultSQL = zeroDefault(c.type);
      NORVEL_RETURN_IF_ERROR(db.Exec(
          ctx, "ALTER TABLE " + sqlite::QuoteIdent(t.name) + " ADD COLUMN " + add.Declaration()));
    }
  }
  // Indexes come after the columns because an index may cover a column added just above.
  NORVEL_ASSIGN_OR_RETURN(std::vector<sqlite::IndexInfo> indexes, db.IndexList(ctx, t.name));
  std::set<std::string> present;
  for (const sqlite::IndexInfo& i : indexes) present.insert(i.name);
  for (const IndexDef& idx : t.indexes) {
    // Matching is by name alone: a new column list or uniqueness under an existing name leaves the
    // old index in place.
    if (present.count(idx.name)) continue;
    NORVEL_RETURN_IF_ERROR(db.Exec(ctx, t.CreateIndexSQL(idx)));
  }
  return Error();
}

Value::Value(const model::JSON& j) {
  // An empty document leaves v_ on its first alternative, nullptr, which stands for NULL.
  if (!j.empty()) v_ = j.data;
}

Value::Value(const model::Time& t) {
  if (!t.IsZero()) v_ = model::FormatDateTime(t);
}

Value::Value(const std::optional<model::Time>& t) {
  // An absent time and a present but zero time both end up as NULL.
  if (t && !t->IsZero()) v_ = model::FormatDateTime(*t);
}

Error Value::BindTo(sqlite::Stmt& st, int idx) const {
  return std::visit([&](const auto& v) { return st.Bind(idx, v); }, v_);
}

// The expression becomes part of the SQL, so pass a column name or a placeholder, not a value. For
// example, 12:00+02:00 and 10:00+00:00 on the same day give the same Julian day.
std::string Instant(std::string_view expr) { return "julianday(" + std::string(expr) + ")"; }

namespace {

Result<sqlite::Stmt> prepare(sqlite::Db& db, std::string_view sql, const Args& args) {
  NORVEL_ASSIGN_OR_RETURN(sqlite::Stmt st, db.Prepare(sql));
  for (size_t i = 0; i < args.size(); i++) {
    // SQLite numbers parameters from 1, so args[0] goes to parameter 1.
    NORVEL_RETURN_IF_ERROR(args[i].BindTo(st, static_cast<int>(i + 1)));
  }
  return st;
}

double msSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

}  // namespace

void Conn::logStatement(const Error& err, double ms, int64_t rows, std::string_view sql) {
  // A statement of exactly 200 ms already counts as slow; a failed one is logged however fast it
  // was.
  if (!err && ms < kSlowStatementMs) return;
  std::string head = err ? err.Message() : str::Sprintf("SLOW SQL >= %.0fms", kSlowStatementMs);
  // A negative count means the number of rows is unknown and prints as "-".
  std::string rowText = rows < 0 ? "-" : std::to_string(rows);
  LogStatement(head + "\n" + str::Sprintf("[%.3fms] [rows:%s] ", ms, rowText.c_str()) +
               std::string(sql));
}

void Conn::LogNotFound(std::string_view sql) {
  LogStatement("record not found\n[rows:0] " + std::string(sql));
}

Result<int64_t> Conn::Exec(const Context& ctx, std::string_view sql, const Args& args) {
  auto start = std::chrono::steady_clock::now();
  // The Result is kept rather than returned early on error, so a statement that fails to prepare
  // is logged too.
  auto st = prepare(db_, sql, args);
  Error err = st.ok() ? st->Exec(ctx) : st.error();
  int64_t rows = err ? -1 : db_.Changes();
  logStatement(err, msSince(start), rows, sql);
  if (err) return err;
  return rows;
}

Error Conn::Query(const Context& ctx, std::string_view sql, const Args& args,
                  const std::function<Error(sqlite::Stmt&)>& row) {
  // The measured time includes the row callbacks, so slow work in a callback can make a query
  // count as slow.
  auto start = std::chrono::steady_clock::now();
  int64_t rows = 0;
  Error err;
  auto st = prepare(db_, sql, args);
  if (!st.ok()) {
    err = st.error();
  } else {
    while (true) {
      auto more = st->Step(ctx);
      if (!more.ok()) {
        err = more.error();
        break;
      }
      if (!*more) break;
      rows++;
      // The assignment is intended: an error from the callback ends the loop and becomes the
      // result of the query. The row it failed on is already counted.
      if ((err = row(*st))) break;
    }
  }
  logStatement(err, msSince(start), rows, sql);
  return err;
}

Result<int64_t> Conn::Count(const Context& ctx, std::string_view sql, const Args& args) {
  int64_t n = 0;
  bool seen = false;
  NORVEL_RETURN_IF_ERROR(Query(ctx, sql, args, [&](sqlite::Stmt& st) -> Error {
    // Later rows are stepped over and ignored, since stopping early would take an error and make
    // Count fail.
    if (!seen) n = st.ColumnInt64(0);
    seen = true;
    return Error();
  }));
  return n;
}

Result<sqlite::Tx> Conn::Begin(const Context& ctx) {
  return sqlite::Tx::Begin(ctx, db_, sqlite::TxMode::Immediate);
}

Error ReadTime(sqlite::Stmt& st, int col, model::Time* out) {
  switch (st.ColumnType(col)) {
    case sqlite::Type::Null:
      *out = model::Time();
      return Error();
    case sqlite::Type::Integer:
      *out = model::Time(timeutil::SysTime(std::chrono::seconds(st.ColumnInt64(col))));
      return Error();
    case sqlite::Type::Text:
    case sqlite::Type::Blob: {
      std::string_view text = st.ColumnText(col);
      // Empty text reads as the zero time, like NULL, instead of going to the parser.
      if (text.empty()) {
        *out = model::Time();
        return Error();
      }
      auto t = model::ParseDateTime(text);
      // On failure *out keeps its previous value.
      if (!t) return Error::New("cannot read date-time " + str::Quote(text));
      *out = *t;
      return Error();
    }
    case sqlite::Type::Float:
      break;
  }
  return Error::New("cannot read a float64 as a date-time");
}

Error ReadJSON(sqlite::Stmt& st, int col, model::JSON* out) {
  switch (st.ColumnType(col)) {
    case sqlite::Type::Null:
      out->data.clear();
      return Error();
    case sqlite::Type::Text:
      out->data.assign(st.ColumnText(col));
      return Error();
    case sqlite::Type::Blob:
      out->data.assign(st.ColumnBlob(col));
      return Error();
    case sqlite::Type::Integer:
      return Error::New("json: unsupported scan type int64");
    case sqlite::Type::Float:
      return Error::New("json: unsupported scan type float64");
  }
  return Error::New("json: unsupported scan type");
}

namespace detail {

// Text that is not an integer gives no value, and PrepareInsert then falls back to 0.
std::optional<int64_t> DefaultInt(std::string_view def) { return str::ParseInt(def); }

std::optional<double> DefaultReal(std::string_view def) { return str::ParseFloat(def); }

std::string DefaultText(std::string_view def) {
  // The size check keeps a lone quote, which is both front and back, from making size() - 2 wrap
  // around. As an example, 'it''s' becomes it's, and unquoted text is returned unchanged.
  if (def.size() >= 2 && def.front() == '\'' && def.back() == '\'') {
    return str::ReplaceAll(def.substr(1, def.size() - 2), "''", "'");
  }
  return std::string(def);
}

std::string IndexName(std::string_view table, std::string_view column) {
  // Migrate recognises existing indexes by this name, for example idx_providers_name. Changing the
  // format would build a second index beside each old one.
  return "idx_" + std::string(table) + "_" + std::string(column);
}

}  // namespace detail

}  // namespace norvel::appdb
