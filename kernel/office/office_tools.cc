/*
 * Implements the read_office, write_docx and edit_docx tools and registers them together with the
 * Excel and PowerPoint writers. A call arrives as raw JSON, is decoded into an argument record and
 * passes its cheap checks before the document code is reached. Both Word write handlers prepare
 * the complete new file in memory before asking for approval, so bad input is reported without a
 * prompt and the disk is written last. The handlers share no state; what they need comes in
 * through the context, the arguments and the environment.
 */
#include "office/office_tools.h"

#include <sys/stat.h>

#include "base/json_record.h"
#include "i18n/i18n.h"
#include "office/docx/docx.h"
#include "office/kind.h"
#include "office/pptx/pptx_read.h"
#include "office/pptx/pptx_write.h"
#include "office/writer.h"
#include "office/xlsx/xlsx_read.h"
#include "office/xlsx/xlsx_write.h"
#include "tools/env.h"
#include "tools/fsutil.h"
#include "tools/sinks.h"

namespace norvel::office {

namespace {

using tools::Env;
using tools::StringProp;
using tools::ToolOutput;

// Holds the arguments of all kinds in one record: offset goes to the Word reader, sheet and range
// to the Excel reader, slides to the PowerPoint reader.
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
                               const readOfficeArgs& a, const Context& ctx) {
  if (kind == "docx") return readDocx(resolved, a.offset, ctx);
  if (kind == "xlsx") return readXlsx(resolved, a.sheet, a.range);
  // Whatever is neither docx nor xlsx lands here, so a new kind needs its own branch above this
  // line.
  return readPptx(resolved, a.slides, ctx);
}

// Checks run from the name to the content: kind, legacy format, existence, directory, then the
// file itself. Their order decides which message is shown for a path that fails several.
ToolOutput readOffice(const Context& ctx, std::string_view raw, Env& env) {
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
  // Comes before the stat, so old.doc gets the advice on legacy formats even when no such file
  // exists.
  if (kind.legacy) return legacyOfficeError(p);
  struct stat st;
  if (Error e = tools::fs::Stat(p, &st)) return Error::Wrap(i18n::D("读取失败") + ": ", e);
  // A directory can carry an Office extension, such as report.docx, and would otherwise go on to
  // the package reader.
  if (S_ISDIR(st.st_mode)) return i18n::E("{path} 是目录，不是文件", {"path", a.path});
  // An old binary document renamed to .docx passes the extension check; caught here, it gets the
  // legacy message instead of the zip reader's error.
  if (Error e = checkNotOLE(p)) return e;
  auto text = readByKind(kind.kind, p, a, ctx);
  if (!text.ok()) return text.error();
  return std::move(text).value();
}

struct writeDocxArgs {
  std::string path;
  std::string content;
  std::string title;
  NORVEL_JSON_FIELDS(json::Field("path", &writeDocxArgs::path),
                     json::Field("content", &writeDocxArgs::content),
                     json::Field("title", &writeDocxArgs::title))
};

// The extension is checked on the path as given, then the document is built, approved and written.
// A failure at one step returns before the next, so nothing is written here without approval.
ToolOutput writeDocx(const Context& ctx, std::string_view raw, Env& env) {
  writeDocxArgs a;
  if (Error e = tools::decodeArgs(raw, a)) return e;
  if (Error e = requireExt(a.path, {".docx"})) return e;
  // Built before anybody is asked.
  auto doc = buildDocx(a.content, a.title);
  if (!doc.ok()) return doc.error();
  // Yields the path to write to, so one call covers both resolving and asking; editDocxHandler
  // needs the file's content in between and does the two separately.
  auto target = approveOfficeWrite(ctx, env, a.path, i18n::D("写入 Word 文档"));
  if (!target.ok()) return target.error();
  if (Error e = writeFileAtomic(*target, doc->bytes)) return e;
  // Reached once the write has succeeded, so a failed write never gets this far.
  tools::Produce(ctx, a.path);
  // The paragraph and table counts come from the builder, and the byte count is the size of the
  // finished package, not of the Markdown.
  return i18n::D("已写入 {path}（{paragraphs} 段，{tables} 个表格，{bytes} 字节）",
                 {"path", a.path, "paragraphs", doc->paragraphs, "tables", doc->tables, "bytes",
                  doc->bytes.size()});
}

struct editDocxArgs {
  std::string path;
  std::string old_text;
  std::string new_text;
  NORVEL_JSON_FIELDS(json::Field("path", &editDocxArgs::path),
                     json::Field("old_text", &editDocxArgs::old_text),
                     json::Field("new_text", &editDocxArgs::new_text))
};

// The new bytes are made from the current file, so the path is resolved first and approval is
// asked for after the edit has worked in memory.
ToolOutput editDocxHandler(const Context& ctx, std::string_view raw, Env& env) {
  editDocxArgs a;
  if (Error e = tools::decodeArgs(raw, a)) return e;
  if (a.old_text.empty()) return i18n::E("old_text 不能为空；要写全新文档用 write_docx");
  // A match stays within one paragraph, so text with a line break could not be found; this message
  // tells the caller how to split the edit. new_text is not restricted here.
  if (a.old_text.find('\n') != std::string::npos) {
    return i18n::E("old_text 不能跨段落（不能含换行）；请分段各替换一次");
  }
  if (Error e = requireExt(a.path, {".docx", ".docm"})) return e;
  auto target = env.ResolveWrite(a.path);
  if (!target.ok()) return target.error();
  if (Error e = checkNotOLE(target->path)) return e;
  // A missing or ambiguous old_text is reported before anybody is asked.
  auto bytes = editDocx(target->path, a.old_text, a.new_text);
  if (!bytes.ok()) return bytes.error();
  // Takes the same resolved target that was read above, so the approval and the write concern one
  // path.
  if (Error e = env.requestWriteApproval(ctx, *target, i18n::D("修改 Word 文档"))) return e;
  if (Error e = writeFileAtomic(target->path, *bytes)) return e;
  return i18n::D("已修改 {path}", {"path", a.path});
}

}  // namespace

