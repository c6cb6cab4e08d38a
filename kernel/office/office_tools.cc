#include "office/office_tools.h"

#include <sys/stat.h>

#include "base/json_record.h"
#include "i18n/i18n.h"
#include "office/docx.h"
#include "office/kind.h"
#include "tools/env.h"
#include "tools/fsutil.h"

namespace norvel::office {

namespace {

using tools::Env;
using tools::StringProp;
using tools::ToolOutput;

struct readOfficeArgs {
  std::string path;
  std::string sheet;
  std::string range;
  std::string slides;
  int64_t offset = 0;
  NORVEL_JSON_FIELDS(json::Field("path", &readOfficeArgs::path),
                     json::Field("sheet", &readOfficeArgs::sheet),
                     json::Field("range", &readOfficeArgs::range),
                     json::Field("slides", &readOfficeArgs::slides),
                     json::Field("offset", &readOfficeArgs::offset))
};

// The reader of each Office kind; the arguments of other kinds are ignored.
Result<std::string> readByKind(const std::string& kind, const std::string& resolved,
                               const readOfficeArgs& a) {
  if (kind == "docx") return readDocx(resolved, a.offset);
  return i18n::E("{path} 这类文件暂时还读不了", {"path", a.path});
}

ToolOutput readOffice(const Context&, std::string_view raw, Env& env) {
  readOfficeArgs a;
  if (Error e = tools::decodeArgs(raw, a)) return e;
  auto resolved = env.ResolveRead(a.path);
  if (!resolved.ok()) return resolved.error();
  const std::string& p = *resolved;
  OfficeKind kind = officeKind(p);
  if (kind.kind.empty()) {
    return i18n::E("{path} 不是 Office 文件（支持 .docx/.xlsx/.xlsm/.pptx）；普通文本用 read_file",
                   {"path", a.path});
  }
  if (kind.legacy) return legacyOfficeError(p);
  struct stat st;
  if (Error e = tools::fs::Stat(p, &st)) return Error::Wrap(i18n::D("读取失败") + ": ", e);
  if (S_ISDIR(st.st_mode)) return i18n::E("{path} 是目录，不是文件", {"path", a.path});
  if (Error e = checkNotOLE(p)) return e;
  auto text = readByKind(kind.kind, p, a);
  if (!text.ok()) return text.error();
  return std::move(text).value();
}

}  // namespace

tools::Tool readOfficeTool() {
  return tools::makeTool(
      "read_office", tools::kEffectRead,
      "Read the contents of a Word (.docx), Excel (.xlsx/.xlsm) or PowerPoint (.pptx) file as "
      "Markdown text. Word yields heading levels, lists and tables; Excel yields tables per sheet "
      "and range (formulas show the computed value plus the formula); PowerPoint yields each "
      "slide's title, body and speaker notes. The 97-2003 .doc/.xls/.ppt formats are not "
      "supported. Long content is truncated, with a note on how to read the rest.",
      tools::schema(
          {
              {"path", StringProp("File path. Relative paths resolve against the workspace; "
                                  "absolute paths also work")},
              {"sheet", StringProp("Excel only: sheet name; omit to read the first sheet")},
              {"range",
               StringProp("Excel only: range to read, e.g. A1:F200; omit to read the first 200 "
                          "rows")},
              {"slides", StringProp("PowerPoint only: slide range, e.g. 3 or 3-8; omit to read "
                                    "all slides")},
              {"offset", tools::IntegerProp("Word only: character offset in the converted text "
                                            "to start from, for continuing past a truncation",
                                            0)},
          },
          {"path"}),
      readOffice);
}

Error RegisterOfficeTools(tools::Registry& registry) {
  for (tools::Tool t : {readOfficeTool()}) {
    NORVEL_RETURN_IF_ERROR(registry.Register(std::move(t)));
  }
  return Error();
}

}  // namespace norvel::office
