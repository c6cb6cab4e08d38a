// Excel tools against openpyxl (Debian's python3-openpyxl), measured in the
// same run: read_office of a 100,000-row sheet against openpyxl's read-only
// iteration, write_xlsx of 10,000 x 10 values against openpyxl writing them,
// and clearing a 10-cell sheet whose recorded dimension is the whole grid.
// Formulas: reading back a written 500,000-cell sheet whose first rows hold
// 50 formulas of the lookup, conditional and text functions over whole
// columns, writing 10,000 formulas with their computed values, and one
// value changed under them beside 10,000 running totals it does not reach.
// A formula of 32 MiB refused at the format's limit.
// The openpyxl benchmarks report "ratio" = openpyxl time / our time.
#include <benchmark/benchmark.h>
#include <ftw.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

#include "base/json.h"
#include "office/package.h"
#include "office/writer.h"
#include "office/xlsx/workbook.h"
#include "office/xlsx/xlsx_read.h"
#include "office/xlsx/xlsx_write.h"

namespace {

using namespace norvel;
using namespace norvel::office;

// A scratch folder removed with everything in it when the program ends.
struct Scratch {
  std::string dir;
  Scratch() {
    char tmpl[] = "/tmp/norvel-office-bench-XXXXXX";
    char* p = ::mkdtemp(tmpl);
    dir = p != nullptr ? p : "";
  }
  ~Scratch() {
    if (!dir.empty()) {
      ::nftw(
          dir.c_str(), [](const char* p, const struct stat*, int, struct FTW*) { return ::remove(p); },
          16, FTW_DEPTH | FTW_PHYS);
    }
  }
};

std::string tempDir() {
  static Scratch scratch;
  return scratch.dir;
}

// Seconds that a Python snippet reports for its own work.
double python(const std::string& code) {
  std::string file = tempDir() + "/snippet.py";
  std::ofstream(file) << code;
  FILE* p = ::popen(("/usr/bin/python3 " + file).c_str(), "r");
  if (p == nullptr) return -1;
  char buf[256] = {0};
  size_t n = std::fread(buf, 1, sizeof buf - 1, p);
  ::pclose(p);
  buf[n] = 0;
  return std::atof(buf);
}

const std::string& sheet100k() {
  static std::string path = [] {
    std::string p = tempDir() + "/rows100k.xlsx";
    python("import openpyxl,time\nwb=openpyxl.Workbook(write_only=True)\nws=wb.create_sheet('S')\n"
           "for r in range(100000): ws.append([r*10+c for c in range(9)]+['text %d'%r])\n"
           "wb.save('" + p + "')\nprint(0)\n");
    return p;
  }();
  return path;
}

double ourRead = 0, ourWrite = 0;

double seconds(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

void BM_ReadOffice100kRows(benchmark::State& state) {
  const std::string& p = sheet100k();
  for (auto _ : state) {
    auto t0 = std::chrono::steady_clock::now();
    auto text = readXlsx(p, "", "");
    if (!text.ok()) state.SkipWithError(text.error().Message().c_str());
    ourRead = seconds(t0);
    state.SetIterationTime(ourRead);
  }
}
BENCHMARK(BM_ReadOffice100kRows)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_OpenpyxlReadOnly100kRows(benchmark::State& state) {
  const std::string& p = sheet100k();
  for (auto _ : state) {
    double t = python("import openpyxl,time\nt=time.perf_counter()\nwb=openpyxl.load_workbook('" +
                      p +
                      "',read_only=True)\nn=0\nfor row in wb.active.iter_rows(values_only=True): "
                      "n+=1\nprint(time.perf_counter()-t)\n");
    state.SetIterationTime(t);
    if (ourRead > 0) state.counters["ratio"] = t / ourRead;
  }
}
BENCHMARK(BM_OpenpyxlReadOnly100kRows)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

std::string rows10k() {
  std::string s = "[";
  for (int r = 0; r < 10000; r++) {
    s += r == 0 ? "[" : ",[";
    for (int c = 0; c < 10; c++) {
      if (c > 0) s += ",";
      s += c % 3 == 2 ? "\"text " + std::to_string(r) + "\"" : std::to_string(r * 10 + c);
    }
    s += "]";
  }
  return s + "]";
}

void BM_WriteXlsx10kBy10(benchmark::State& state) {
  json::Raw rows(rows10k());
  std::string p = tempDir() + "/w10k.xlsx";
  for (auto _ : state) {
    ::unlink(p.c_str());
    auto t0 = std::chrono::steady_clock::now();
    auto r = writeXlsx(p, {{"Data", rows, "", ""}}, true, true);
    if (!r.ok()) state.SkipWithError(r.error().Message().c_str());
    ourWrite = seconds(t0);
    state.SetIterationTime(ourWrite);
  }
}
BENCHMARK(BM_WriteXlsx10kBy10)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_OpenpyxlWrite10kBy10(benchmark::State& state) {
  std::string p = tempDir() + "/o10k.xlsx";
  for (auto _ : state) {
    double t = python(
        "import openpyxl,time\nrows=[[('text %d'%r) if c%3==2 else r*10+c for c in range(10)] for "
        "r in range(10000)]\nt=time.perf_counter()\nwb=openpyxl.Workbook()\nws=wb.active\nws.title="
        "'Data'\nfor row in rows: ws.append(row)\nwb.save('" +
        p + "')\nprint(time.perf_counter()-t)\n");
    state.SetIterationTime(t);
    if (ourWrite > 0) state.counters["ratio"] = t / ourWrite;
  }
}
BENCHMARK(BM_OpenpyxlWrite10kBy10)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

// Ten cells, and a dimension that claims the whole grid.
std::string wholeGridSheet() {
  std::string p = tempDir() + "/grid.xlsx";
  auto wb = Workbook::create();
  for (int i = 1; i <= 10; i++) {
    CellWrite w;
    w.kind = CellWrite::Int;
    w.integer = i;
    (void)wb->setCell(0, i, i, w);
  }
  auto bytes = wb->serialise();
  std::ofstream(p, std::ios::binary) << *bytes;
  auto pkg = openPackage(p);
  std::string sheet = *pkg->read("xl/worksheets/sheet1.xml");
  size_t at = sheet.find("<dimension ref=\"");
  size_t end = sheet.find("\"/>", at);
  sheet.replace(at, end - at, "<dimension ref=\"A1:XFD1048576");
  auto re = repackage(*pkg, {{"xl/worksheets/sheet1.xml", sheet}}, {}, {});
  pkg->Close();
  std::ofstream(p, std::ios::binary | std::ios::trunc) << *re;
  return p;
}

void BM_ClearWholeGridDimension(benchmark::State& state) {
  std::string src = wholeGridSheet();
  std::string p = tempDir() + "/grid-run.xlsx";
  json::Raw rows("[[\"new\"]]");
  for (auto _ : state) {
    state.PauseTiming();
    std::ifstream in(src, std::ios::binary);
    std::ofstream(p, std::ios::binary | std::ios::trunc) << in.rdbuf();
    state.ResumeTiming();
    auto r = writeXlsx(p, {{"Sheet1", rows, "", ""}}, false, true);
    if (!r.ok()) state.SkipWithError(r.error().Message().c_str());
  }
}
BENCHMARK(BM_ClearWholeGridDimension)->Unit(benchmark::kMillisecond);

// 50,000 rows x 10 values and, in column L of the first 50 rows, formulas
// over the whole data.
std::string rows500kWithFormulas() {
  static const char* const kFormulas[] = {
      "MEDIAN(A1:A50000)", "LARGE(B:B,5)", "SMALL(C:C,7)", "MAXIFS(A:A,B:B,\"<1000\")",
      "MINIFS(D:D,E:E,\">400000\")", "AVERAGEIF(F:F,\">250000\")",
      "AVERAGEIFS(A:A,B:B,\">10\",C:C,\"<5000\")", "XLOOKUP(49990,A:A,J:J)",
      "HLOOKUP(3,A1:J5,4,FALSE)", "SUBSTITUTE(J7,\"text\",\"row\")", "TEXTJOIN(\"-\",TRUE,J1:J5)",
      "IFS(A9>5,\"big\",TRUE,\"small\")", "SWITCH(MOD(A10,3),0,\"zero\",1,\"one\",\"two\")",
      "IFNA(MATCH(-1,A:A,0),\"none\")", "ISNUMBER(A12)", "SUMPRODUCT((A1:A50000>100)*B1:B50000)",
      "FIND(\"x\",J16&\"x\")", "SEARCH(\"T\",J17)", "VALUE(\"12.5\")+A18", "REPT(\"ab\",3)",
      "CHOOSE(2,A20,B20,C20)", "WEEKDAY(45292+A21)", "EOMONTH(45292,A22)", "ISBLANK(K23)",
      "ISERROR(1/A24)",
  };
  std::string s = "[";
  for (int r = 0; r < 50000; r++) {
    s += r == 0 ? "[" : ",[";
    for (int c = 0; c < 10; c++) {
      if (c > 0) s += ",";
      s += c == 9 ? "\"text " + std::to_string(r) + "\"" : std::to_string(r * 10 + c);
    }
    if (r < 50) {
      std::string f = kFormulas[r % (sizeof kFormulas / sizeof kFormulas[0])];
      s += ",null," + json::Quote("=" + f);
    }
    s += "]";
  }
  return s + "]";
}

void BM_ReadBack500kCells50Formulas(benchmark::State& state) {
  std::string p = tempDir() + "/f500k.xlsx";
  {
    json::Raw rows(rows500kWithFormulas());
    auto r = writeXlsx(p, {{"Data", rows, "", ""}}, false, true);
    if (!r.ok()) state.SkipWithError(r.error().Message().c_str());
  }
  for (auto _ : state) {
    auto text = readXlsx(p, "", "");
    if (!text.ok()) state.SkipWithError(text.error().Message().c_str());
  }
}
BENCHMARK(BM_ReadBack500kCells50Formulas)->Unit(benchmark::kMillisecond)->Iterations(5);

// 10,000 rows of two numbers and a formula over them and the row above.
std::string rows10kFormulas() {
  std::string s = "[";
  for (int r = 1; r <= 10000; r++) {
    std::string n = std::to_string(r);
    s += r == 1 ? "[" : ",[";
    s += n + "," + std::to_string(r * 3 % 17) + ",";
    if (r == 1) {
      s += "\"=A1+B1\"";
    } else if (r % 4 == 0) {
      s += "\"=IF(A" + n + ">B" + n + ",C" + std::to_string(r - 1) + "+A" + n + ",SUM(A" + n +
           ":B" + n + "))\"";
    } else if (r % 4 == 1) {
      s += "\"=ROUND(C" + std::to_string(r - 1) + "/A" + n + ",2)\"";
    } else if (r % 4 == 2) {
      s += "\"=TEXTJOIN(\\\"-\\\",TRUE,A" + n + ":B" + n + ")\"";
    } else {
      std::string from = std::to_string(r - 2);
      s += "\"=MAXIFS(A" + from + ":A" + n + ",B" + from + ":B" + n + ",\\\">5\\\")\"";
    }
    s += "]";
  }
  return s + "]";
}

void BM_WriteXlsx10kFormulas(benchmark::State& state) {
  json::Raw rows(rows10kFormulas());
  std::string p = tempDir() + "/f10k.xlsx";
  for (auto _ : state) {
    ::unlink(p.c_str());
    auto r = writeXlsx(p, {{"Data", rows, "", ""}}, false, true);
    if (!r.ok()) state.SkipWithError(r.error().Message().c_str());
  }
}
BENCHMARK(BM_WriteXlsx10kFormulas)->Unit(benchmark::kMillisecond);

// One value changed under the 10,000 formulas above, beside a sheet of
// 10,000 running totals the change does not reach: the formulas it reaches
// are found and computed afresh, the others keep their stored results.
void BM_UpdateOneCellUnder20kFormulas(benchmark::State& state) {
  std::string totals = "[";
  for (int r = 1; r <= 10000; r++) {
    std::string n = std::to_string(r);
    totals += std::string(r == 1 ? "[" : ",[") + n + ",\"=SUM($A$1:A" + n + ")\"]";
  }
  totals += "]";
  std::string p = tempDir() + "/u20k.xlsx";
  ::unlink(p.c_str());
  auto made = writeXlsx(
      p, {{"Data", json::Raw(rows10kFormulas()), "", ""}, {"Totals", json::Raw(totals), "", ""}},
      false, true);
  if (!made.ok()) {
    state.SkipWithError(made.error().Message().c_str());
    return;
  }
  std::ifstream in(p, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream(p, std::ios::binary) << bytes;
    state.ResumeTiming();
    auto r = writeXlsx(p, {{"Data", json::Raw("[[7]]"), "", "update"}}, false, true);
    if (!r.ok()) state.SkipWithError(r.error().Message().c_str());
  }
}
BENCHMARK(BM_UpdateOneCellUnder20kFormulas)->Unit(benchmark::kMillisecond);

// A formula of 32 MiB of text, refused at the format's limit: the time of
// the refusal and how far the process grows above what it held before
// (peak_growth_mib, from the high-water mark reset before each call).
void BM_RefuseA32MiBFormula(benchmark::State& state) {
  std::string rows = "[[\"=\\\"" + std::string(32u << 20, 'z') + "\\\"\"]]";
  json::Raw raw(rows);
  rows.clear();
  rows.shrink_to_fit();
  std::string p = tempDir() + "/huge.xlsx";
  auto kib = [](const char* key) {
    std::ifstream f("/proc/self/status");
    std::string line;
    while (std::getline(f, line)) {
      if (line.rfind(key, 0) == 0) return std::stod(line.substr(std::strlen(key)));
    }
    return 0.0;
  };
  double growth = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::ofstream("/proc/self/clear_refs") << "5";
    double before = kib("VmRSS:");
    state.ResumeTiming();
    auto r = writeXlsx(p, {{"S", raw, "", ""}}, false, true);
    if (r.ok()) {
      state.SkipWithError("the formula was written");
      break;
    }
    state.PauseTiming();
    growth = std::max(growth, (kib("VmHWM:") - before) / 1024);
    state.ResumeTiming();
  }
  state.counters["peak_growth_mib"] = growth;
}
BENCHMARK(BM_RefuseA32MiBFormula)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
