// A small descriptor-driven layer over one SQLite connection.
//
// Each record declares its table once: columns (snake-case names, declared
// SQL types, NOT NULL, defaults) bound to the record's fields, and indexes.
// The layer creates missing tables, adds missing columns and indexes, fills
// defaults into zero-valued fields on insert, reads and writes the date-time
// text form and JSON documents, and runs queries, inserts and updates with
// bound values only.
//
//   const Table<Provider> kProviders("providers", {
//       Col("id", &Provider::ID, kInteger, kAutoPK),
//       Col("name", &Provider::Name, kText, kNotNull),
//       Col("revision", &Provider::Revision, kInteger, kNotNull, "1"), ...});
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "model/records.h"
#include "sqlite/sqlite.h"

namespace norvel::appdb {

// Declared SQL types.
inline constexpr std::string_view kInteger = "integer";
inline constexpr std::string_view kText = "text";
inline constexpr std::string_view kBool = "numeric";
inline constexpr std::string_view kReal = "real";
inline constexpr std::string_view kDateTime = "datetime";

enum ColumnFlag : unsigned {
  kNotNull = 1u << 0,
  kAutoPK = 1u << 1,     // integer PRIMARY KEY AUTOINCREMENT
  kPK = 1u << 2,         // primary key without auto-increment
  kUnique = 1u << 3,     // a unique index on this column alone
  kIndexed = 1u << 4,    // a plain index on this column alone
  kKeepGiven = 1u << 5,  // a zero value is stored as given, not replaced by the default
};

struct ColumnDef {
  std::string name;
  std::string_view type;
  unsigned flags = 0;
  std::string defaultSQL;  // empty: no DEFAULT

  // The declaration inside CREATE TABLE or ADD COLUMN.
  std::string Declaration() const;
};

struct IndexDef {
  std::string name;
  std::vector<std::string> columns;
  bool unique = false;
};

// The record-independent part of a table: what the schema update needs.
struct TableDef {
  std::string name;
  std::vector<ColumnDef> columns;
  std::vector<IndexDef> indexes;

  const ColumnDef* Find(std::string_view column) const;
  std::string CreateSQL() const;
  std::string CreateIndexSQL(const IndexDef& idx) const;
};

// Creates the table when missing; otherwise adds its missing columns (after
// the existing ones) and missing indexes.
Error Migrate(const Context& ctx, sqlite::Db& db, const TableDef& t);

// A value bound to a statement parameter.
class Value {
 public:
  Value(std::nullptr_t) {}                                // NOLINT
  Value(int64_t v) : v_(v) {}                             // NOLINT
  Value(int v) : v_(static_cast<int64_t>(v)) {}           // NOLINT
  Value(bool v) : v_(static_cast<int64_t>(v ? 1 : 0)) {}  // NOLINT
  Value(double v) : v_(v) {}                              // NOLINT
  Value(std::string v) : v_(std::move(v)) {}              // NOLINT
  Value(std::string_view v) : v_(std::string(v)) {}       // NOLINT
  Value(const char* v) : v_(std::string(v)) {}            // NOLINT
  Value(const model::JSON& j);                            // NOLINT: NULL when empty
  Value(const model::Time& t);                            // NOLINT: NULL when zero
  Value(const std::optional<model::Time>& t);             // NOLINT

  Error BindTo(sqlite::Stmt& st, int idx) const;

 private:
  std::variant<std::nullptr_t, int64_t, double, std::string> v_;
};
using Args = std::vector<Value>;

// A SQL condition that compares date-time texts as instants, so that texts
// written under different UTC offsets order correctly.
std::string Instant(std::string_view expr);

// The connection the layer works on. Every statement is prepared with
// placeholders; failed statements (a query that had to find a row included)
// and slow ones go to the statement log.
class Conn {
 public:
  explicit Conn(sqlite::Db& db) : db_(db) {}

  sqlite::Db& db() { return db_; }

