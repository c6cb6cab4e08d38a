// Word documents, each against a reference measured in the same run:
// read_office on a 20 MB document.xml against python-docx (Debian's
// python3-docx) reading the same paragraphs, and edit_docx on media-heavy
// documents against zip -r re-packing the same files.
#include <benchmark/benchmark.h>
#include <ftw.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <random>
#include <string>

#include "base/strings.h"
#include "office/docx/docx.h"
#include "office/office_tools.h"
#include "office/writer.h"
#include "temp_dir.h"
#include "tools/env.h"
#include "tools/fsutil.h"

namespace {

using namespace norvel;
using Clock = std::chrono::steady_clock;

using bench::makeTempDir;
using bench::removeTree;

double seconds(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double>(b - a).count();
}

const std::string kWordNS = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";

// Paragraphs shaped as a word processor writes them: a style, a bold run and
// a plain run; a table every 500 paragraphs.
std::string documentXML(size_t bytes) {
  // The declaration is written by hand and w is bound to kWordNS, the main WordprocessingML
  // namespace; the w: prefixes below depend on this binding.
  std::string d = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<w:document xmlns:w=\"" + kWordNS +
                  "\"><w:body>";
  // The loop checks the size only before each paragraph, so the text ends a little above the
  // requested bytes. The extra 4096 covers the last paragraph, a possible table and the closing
  // tags, so the string never has to grow.
  d.reserve(bytes + 4096);
  for (size_t i = 0; d.size() < bytes; i++) {
    d += "<w:p><w:pPr><w:pStyle w:val=\"Normal\"/><w:spacing w:after=\"120\"/></w:pPr><w:r>"
         "<w:rPr><w:b/></w:rPr><w:t xml:space=\"preserve\">Item " +
         std::to_string(i) +
         ": </w:t></w:r><w:r><w:t>the quarterly figures moved as expected in every region, "
         "见附表</w:t></w:r></w:p>";
    // The index starts at 0, so the first table follows item 499 and the next one item 999.
    if (i % 500 == 499) {
      d += "<w:tbl><w:tr><w:tc><w:p><w:r><w:t>cell a</w:t></w:r></w:p></w:tc><w:tc><w:p><w:r>"
           "<w:t>cell b</w:t></w:r></w:p></w:tc></w:tr></w:tbl>";
    }
  }
  // The phrase the edit benchmarks search for. It occurs once, behind every generated paragraph,
  // so the match lies at the far end of the document.
  d += "<w:p><w:r><w:t>Marker phrase</w:t></w:r></w:p><w:sectPr/></w:body></w:document>";
  return d;
}

// The path word/document.xml stands in three places that must agree: the content type entry, the
// root relationship and the part's own name. A reader follows the relationship to find the body,
// so renaming one means renaming all.
std::vector<office::zipPart> wordParts(std::string document) {
  return {
      {"[Content_Types].xml",
       office::contentTypesXML({{"word/document.xml",
                                 "application/vnd.openxmlformats-officedocument."
                                 "wordprocessingml.document.main+xml"}})},
      {"_rels/.rels", office::packageRelsXML("word/document.xml")},
      {"word/document.xml", std::move(document)},
      {"docProps/core.xml", office::corePropsXML("")},
      {"docProps/app.xml", office::appPropsXML("")},
  };
}

// A failed write ends the whole run, since a benchmark on a missing or partial file would report
// meaningless times.
void writeFile(const std::string& path, std::string_view data) {
  if (tools::fs::WriteFile(path, data, 0644)) std::abort();
}

// One temporary directory for one benchmark, removed by the destructor even when the loop breaks
// early. Tools get it as their workspace, which is why their JSON arguments name files without a
// directory. Do not copy it: the copy's destructor would remove the same directory.
struct Workspace {
  std::string dir = makeTempDir();
  tools::Env env;
  Workspace() {
    env.Workspace = dir;
    env.Home = dir;
    env.Policy = "bypass";
  }
  ~Workspace() { removeTree(dir); }
};

// Each round runs both readers back to back, so the time the library reports is their sum. The
// comparison is in the counters, which come from the separate clock readings.
void BM_ReadOfficeVsPythonDocx(benchmark::State& state) {
  Workspace w;
  std::string doc = documentXML(20u << 20);
  // The size is taken here because doc is moved away on the next line.
  size_t docBytes = doc.size();
  auto pkg = office::buildPackage(wordParts(std::move(doc)));
  writeFile(w.dir + "/big.docx", *pkg);
  tools::Tool read = office::readOfficeTool();
  // The measured command includes starting a shell and the interpreter and importing docx, not
  // just the parsing. The path is placed in the shell line unquoted, so the temporary directory's
  // name must not contain spaces or shell characters.
  std::string py = "/usr/bin/python3 -c 'import docx, sys; d = docx.Document(sys.argv[1]); "
                   "t = \"\\n\".join(p.text for p in d.paragraphs)' " +
                   w.dir + "/big.docx";
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    auto t0 = Clock::now();
    tools::ToolOutput r = read.Handler(Context::Background(), R"({"path":"big.docx"})", w.env);
    auto t1 = Clock::now();
    int rc = std::system(py.c_str());
    auto t2 = Clock::now();
    // Checked before the sums are touched, so a failed round adds no time to either side.
    if (r.error || rc != 0) {
      state.SkipWithError(r.error ? r.error.Message().c_str() : "python-docx failed");
      break;
    }
    ours += seconds(t0, t1);
    theirs += seconds(t1, t2);
  }
  // Averages per completed round, from seconds to milliseconds: 0.6 s over 3 rounds gives 0.6 / 3
  // * 1e3 = 200 ms. The speedup is the ratio of the two sums, above 1 when read_office is faster,
  // and 0 if no time was collected.
  double n = static_cast<double>(state.iterations());
  state.counters["document_MB"] = static_cast<double>(docBytes) / 1048576.0;
  state.counters["read_office_ms"] = ours / n * 1e3;
  state.counters["python_docx_ms"] = theirs / n * 1e3;
  state.counters["speedup"] = ours > 0 ? theirs / ours : 0;
}
BENCHMARK(BM_ReadOfficeVsPythonDocx)->Unit(benchmark::kMillisecond)->Iterations(3);

