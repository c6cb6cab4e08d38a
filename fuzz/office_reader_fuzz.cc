// The Office readers must never crash, hang or run out of memory on a file
// from anyone. The first byte picks what is read; the rest is split at
// "\x00\x00" into the parts of a package that the harness zips (so the XML
// readers see well-formed archives), or taken as a formula or a number
// format.
#include <unistd.h>
#include <zip.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "office/docx/docx.h"
#include "office/formula/formula.h"
#include "office/pptx/pptx_read.h"
#include "office/xlsx/numfmt.h"
#include "office/xlsx/workbook.h"
#include "office/xlsx/xlsx_read.h"

namespace {

using namespace norvel;

// Order matters: writePackage gives piece i of the input the name at index i. For a body "A\0\0B"
// the archive holds A as "[Content_Types].xml" and B as "_rels/.rels". Reordering or inserting a
// name changes what every saved input means.
const char* const kDocxParts[] = {"[Content_Types].xml", "_rels/.rels", "word/document.xml",
                                  "word/_rels/document.xml.rels", "word/numbering.xml",
                                  "word/styles.xml"};
const char* const kXlsxParts[] = {"[Content_Types].xml", "_rels/.rels", "xl/workbook.xml",
                                  "xl/_rels/workbook.xml.rels", "xl/worksheets/sheet1.xml",
                                  "xl/sharedStrings.xml", "xl/styles.xml",
                                  "xl/worksheets/sheet2.xml"};
const char* const kPptxParts[] = {"[Content_Types].xml", "_rels/.rels", "ppt/presentation.xml",
                                  "ppt/_rels/presentation.xml.rels", "ppt/slides/slide1.xml",
                                  "ppt/slides/_rels/slide1.xml.rels",
                                  "ppt/notesSlides/notesSlide1.xml"};

// One directory per fuzzing process, removed with what it holds at exit.
struct TempDir {
  std::string path;
  // mkdtemp writes the generated name over the X's, so the template must be a writable array and
  // not a string literal.
  TempDir() {
    char tmpl[] = "/tmp/office-fuzz-XXXXXX";
    const char* d = ::mkdtemp(tmpl);
    if (!d) std::abort();
    path = d;
  }
  // rmdir removes only an empty directory, so the list must name every extension passed to
  // tempPath.
  ~TempDir() {
    for (const char* ext : {".docx", ".xlsx", ".pptx"}) ::unlink((path + "/input" + ext).c_str());
    ::rmdir(path.c_str());
  }
};

std::string tempPath(const char* ext) {
  // Built at the first call and destroyed at process exit, so all inputs of a run reuse the same
  // three file names.
  static TempDir dir;
  return dir.path + "/input" + ext;
}

// Gives at least one piece, empty ones included: "a\0\0\0\0b" yields "a", "" and "b". The pieces
// are views into body and own nothing.
std::vector<std::string_view> splitParts(std::string_view body) {
  std::vector<std::string_view> out;
  for (;;) {
    // The length 2 is needed: built from the bare literal, the view would end at the first zero
    // byte and be empty, and an empty needle is found at position 0 every time.
    size_t at = body.find(std::string_view("\0\0", 2));
    if (at == std::string_view::npos) {
      out.push_back(body);
      return out;
    }
    out.push_back(body.substr(0, at));
    body.remove_prefix(at + 2);
  }
}

// Pieces beyond the N names are dropped, and names without a piece are left out of the archive, so
// a short input tests a package with parts missing.
template <size_t N>
bool writePackage(const std::string& path, std::string_view body, const char* const (&names)[N]) {
  ::unlink(path.c_str());
  int err = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!z) return false;
  std::vector<std::string_view> parts = splitParts(body);
  for (size_t i = 0; i < parts.size() && i < N; i++) {
    // The last argument 0 leaves the bytes with the caller. libzip reads them only in zip_close,
    // so body must stay valid until then.
    zip_source_t* src = zip_source_buffer(z, parts[i].data(), parts[i].size(), 0);
    if (!src || zip_file_add(z, names[i], src, ZIP_FL_OVERWRITE) < 0) {
      // zip_file_add takes over the source only when it succeeds; after a failure it is still ours
      // to free. Freeing a null source does nothing.
      zip_source_free(src);
      zip_discard(z);
      return false;
    }
  }
  return zip_close(z) == 0;
}

