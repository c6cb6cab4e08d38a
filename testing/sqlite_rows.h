// The rows the sqlite3 program prints for a query against a database file,
// for tests that look into a database a kernel keeps beside them.
#pragma once

#include <cstdio>
#include <string>

namespace norvel::fake {

// One line per row, columns joined by "|"; waits up to 5 s for a lock.
inline std::string SqliteRows(const std::string& db, const std::string& sql) {
  auto quote = [](const std::string& t) {
    std::string q = "'";
    for (char c : t) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return q + "'";
  };
  std::string cmd = "sqlite3 -batch -noheader -cmd '.timeout 5000' " + quote(db) + " " + quote(sql);
  std::string out;
  if (FILE* p = popen(cmd.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
    pclose(p);
  }
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

}  // namespace norvel::fake
