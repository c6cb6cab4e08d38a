// Test support for the Office tests: commands of the Debian oracles and the
// parsing of what they and our readers print.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "base/strings.h"
#include "office/writer.h"
#include "testing/paths.h"

namespace norvel::office::testing {

inline std::string testdata(const std::string& name) {
  return ::norvel::testenv::sourceDir() + "/kernel/office/testdata/" + name;
}

inline std::string shellQuote(const std::string& s) {
  return "'" + str::ReplaceAll(s, "'", "'\\''") + "'";
}

// The Strict form of a hand-made package: the transitional namespaces and
// relationship types of its parts in their Strict spelling.
inline std::vector<zipPart> strictParts(std::vector<zipPart> parts) {
  static const std::pair<const char*, const char*> kStrict[] = {
      {"http://schemas.openxmlformats.org/officeDocument/2006/relationships",
       "http://purl.oclc.org/ooxml/officeDocument/relationships"},
      {"http://schemas.openxmlformats.org/wordprocessingml/2006/main",
       "http://purl.oclc.org/ooxml/wordprocessingml/main"},
      {"http://schemas.openxmlformats.org/presentationml/2006/main",
       "http://purl.oclc.org/ooxml/presentationml/main"},
      {"http://schemas.openxmlformats.org/drawingml/2006/main",
       "http://purl.oclc.org/ooxml/drawingml/main"},
  };
  for (auto& p : parts) {
    for (const auto& [from, to] : kStrict) p.data = str::ReplaceAll(p.data, from, to);
  }
  return parts;
}

// The output of a shell command; the test fails unless it exits 0.
inline std::string run(const std::string& cmd) {
  FILE* p = ::popen((cmd + " 2>&1").c_str(), "r");
  if (p == nullptr) {
    ADD_FAILURE() << "cannot run " << cmd;
    return "";
  }
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  EXPECT_EQ(rc, 0) << cmd << "\n" << out;
  return out;
}

// One LibreOffice run converting every file to the format into dir, with a
// profile of its own so parallel suites do not share one. recalcOnLoad:
// workbooks are recalculated on loading whatever values they store.
inline void soffice(const std::string& dir, const std::string& format,
                    const std::vector<std::string>& files, bool recalcOnLoad = false) {
  if (recalcOnLoad) {
    run("mkdir -p " + shellQuote(dir + "/profile/user"));
    FILE* f = std::fopen((dir + "/profile/user/registrymodifications.xcu").c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs(
        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<oor:items "
        "xmlns:oor=\"http://openoffice.org/2001/registry\" "
        "xmlns:xs=\"http://www.w3.org/2001/XMLSchema\" "
        "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\">"
        "<item oor:path=\"/org.openoffice.Office.Calc/Formula/Load\"><prop "
        "oor:name=\"OOXMLRecalcMode\" oor:op=\"fuse\"><value>0</value></prop></item>"
        "</oor:items>\n",
        f);
    std::fclose(f);
  }
  std::string cmd = "cd " + shellQuote(dir) + " && timeout 600 soffice -env:UserInstallation=file://" +
                    dir + "/profile --headless --norestore --convert-to " + shellQuote(format) +
                    " --outdir " + shellQuote(dir);
  for (const auto& f : files) cmd += " " + shellQuote(f);
  run(cmd);
}

// The fields of CSV text (comma, double-quote quoting), row by row.
inline std::vector<std::vector<std::string>> parseCSV(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  std::vector<std::string> row;
  std::string field;
  bool quoted = false, any = false;
  for (size_t i = 0; i < text.size(); i++) {
    char c = text[i];
    if (quoted) {
      if (c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
        field.push_back('"');
        i++;
      } else if (c == '"') {
        quoted = false;
      } else {
        field.push_back(c);
      }
      continue;
    }
    if (c == '"') {
      quoted = true;
      any = true;
    } else if (c == ',') {
      row.push_back(field);
      field.clear();
    } else if (c == '\n') {
      row.push_back(field);
      rows.push_back(row);
      row.clear();
      field.clear();
    } else if (c != '\r') {
      field.push_back(c);
      any = true;
    }
  }
  if (!field.empty() || !row.empty()) {
    row.push_back(field);
    rows.push_back(row);
  }
  (void)any;
  return rows;
}

// The body rows of the first Markdown table in text, without the row-number
// column.
inline std::vector<std::vector<std::string>> parseMarkdownTable(const std::string& text) {
  std::vector<std::vector<std::string>> rows;
  bool inTable = false, pastSeparator = false;
  for (const auto& line : str::Split(text, "\n")) {
    if (!str::HasPrefix(line, "|")) {
      if (inTable) break;
      continue;
    }
    inTable = true;
    if (str::HasPrefix(line, "| ---")) {
      pastSeparator = true;
      continue;
    }
    if (!pastSeparator) continue;
    std::vector<std::string> cells;
    for (const auto& c : str::Split(line.substr(1, line.size() - 2), "|")) {
      cells.emplace_back(str::TrimSpace(c));
    }
    if (!cells.empty()) cells.erase(cells.begin());
    rows.push_back(cells);
  }
  return rows;
}

}  // namespace norvel::office::testing