bool writeRaw(const std::string& path, std::string_view body) {
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return false;
  bool ok = std::fwrite(body.data(), 1, body.size(), f) == body.size();
  // fclose comes first in the condition so that the file is closed even after a short write. It
  // also reports data that could not be flushed.
  return std::fclose(f) == 0 && ok;
}

void readXlsxAll(const std::string& path) {
  (void)office::readXlsx(path, "", "");
  (void)office::readXlsx(path, "", "A1:AX1000");
  auto wb = office::Workbook::open(path);
  if (!wb.ok()) return;
  office::Evaluator ev(**wb, true);
  ev.setLimits(64, 100000);
  // At most two sheets are scanned, which matches the two worksheets in kXlsxParts; a raw file may
  // declare many more.
  for (size_t s = 0; s < (*wb)->sheetNames().size() && s < 2; s++) {
    (void)(*wb)->scan(static_cast<int>(s), [&](const office::StoredCell& c) {
      (void)(*wb)->display(c);
      if (c.hasFormula) (void)ev.compute(static_cast<int>(s), c.col, c.row);
      return true;
    });
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  // Values 0 to 2 zip the pieces, 3 to 5 write the body as the file itself, 6 takes it as a
  // formula and 7 as a number format. A first byte of 14 gives 6.
  uint8_t pick = data[0] % 8;
  std::string_view body(reinterpret_cast<const char*>(data + 1), size - 1);
  switch (pick) {
    case 0: {
      std::string p = tempPath(".docx");
      if (writePackage(p, body, kDocxParts)) {
        (void)office::readDocx(p, 0);
        (void)office::editDocx(p, "a", "b");
      }
      break;
    }
    case 1: {
      std::string p = tempPath(".xlsx");
      if (writePackage(p, body, kXlsxParts)) readXlsxAll(p);
      break;
    }
    case 2: {
      std::string p = tempPath(".pptx");
      if (writePackage(p, body, kPptxParts)) (void)office::readPptx(p, "");
      break;
    }
    // Here the bytes are the file, so damage to the zip container itself reaches the reader, which
    // the zipped cases cannot produce.
    case 3: {
      std::string p = tempPath(".docx");
      if (writeRaw(p, body)) (void)office::readDocx(p, 0);
      break;
    }
    case 4: {
      std::string p = tempPath(".xlsx");
      if (writeRaw(p, body)) readXlsxAll(p);
      break;
    }
    case 5: {
      std::string p = tempPath(".pptx");
      if (writeRaw(p, body)) (void)office::readPptx(p, "");
      break;
    }
    case 6: {
      // One workbook serves all formula inputs of the process, while the evaluator and its limits
      // are new for each.
      static std::unique_ptr<office::Workbook> wb = office::Workbook::create();
      office::Evaluator ev(*wb, true);
      ev.setLimits(64, 100000);
      (void)ev.evaluate(0, 1, 1, body);
      (void)office::shiftFormula(body, 3, -2);
      break;
    }
    default: {
      office::NumberFormat f(body);
      // Zero, both signs, fractions and magnitudes from 1e-300 to 1e300, each formatted with the
      // flag off and on.
      for (double v : {0.0, -1.5, 12345.678, 1e300, -1e-300, 2958465.9999, 60.0}) {
        (void)f.number(v, false);
        (void)f.number(v, true);
      }
      (void)f.text("abc");
      break;
    }
  }
  return 0;
}
