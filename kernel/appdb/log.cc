/*
 * Sends structured messages and statement records to replaceable sinks, or to standard error with
 * a time prefix when none is set. Both sinks live in function-local statics, created on first use,
 * and one mutex guards them. A logging call copies the sink under that mutex and runs the copy
 * after releasing it.
 */
#include "appdb/log.h"

#include <cstdio>
#include <ctime>

#include "base/mutex.h"

namespace norvel::appdb {
namespace {

Mutex& logMu() {
  static Mutex mu;
  return mu;
}
LogSink& logSink() {
  static LogSink s;
  return s;
}
StatementSink& statementSink() {
  static StatementSink s;
  return s;
}

std::string stamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S", &tm);
  return buf;
}

const char* levelName(Level l) {
  switch (l) {
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
  }
  return "INFO";
}

// key=value, quoted when the value holds spaces, quotes or "=".
void appendField(std::string& out, const LogField& f) {
  out += ' ';
  out += f.key;
  out += '=';
  // An empty value is quoted too, so it shows as key="". A value of say "hi" becomes "say \"hi\"",
  // and a newline becomes \n, which keeps the record on one line.
  bool quote = f.value.empty() || f.value.find_first_of(" \"=\n\t") != std::string::npos;
  if (!quote) {
    out += f.value;
    return;
  }
  out += '"';
  for (char c : f.value) {
    if (c == '"' || c == '\\') out += '\\';
    if (c == '\n') {
      out += "\\n";
      continue;
    }
    out += c;
  }
  out += '"';
}

}  // namespace

LogSink SetLogSink(LogSink sink) {
  MutexLock lock(logMu());
  return std::exchange(logSink(), std::move(sink));
}

void Log(Level level, std::string_view msg, std::vector<LogField> fields) {
  LogSink sink;
  {
    // The lock covers only the copy, so a sink may itself log or replace the sink without waiting
    // on this mutex. A sink just replaced can still receive a record already under way.
    MutexLock lock(logMu());
    sink = logSink();
  }
  if (sink) {
    sink(level, msg, fields);
    return;
  }
  if (level == Level::Debug) return;
  std::string line = stamp() + " " + FormatRecord(level, msg, fields) + "\n";
  std::fputs(line.c_str(), stderr);
}

std::string FormatRecord(Level level, std::string_view msg, const std::vector<LogField>& fields) {
  std::string line = std::string(levelName(level)) + " " + std::string(msg);
  for (const LogField& f : fields) appendField(line, f);
  return line;
}

StatementSink SetStatementSink(StatementSink sink) {
  MutexLock lock(logMu());
  return std::exchange(statementSink(), std::move(sink));
}

void LogStatement(std::string_view record) {
  StatementSink sink;
  {
    MutexLock lock(logMu());
    sink = statementSink();
  }
  if (sink) {
    sink(record);
    return;
  }
  std::string line = stamp() + " " + std::string(record) + "\n";
  std::fputs(line.c_str(), stderr);
}

}  // namespace norvel::appdb