// A document with megabytes of incompressible media, written to dir, and the
// same files unpacked under dir/tree for zip -r.
void mediaDocx(const std::string& dir, size_t mediaMB) {
  auto parts = wordParts(documentXML(1u << 20));
  // The fixed seed gives the same image bytes in every run, so results from different runs compare
  // the same input.
  std::mt19937_64 rng(42);
  for (size_t i = 0; i < mediaMB; i++) {
    std::string img(1u << 20, '\0');
    // Eight random bytes at a time. The image size, 1,048,576, is a multiple of 8, so the last
    // copy ends exactly at the end of the string.
    for (size_t k = 0; k < img.size(); k += 8) {
      uint64_t v = rng();
      std::memcpy(&img[k], &v, 8);
    }
    parts.push_back({"word/media/image" + std::to_string(i) + ".png", std::move(img)});
  }
  writeFile(dir + "/media.docx", *office::buildPackage(parts));
  for (const auto& p : parts) {
    // Part names contain slashes, so the parent directory is created first. For a name without
    // one, such as [Content_Types].xml, the parent is the tree directory itself.
    std::string path = dir + "/tree/" + p.name;
    (void)tools::fs::MkdirAll(path.substr(0, path.rfind('/')), 0755);
    writeFile(path, p.data);
  }
}

// edit_docx copies media without recompressing it; zip -r compresses every
// file again. Arg: megabytes of media. Both write the whole file.
void BM_EditDocxVsZip(benchmark::State& state) {
  Workspace w;
  size_t mediaMB = static_cast<size_t>(state.range(0));
  mediaDocx(w.dir, mediaMB);
  tools::Tool edit = office::editDocxTool();
  // zip -r updates an archive that already exists, so the result is deleted to make every round
  // build a new one. The deletion is part of the measured time, and the && chain makes a failure
  // of any step show in the exit status.
  std::string zip = "cd " + w.dir + "/tree && zip -q -r " + w.dir + "/repacked.docx . && rm " +
                    w.dir + "/repacked.docx";
  double ours = 0, theirs = 0;
  for (auto _ : state) {
    // The phrase survives its own replacement, so the next round finds it again in the same file.
    auto t0 = Clock::now();
    // Replacing the phrase with itself keeps the document the same size.
    tools::ToolOutput r = edit.Handler(
        Context::Background(),
        R"({"path":"media.docx","old_text":"Marker phrase","new_text":"Marker phrase"})", w.env);
    auto t1 = Clock::now();
    int rc = std::system(zip.c_str());
    auto t2 = Clock::now();
    if (r.error || rc != 0) {
      state.SkipWithError(r.error ? r.error.Message().c_str() : "zip failed");
      break;
    }
    ours += seconds(t0, t1);
    theirs += seconds(t1, t2);
  }
  double n = static_cast<double>(state.iterations());
  state.counters["media_MB"] = static_cast<double>(mediaMB);
  state.counters["edit_docx_ms"] = ours / n * 1e3;
  state.counters["zip_r_ms"] = theirs / n * 1e3;
  state.counters["speedup"] = ours > 0 ? theirs / ours : 0;
}
BENCHMARK(BM_EditDocxVsZip)->Arg(5)->Arg(50)->Unit(benchmark::kMillisecond)->Iterations(3);

// The new package built in memory, without the atomic write to disk.
void BM_EditDocxInMemory(benchmark::State& state) {
  Workspace w;
  mediaDocx(w.dir, static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    // This is the only work in the loop, so the library's own time is the result and no counters
    // are needed. Comparing it with edit_docx_ms for the same media size shows what the tool call
    // and the disk write add.
    auto r = office::editDocx(w.dir + "/media.docx", "Marker phrase", "Marker phrase");
    if (!r.ok()) state.SkipWithError(r.error().Message().c_str());
  }
}
BENCHMARK(BM_EditDocxInMemory)->Arg(5)->Arg(50)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