  // Runs a statement that changes data; returns the rows it changed.
  Result<int64_t> Exec(const Context& ctx, std::string_view sql, const Args& args = {});
  // Runs a query and calls row for each result row (stop early by
  // returning an error).
  Error Query(const Context& ctx, std::string_view sql, const Args& args,
              const std::function<Error(sqlite::Stmt&)>& row);
  // The first column of the first row as an integer; no row gives 0.
  Result<int64_t> Count(const Context& ctx, std::string_view sql, const Args& args = {});
  // An immediate transaction (the write lock is taken at its start, so
  // concurrent writers wait instead of failing on a lock upgrade).
  Result<sqlite::Tx> Begin(const Context& ctx);

  // Reports a lookup that had to find a row and found none.
  void LogNotFound(std::string_view sql);

 private:
  void logStatement(const Error& err, double ms, int64_t rows, std::string_view sql);
  sqlite::Db& db_;
};

// Reads a date-time column: NULL is zero, text in any accepted form, an
// integer as Unix seconds.
Error ReadTime(sqlite::Stmt& st, int col, model::Time* out);
// Reads a JSON column: NULL is empty; text and blobs are copied; anything
// else fails with "json: unsupported scan type %T".
Error ReadJSON(sqlite::Stmt& st, int col, model::JSON* out);

template <class T>
using FieldPtr = std::variant<int64_t T::*, std::string T::*, bool T::*, double T::*,
                              model::JSON T::*, model::Time T::*, std::optional<model::Time> T::*>;

template <class T>
struct Col {
  template <class M>
  Col(std::string_view n, M T::*f, std::string_view t, unsigned fl = 0, std::string_view d = {})
      : name(n), field(f), type(t), flags(fl), def(d) {}
  std::string_view name;
  FieldPtr<T> field;
  std::string_view type;
  unsigned flags;
  std::string_view def;
};

// A table bound to record type T.
template <class T>
class Table : public TableDef {
 public:
  Table(std::string_view tableName, std::initializer_list<Col<T>> cols,
        std::vector<IndexDef> composite = {});

  const std::vector<FieldPtr<T>>& fields() const { return fields_; }
  // "a, b, c" (with "prefix." before each when given).
  std::string SelectList(std::string_view prefix = {}) const;

  // Reads the row's columns, starting at result column `first`, in table
  // order.
  Error Scan(sqlite::Stmt& st, T& rec, int first = 0) const;
  // The value of column i of rec.
  Value Get(const T& rec, size_t i) const;
  // Zero-valued fields whose column has a default (and no kKeepGiven) take
  // the default; zero created_at / updated_at take now.
  void PrepareInsert(T& rec, const model::Time& now) const;

  // Inserts rec (its id when it is 0 comes from the database).
  Error Insert(Conn& c, const Context& ctx, T& rec) const;
  // Inserts all records with as few statements as the parameter limit
  // allows; each record receives its id.
  Error InsertAll(Conn& c, const Context& ctx, std::vector<T>& recs) const;
  // Writes every column but the primary key and `keep` to the rows matching
  // where; returns the rows changed.
  Result<int64_t> Update(Conn& c, const Context& ctx, const T& rec, std::string_view where,
                         const Args& args, std::initializer_list<std::string_view> keep = {}) const;

  // SELECT <columns> FROM <table> <tail>.
  Result<std::vector<T>> Find(Conn& c, const Context& ctx, std::string_view tail,
                              const Args& args = {}) const;
  // The first row of Find, or NoRows (logged as a failed lookup).
  Result<T> First(Conn& c, const Context& ctx, std::string_view tail, const Args& args = {}) const;

