// Workspace file tools on real trees: search_files against grep -rn on the
// same tree with the same pattern (as a ratio measured in one run), and
// read_file paging through a 100 MB file.
#include <benchmark/benchmark.h>
#include <ftw.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "base/strings.h"
#include "tools/file_tools.h"
#include "tools/fsutil.h"
#include "temp_dir.h"

namespace {

using namespace norvel;
using Clock = std::chrono::steady_clock;

using bench::makeTempDir;
using bench::removeTree;

// 10,000 source-like files in 100 directories; every 50th line names the
// needle.
struct Tree {
  std::string root;
  Tree() {
    // Runs before any file is written, since each path below is built from root.
    root = makeTempDir();
    for (int d = 0; d < 100; d++) {
      std::string dir = root + "/pkg" + std::to_string(d);
      (void)tools::fs::MkdirAll(dir, 0755);
      for (int f = 0; f < 100; f++) {
        std::ofstream out(dir + "/file" + std::to_string(f) + ".cc");
        for (int line = 0; line < 60; line++) {
          if ((d * 100 + f + line) % 50 == 0) {
            out << "  return computeNeedle(" << line << ", value);  // the needle\n";
          } else {
            out << "  int v" << line << " = helper(" << f << ", " << line
                << ") + other_function_name(x, y);\n";
          }
        }
      }
    }
  }
  ~Tree() { removeTree(root); }
};

// Built on the first call and shared by both search benchmarks. They fetch it before their loops,
// so writing the files is not timed.
Tree& tree() {
  static Tree* t = new Tree();
  return *t;
}

// Owns only its home directory. The workspace belongs to the caller, so the shared tree outlives
// each benchmark's BenchEnv.
struct BenchEnv {
  std::string home = makeTempDir();
  tools::Env env;
  explicit BenchEnv(const std::string& ws) {
    env.Home = home;
    env.Workspace = ws;
  }
  ~BenchEnv() { removeTree(home); }
};

void BM_SearchFilesVsGrep(benchmark::State& state) {
  // Must mean the same to both engines: a literal parenthesis, then digits. The single quotes in
  // cmd keep the shell from touching the backslash.
  const std::string pattern = "computeNeedle\\([0-9]+";
  Tree& t = tree();
  BenchEnv b(t.root);
  // Beside the tree, not in it: root /x/t gives /x/t.grep-out. Inside, either search could read
  // grep's own output.
  std::string out = t.root + ".grep-out";
  std::string cmd = "grep -rnE '" + pattern + "' " + t.root + " > " + out;
  double ours = 0, theirs = 0;
  size_t lines = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    tools::ToolOutput r =
        tools::searchFiles(Context::Background(), b.env, pattern, "", "", 1000000);
    auto t1 = Clock::now();
    // The grep side includes starting the shell that runs it and writing the matches to a file.
    int rc = std::system(cmd.c_str());
    auto t2 = Clock::now();
    // grep exits with 1 when nothing matches, so an empty result also counts as a failure here.
    if (r.error || rc != 0) {
      state.SkipWithError("search failed");
      break;
    }
    // Text without a final newline has one more line than it has newlines.
    lines = static_cast<size_t>(std::count(r.text.begin(), r.text.end(), '\n')) + 1;
    ours += std::chrono::duration<double>(t1 - t0).count();
    theirs += std::chrono::duration<double>(t2 - t1).count();
  }
  std::remove(out.c_str());
  double n = static_cast<double>(state.iterations());
  state.counters["matches"] = static_cast<double>(lines);
  state.counters["search_ms"] = ours / n * 1e3;
  state.counters["grep_ms"] = theirs / n * 1e3;
  state.counters["ratio"] = theirs > 0 ? ours / theirs : 0;
}
BENCHMARK(BM_SearchFilesVsGrep)->Unit(benchmark::kMillisecond)->Iterations(5);

// The whole-file skip only helps patterns it can rewrite; this one pins the
// text start, so every line is tested on its own.
void BM_SearchFilesLineByLine(benchmark::State& state) {
  Tree& t = tree();
  BenchEnv b(t.root);
  for (auto _ : state) {
    // Every generated line starts with two spaces, so none has "return" at its very start. The
    // time goes into testing lines, not into collecting matches.
    tools::ToolOutput r = tools::searchFiles(Context::Background(), b.env,
                                             "\\Areturn computeNeedle", "", "", 1000000);
    benchmark::DoNotOptimize(r.text);
  }
}
BENCHMARK(BM_SearchFilesLineByLine)->Unit(benchmark::kMillisecond)->Iterations(3);

void BM_ReadFilePaging100MB(benchmark::State& state) {
  std::string dir = makeTempDir();
  std::string file = dir + "/big.log";
  {
    // The enclosing block closes the stream, which flushes the last buffered bytes before any page
    // is read.
    std::ofstream out(file);
    std::string line;
    // Counts bytes, not characters, and stops at the first line that reaches 100 MiB, so the file
    // may be slightly larger.
    for (size_t written = 0, i = 0; written < (100u << 20); i++) {
      line = "2026-01-01T00:00:00Z request " + std::to_string(i) + " took 12ms — 状态 ok\n";
      out << line;
      written += line.size();
    }
  }
  BenchEnv b(dir);
  tools::Tool read = tools::readFileTool();
  size_t pages = 0;
  int64_t total = 0;
  for (auto _ : state) {
    int64_t offset = 0;
    // Reset on each pass so that the counter reports one pass, while total keeps growing over all
    // of them.
    pages = 0;
    for (;;) {
      std::string args = "{\"path\":\"big.log\",\"byte_offset\":" + std::to_string(offset) + "}";
      tools::ToolOutput r = read.Handler(Context::Background(), args, b.env);
      if (r.error) {
        state.SkipWithError(r.error.Message().c_str());
        break;
      }
      pages++;
      size_t at = r.text.find("byte_offset=");
      // A page that names no further offset is the last one.
      if (at == std::string::npos) break;
      // Skips the 12 characters of "byte_offset=" and reads up to the closing parenthesis. With at
      // = 100 and "byte_offset=65536)", the parenthesis is at 117, so 117 - 100 - 12 = 5 digits
      // are taken. The log lines must not contain that marker themselves, because find takes the
      // first one.
      offset = *str::ParseInt(r.text.substr(at + 12, r.text.find(')', at) - at - 12));
    }
    total += offset;
  }
  state.counters["pages"] = static_cast<double>(pages);
  state.SetBytesProcessed(total);
  removeTree(dir);
}
BENCHMARK(BM_ReadFilePaging100MB)->Unit(benchmark::kMillisecond)->Iterations(2);

}  // namespace

BENCHMARK_MAIN();