// Only path is required: leaving out the others selects the first sheet, all slides or the start
// of the text.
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

tools::Tool writeDocxTool() {
  return tools::makeTool(
      "write_docx", tools::kEffectWrite,
      "Create a Word document (.docx) from Markdown-style text; an existing file with the same "
      "name is overwritten. Supports: # to ###### headings, plain paragraphs (one per line), "
      "bullets starting with - or *, numbered lists starting with 1. (indent two spaces for the "
      "next level), **bold**, *italic*, `code`, ``` code blocks, > quotes, tables in | a | b | "
      "form (the first row is the header when the second row is a |---| separator), and a line "
      "containing only --- for a page break. File-write approval follows the session's approval "
      "mode.",
      tools::schema(
          {
              {"path", StringProp("Output path with a .docx extension. Relative paths resolve "
                                  "against the workspace")},
              {"content", StringProp("Document content (Markdown style)")},
              {"title", StringProp("Title in the document properties; optional")},
          },
          {"path", "content"}),
      writeDocx);
}

// The description states the matching rules in advance. The handler enforces the one about
// paragraphs, and editDocx the one about a unique match.
tools::Tool editDocxTool() {
  return tools::makeTool(
      "edit_docx", tools::kEffectWrite,
      "Replace an exact piece of text in an existing Word document (.docx) with new text, "
      "leaving all other content and formatting untouched. old_text must appear exactly once in "
      "the body and cannot span paragraphs; text that Word split into several formatting runs "
      "still matches, and the replacement takes the formatting at the start of the match. Line "
      "breaks in new_text become line breaks within the paragraph. Read the original with "
      "read_office first. File-write approval follows the session's approval mode.",
      tools::schema(
          {
              {"path", StringProp("Path to the .docx file. Relative paths resolve against the "
                                  "workspace")},
              {"old_text", StringProp("The original text to replace (plain text, no Markdown "
                                      "markup); must be unique")},
              {"new_text", StringProp("The replacement text")},
          },
          {"path", "old_text", "new_text"}),
      editDocxHandler);
}

// An error part-way leaves the earlier tools registered, since nothing here takes them back.
Error RegisterOfficeTools(tools::Registry& registry) {
  // The elements of a braced list are const, so t is a copy, and that copy is what the move below
  // hands over.
  for (tools::Tool t :
       {readOfficeTool(), writeDocxTool(), editDocxTool(), writeXlsxTool(), writePptxTool()}) {
    NORVEL_RETURN_IF_ERROR(registry.Register(std::move(t)));
  }
  return Error();
}

}  // namespace norvel::office
