// The application database's two logs.
//
// The structured log carries the store's warnings and information records
// with named fields. The statement log of the table layer carries failed
// statements and slow ones, with their SQL text and its placeholders (never
// the bound values). Both go to standard error unless a sink is set.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace norvel::appdb {

enum class Level { Debug, Info, Warn };

struct LogField {
  std::string key;
  std::string value;
};

using LogSink =
    std::function<void(Level, std::string_view msg, const std::vector<LogField>& fields)>;

// Replaces the structured log's sink (an empty function restores standard
// error, where debug records are dropped). Returns the previous sink.
LogSink SetLogSink(LogSink sink);
void Log(Level level, std::string_view msg, std::vector<LogField> fields = {});
// A record as the log writes it, without the time prefix: "INFO msg key=value".
std::string FormatRecord(Level level, std::string_view msg, const std::vector<LogField>& fields);

// Replaces the statement log's sink; it receives each record without the
// time prefix. Returns the previous sink.
using StatementSink = std::function<void(std::string_view record)>;
StatementSink SetStatementSink(StatementSink sink);
void LogStatement(std::string_view record);

}  // namespace norvel::appdb