 private:
  std::vector<FieldPtr<T>> fields_;
  int pkIndex_ = -1;
};

// ---- implementation ----

namespace detail {

std::optional<int64_t> DefaultInt(std::string_view def);
std::optional<double> DefaultReal(std::string_view def);
std::string DefaultText(std::string_view def);
std::string IndexName(std::string_view table, std::string_view column);

}  // namespace detail

template <class T>
Table<T>::Table(std::string_view tableName, std::initializer_list<Col<T>> cols,
                std::vector<IndexDef> composite) {
  name = std::string(tableName);
  for (const Col<T>& c : cols) {
    if (c.flags & (kAutoPK | kPK)) pkIndex_ = static_cast<int>(columns.size());
    columns.push_back(ColumnDef{std::string(c.name), c.type, c.flags, std::string(c.def)});
    fields_.push_back(c.field);
    if (c.flags & (kUnique | kIndexed)) {
      indexes.push_back(IndexDef{
          detail::IndexName(name, c.name), {std::string(c.name)}, (c.flags & kUnique) != 0});
    }
  }
  for (IndexDef& idx : composite) indexes.push_back(std::move(idx));
}

template <class T>
std::string Table<T>::SelectList(std::string_view prefix) const {
  std::string out;
  for (size_t i = 0; i < columns.size(); i++) {
    if (i > 0) out += ", ";
    if (!prefix.empty()) out.append(prefix).append(".");
    out += sqlite::QuoteIdent(columns[i].name);
  }
  return out;
}

template <class T>
Error Table<T>::Scan(sqlite::Stmt& st, T& rec, int first) const {
  for (size_t i = 0; i < fields_.size(); i++) {
    int col = first + static_cast<int>(i);
    Error err = std::visit(
        [&](auto ptr) -> Error {
          using M = std::remove_reference_t<decltype(rec.*ptr)>;
          M& f = rec.*ptr;
          if constexpr (std::is_same_v<M, int64_t>) {
            f = st.ColumnInt64(col);
          } else if constexpr (std::is_same_v<M, std::string>) {
            f.assign(st.ColumnText(col));
          } else if constexpr (std::is_same_v<M, bool>) {
            f = st.ColumnInt64(col) != 0;
          } else if constexpr (std::is_same_v<M, double>) {
            f = st.ColumnDouble(col);
          } else if constexpr (std::is_same_v<M, model::JSON>) {
            return ReadJSON(st, col, &f);
          } else if constexpr (std::is_same_v<M, model::Time>) {
            return ReadTime(st, col, &f);
          } else {
            if (st.ColumnIsNull(col)) {
              f.reset();
              return Error();
            }
            model::Time t;
            if (Error e = ReadTime(st, col, &t)) return e;
            f = t;
          }
          return Error();
        },
        fields_[i]);
    if (err) {
      return Error::Wrap("sql: Scan error on column " + columns[i].name + ": ", err);
    }
  }
  return Error();
}

template <class T>
Value Table<T>::Get(const T& rec, size_t i) const {
  return std::visit([&](auto ptr) -> Value { return Value(rec.*ptr); }, fields_[i]);
}

template <class T>
void Table<T>::PrepareInsert(T& rec, const model::Time& now) const {
  for (size_t i = 0; i < columns.size(); i++) {
    const ColumnDef& c = columns[i];
    std::visit(
        [&](auto ptr) {
          using M = std::remove_reference_t<decltype(rec.*ptr)>;
          M& f = rec.*ptr;
          if constexpr (std::is_same_v<M, model::Time>) {
            if (f.IsZero() && (c.name == "created_at" || c.name == "updated_at")) f = now;
          } else if constexpr (std::is_same_v<M, int64_t>) {
            if (f == 0 && !c.defaultSQL.empty() && !(c.flags & kKeepGiven)) {
              f = detail::DefaultInt(c.defaultSQL).value_or(0);
            }
          } else if constexpr (std::is_same_v<M, bool>) {
            if (!f && !c.defaultSQL.empty() && !(c.flags & kKeepGiven)) {
              f = detail::DefaultInt(c.defaultSQL).value_or(0) != 0;
            }
          } else if constexpr (std::is_same_v<M, double>) {
            if (f == 0 && !c.defaultSQL.empty() && !(c.flags & kKeepGiven)) {
              f = detail::DefaultReal(c.defaultSQL).value_or(0);
            }
          } else if constexpr (std::is_same_v<M, std::string>) {
            if (f.empty() && !c.defaultSQL.empty() && !(c.flags & kKeepGiven)) {
              f = detail::DefaultText(c.defaultSQL);
            }
          }
        },
        fields_[i]);
  }
}

template <class T>
Error Table<T>::Insert(Conn& c, const Context& ctx, T& rec) const {
  std::vector<T> one{rec};
  NORVEL_RETURN_IF_ERROR(InsertAll(c, ctx, one));
  rec = std::move(one[0]);
  return Error();
}

template <class T>
Error Table<T>::InsertAll(Conn& c, const Context& ctx, std::vector<T>& recs) const {
  if (recs.empty()) return Error();
  model::Time now = model::Time::Now();
  for (T& r : recs) PrepareInsert(r, now);
  // The auto-increment id is left to the database when it is 0. Records of
  // one statement share one column list, so a batch starts a new statement
  // whenever that changes.
  auto autoID = [&](const T& r) {
    if (pkIndex_ < 0 || !(columns[pkIndex_].flags & kAutoPK)) return false;
    return r.*std::get<int64_t T::*>(fields_[pkIndex_]) == 0;
  };
  constexpr size_t kMaxParams = 30000;
  size_t i = 0;
  while (i < recs.size()) {
    bool skipID = autoID(recs[i]);
    std::vector<size_t> cols;
    for (size_t k = 0; k < columns.size(); k++) {
      if (skipID && static_cast<int>(k) == pkIndex_) continue;
      cols.push_back(k);
    }
    size_t per = std::max<size_t>(1, kMaxParams / cols.size());
    size_t end = i;
    while (end < recs.size() && end - i < per && autoID(recs[end]) == skipID) end++;

    std::string sql = "INSERT INTO " + sqlite::QuoteIdent(name) + " (";
    for (size_t k = 0; k < cols.size(); k++) {
      if (k > 0) sql += ",";
      sql += sqlite::QuoteIdent(columns[cols[k]].name);
    }
    sql += ") VALUES ";
    std::string tuple = "(";
    for (size_t k = 0; k < cols.size(); k++) tuple += k > 0 ? ",?" : "?";
    tuple += ")";
    Args args;
    args.reserve((end - i) * cols.size());
    for (size_t r = i; r < end; r++) {
      if (r > i) sql += ",";
      sql += tuple;
      for (size_t k : cols) args.push_back(Get(recs[r], k));
    }
    NORVEL_ASSIGN_OR_RETURN(int64_t changed, c.Exec(ctx, sql, args));
    (void)changed;
    if (skipID) {
      // Rows of one INSERT get consecutive ids under the write lock.
      int64_t last = c.db().LastInsertRowid();
      auto id = std::get<int64_t T::*>(fields_[pkIndex_]);
      for (size_t r = i; r < end; r++) {
        recs[r].*id = last - static_cast<int64_t>(end - 1 - r);
      }
    }
    i = end;
  }
  return Error();
}

template <class T>
Result<int64_t> Table<T>::Update(Conn& c, const Context& ctx, const T& rec, std::string_view where,
                                 const Args& args,
                                 std::initializer_list<std::string_view> keep) const {
  std::string sql = "UPDATE " + sqlite::QuoteIdent(name) + " SET ";
  Args all;
  bool first = true;
  for (size_t k = 0; k < columns.size(); k++) {
    if (static_cast<int>(k) == pkIndex_) continue;
    bool kept = false;
    for (std::string_view n : keep) kept = kept || n == columns[k].name;
    if (kept) continue;
    if (!first) sql += ", ";
    first = false;
    sql += sqlite::QuoteIdent(columns[k].name) + " = ?";
    all.push_back(Get(rec, k));
  }
  sql += " WHERE ";
  sql += where;
  for (const Value& v : args) all.push_back(v);
  return c.Exec(ctx, sql, all);
}

template <class T>
Result<std::vector<T>> Table<T>::Find(Conn& c, const Context& ctx, std::string_view tail,
                                      const Args& args) const {
  std::string sql = "SELECT " + SelectList() + " FROM " + sqlite::QuoteIdent(name);
  if (!tail.empty()) {
    sql += " ";
    sql += tail;
  }
  std::vector<T> out;
  NORVEL_RETURN_IF_ERROR(c.Query(ctx, sql, args, [&](sqlite::Stmt& st) -> Error {
    T rec{};
    NORVEL_RETURN_IF_ERROR(Scan(st, rec));
    out.push_back(std::move(rec));
    return Error();
  }));
  return out;
}

template <class T>
Result<T> Table<T>::First(Conn& c, const Context& ctx, std::string_view tail,
                          const Args& args) const {
  std::string t(tail);
  t += " LIMIT 1";
  NORVEL_ASSIGN_OR_RETURN(std::vector<T> rows, Find(c, ctx, t, args));
  if (rows.empty()) {
    c.LogNotFound("SELECT ... FROM " + name + " " + t);
    return sqlite::NoRows();
  }
  return std::move(rows[0]);
}

}  // namespace norvel::appdb
