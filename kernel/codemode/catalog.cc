/*
 * Turns a tool catalog into what a script author sees: safe member names, the prompt text that
 * lists the tools, and two lookup tools for finding the rest. Identifier and AssignIdentifiers
 * produce the Ident values that the listing, the search and the exact lookup all rely on, so they
 * have to be assigned before Description or discover sees a catalog. Description shows signatures
 * for a limited number of tools and points to the lookup tools for the others. Both lookup tools
 * check their JSON arguments and then share discover, which reads the runtime's catalog on each
 * call and answers with JSON.
 */
#include "codemode/catalog.h"

#include <algorithm>
#include <set>

#include "base/json.h"
#include "base/json_record.h"
#include "base/strings.h"
#include "base/utf8.h"

namespace norvel::codemode {

namespace {

constexpr size_t kListed = 40;
constexpr size_t kSummaryRunes = 90;
// The guide text repeats this default as "limit: 8", and the tool_search schema and its error
// message spell out 20 for kMaxLimit, so a change here has to be made in those strings too.
constexpr size_t kDefaultLimit = 8;
constexpr int64_t kMaxLimit = 20;

// Sent verbatim at the head of Description's result. The closing blank line separates the example
// from the tool list that follows.
constexpr std::string_view kGuide =
    "Run a snippet of JavaScript that calls tools and combines their results.\n"
    "- Every exec call carries a title and code. The title is a short action in the user's "
    "language\n"
    "  that says what this step is for; never a tool name and never code. Example arguments:\n"
    "  {\"title\": \"查看当前时间\", \"code\": \"text(await tools.run_command({command: 'date', "
    "reason: '查看当前时间'}))\"}\n"
    "- The code runs in an isolated environment without require, file system, network or "
    "console.\n"
    "  setTimeout/clearTimeout work with delays of at most 60000 ms. Files and commands are "
    "reached\n"
    "  only through the tools.\n"
    "- Send raw source without Markdown fences. Top-level await and return are allowed.\n"
    "- Every tool is a member of the global tools object, returns a promise and takes one "
    "argument\n"
    "  object: await tools.read_file({path: 'notes.txt'}).\n"
    "- Use Promise.all for independent reads. Read-only tools may run side by side; writes and "
    "tools\n"
    "  of unknown effect exclude each other, even across cells.\n"
    "- Tools that output JSON give objects or arrays whose string form is the raw JSON; use\n"
    "  JSON.stringify before slicing such a value. run_command returns a plain string.\n"
    "- For a tool name held in a variable write tools[name], without the \"tools.\" prefix.\n"
    "- A failing tool throws. Its side effects may already have happened: inspect the state "
    "before\n"
    "  retrying.\n"
    "- Printed output that is too long comes back as a partial preview with an output_id; read "
    "the\n"
    "  rest with read_tool_output instead of printing it again.\n"
    "- Return or print only the results you need.\n"
    "Helpers:\n"
    "- text(value) prints a value on a line of its own; exit() ends the script at once without "
    "error.\n"
    "- store(key, value) and load(key) keep JSON values for later cells of this chat (1 MiB per "
    "value,\n"
    "  8 MiB and 256 keys per chat). They are kept across tool catalog refreshes but not across "
    "app\n"
    "  restarts.\n"
    "- ALL_TOOLS lists {name, description} of every tool.\n"
    "- tools.tool_search({query, limit: 8}) finds tools by name or description with their\n"
    "  declarations; tools.tool_describe({name}) gives one tool's full parameters.\n"
    "- setTimeout(callback, ms) and clearTimeout(id) schedule work inside the script.\n"
    "- notify(value) prints a value and hands what was printed so far back at once; "
    "yield_control()\n"
    "  only hands it back.\n"
    "- image(x), audio(x) and generatedImage(x) emit media: base64 data URLs or media blocks\n"
    "  ({data, mimeType}); web addresses and provider file ids are refused. audio also takes a "
    "local\n"
    "  file as {path, mimeType: 'audio/...'}. Local files are capped at 8 MiB each and 16 MiB "
    "per\n"
    "  observation, and are copied into playable artifacts.\n"
    "- exec takes yield_time_ms (return early with a cell_id while the script still runs) and\n"
    "  max_output_tokens (the text budget). For a running cell call the top-level wait tool:\n"
    "  wait({cell_id}) returns more output and terminate: true cancels the cell. Never rerun a "
    "script\n"
    "  to poll. Cells stop when the turn that started them ends or is cancelled.\n"
    "Example:\n"
    "const counts = [];\n"
    "for (const table of [\"users\", \"orders\"]) {\n"
    "  const rows = await tools.query({sql: `select count(*) as n from ${table}`});\n"
    "  counts.push(`${table}=${rows[0].n}`);\n"
    "}\n"
    "return counts.join(\", \");\n"
    "\n";

// Plain range checks keep the result independent of the locale and well defined for negative char
// values, which std::isalpha does not promise.
bool asciiLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool asciiDigit(char c) { return c >= '0' && c <= '9'; }

// The first line of a description for the signature list.
std::string summary(std::string_view d) {
  // This looks for a backslash followed by the letter n, as left behind by doubly escaped text;
  // real line breaks are handled by the second search. Cutting at both keeps each tool on one line
  // of the list.
  size_t cut = d.find("\\n");
  if (cut != std::string_view::npos) d = d.substr(0, cut);
  cut = d.find_first_of("\n\r");
  if (cut != std::string_view::npos) d = d.substr(0, cut);
  d = str::TrimSpace(d);
  if (utf8::RuneCount(d) <= kSummaryRunes) return std::string(d);
  // Cuts by runes, not bytes, so a multi-byte character is never split. A 200-rune line becomes 90
  // runes plus the ellipsis.
  return std::string(utf8::PrefixRunes(d, kSummaryRunes)) + "…";
}

// --- searching ----------------------------------------------------------------------

struct Found {
  // Points into the catalog that discover is scanning, so it is valid only while that catalog is
  // alive.
  const Tool* tool;
  int64_t score;
};

// Lowercases the query and splits it at whitespace, underscores and hyphens, so "Read_file" gives
// "read" and "file". Runs of separators yield no empty terms, which matters because an empty term
// would be contained in every tool. Working byte by byte is fine since the separators are ASCII
// and cannot occur inside a multi-byte UTF-8 character.
std::vector<std::string> terms(std::string_view query) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : utf8::ToLower(query)) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f' || c == '_' ||
        c == '-') {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before being reused.
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

struct SearchArgs {
  std::string query;
  // Zero stands for "not given" and is replaced by the default in the search handler.
  int64_t limit = 0;
  NORVEL_JSON_FIELDS(json::Field("query", &SearchArgs::query),
                     json::Field("limit", &SearchArgs::limit));
};

struct DescribeArgs {
  std::string name;
  NORVEL_JSON_FIELDS(json::Field("name", &DescribeArgs::name));
};

}  // namespace

// Maps a tool name to ASCII letters, digits and underscores. Each other character becomes one
// underscore, and outer underscores are then trimmed: "web-search" gives "web_search", while a
// name made only of Chinese characters trims to nothing and falls back to "tool". Different names
// can therefore collide, which AssignIdentifiers resolves.
std::string Identifier(std::string_view name) {
  std::string out;
  size_t i = 0;
  while (i < name.size()) {
    char c = name[i];
    size_t j = i;
    utf8::Decode(name, &j);
    // Guarantees progress even if decoding leaves the position unchanged; otherwise the loop would
    // never end.
    if (j == i) j = i + 1;
    if (asciiLetter(c) || c == '_' || (asciiDigit(c) && i > 0)) {
      out.push_back(c);
    } else {
      out.push_back('_');
    }
    i = j;
  }
  std::string_view t = str::Trim(out, "_");
  if (t.empty()) return "tool";
  return std::string(t);
}

// Copies the list and gives each tool a unique Ident. Earlier entries win the plain name: "a-b",
// "a_b" and "a.b" in that order become a_b, a_b_2 and a_b_3. Reordering the input can thus change
// which tool a script reaches under a given name.
std::vector<Tool> AssignIdentifiers(const std::vector<Tool>& list) {
  std::vector<Tool> out = list;
  std::set<std::string> taken;
  for (Tool& t : out) {
    std::string base = Identifier(t.Name);
    std::string id = base;
    // Tests every candidate against the taken set, because a suffixed form such as a_b_2 may
    // already belong to a tool whose own name maps to it.
    for (int n = 2; taken.count(id); n++) id = base + "_" + std::to_string(n);
    taken.insert(id);
    t.Ident = id;
  }
  return out;
}

std::string Description(const std::vector<Tool>& catalog) {
  std::vector<const Tool*> sorted;
  sorted.reserve(catalog.size());
  for (const Tool& t : catalog) sorted.push_back(&t);
  // Sorting pointers by Ident leaves the caller's catalog untouched and makes the text independent
  // of catalog order, given the same identifiers.
  std::stable_sort(sorted.begin(), sorted.end(),
                   [](const Tool* a, const Tool* b) { return a->Ident < b->Ident; });
  std::string out(kGuide);
  out += str::Sprintf("Available tools (%zu in total):\n", catalog.size());
  for (size_t i = 0; i < sorted.size() && i < kListed; i++) {
    const Tool& t = *sorted[i];
    out += "- tools." + t.Ident + "(" + RenderType(t.Schema) + ")";
    std::string line = summary(t.Description);
    if (!line.empty()) out += " — " + line;
    out += "\n";
  }
  if (sorted.size() > kListed) {
    size_t r = sorted.size() - kListed;
    std::vector<std::string> sample;
    if (r > 10) {
      for (size_t k = 0; k < 10; k++) {
        // Spreads ten samples evenly over the unlisted tools, including the first and the last.
        // With r = 28 the indexes are 40, 43, 46 and so on up to 67. Since r is at least 11 here,
        // the step exceeds one and no tool is repeated.
        sample.push_back("tools." + sorted[kListed + (r - 1) * k / 9]->Ident);
      }
    } else {
      for (size_t k = 0; k < r; k++) sample.push_back("tools." + sorted[kListed + k]->Ident);
    }
    out += str::Sprintf(
        "…and %zu more without signatures listed, e.g. %s. Search ALL_TOOLS by name or "
        "description to find the full name, then use tools.tool_describe({name}) for its full "
        "parameters before calling it.\n",
        r, str::Join(sample, ", ").c_str());
  }
  return out;
}

// Serves both lookups. A non-empty name selects by exact, case-sensitive Ident and ignores the
// score; otherwise tools are kept only if the query scores above zero. An unmatched name is an
// error, whereas an unmatched query returns an empty "tools" array.
Result<std::string> discover(const Runtime& rt, const Context& ctx, std::string_view query,
                             std::string_view name, size_t limit) {
  auto catalog = rt.toolsFor(ctx);
  std::vector<std::string> words = terms(query);
  std::string whole = utf8::ToLower(query);
  std::vector<Found> found;
  for (const Tool& t : *catalog) {
    if (!name.empty() && t.Ident != name) continue;
    std::string id = utf8::ToLower(t.Ident);
    std::string desc = utf8::ToLower(t.Description);
    int64_t score = 0;
    for (const auto& w : words) {
      // A hit in the identifier outweighs one in the description, and the whole query equal to the
      // identifier adds 20. For a tool read_file described as "Read a file", the query "read file"
      // scores 10 and "read_file" scores 30.
      if (str::Contains(id, w)) score += 4;
      if (str::Contains(desc, w)) score += 1;
    }
    if (!whole.empty() && id == whole) score += 20;
    if (!name.empty() || score > 0) found.push_back({&t, score});
  }
  if (!name.empty() && found.empty()) return Error::New("unknown tool: " + std::string(name));
  std::stable_sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    // Best score first, with Ident breaking ties so that equal scores come out in a predictable
    // order. This must precede the truncation, or good matches could be dropped.
    return a.score != b.score ? a.score > b.score : a.tool->Ident < b.tool->Ident;
  });
  if (found.size() > limit) found.resize(limit);
  json::Writer w;
  w.BeginObject().Key("tools").BeginArray();
  for (const Found& f : found) {
    const Tool& t = *f.tool;
    // The schema is written into the output as raw JSON, so an empty or invalid one is replaced by
    // an empty object to keep the whole reply parseable.
    std::string schema = t.Schema.empty() || json::Validate(t.Schema) ? "{}" : t.Schema;
    w.BeginObject()
        .Key("name")
        .String(t.Ident)
        .Key("description")
        .String(t.Description)
        .Key("declaration")
        .String("tools." + t.Ident + "(" + RenderType(t.Schema) + "): Promise<unknown>")
        .Key("inputSchema")
        .RawValue(schema)
        .EndObject();
  }
  w.EndArray().EndObject();
  return w.Take();
}

// The returned handlers hold a raw pointer to this Runtime, which must outlive them. They fetch
// the catalog when called, not when created.
std::vector<Tool> Runtime::DiscoveryTools() {
  Runtime* rt = this;
  Tool search;
  search.ParallelSafe = true;
  search.Name = search.Ident = "tool_search";
  search.Description =
      "Find tools by name or description and read their complete parameter declarations before "
      "calling them.";
  search.Schema =
      "{\"type\":\"object\",\"properties\":{\"query\":{\"type\":\"string\"},\"limit\":{\"type\":"
      "\"integer\",\"minimum\":1,\"maximum\":20}},\"required\":[\"query\"]}";
  search.Call = [rt](const Context& ctx, std::string_view args) -> tools::ToolOutput {
    SearchArgs a;
    // Empty arguments are read as an empty object, so the caller gets the specific message about
    // the missing query instead of a JSON parse error.
    if (Error e = json::Unmarshal(args.empty() ? std::string_view("{}") : args, a)) return e;
    if (str::TrimSpace(a.query).empty()) return Error::New("query must not be empty");
    if (a.limit == 0) a.limit = kDefaultLimit;
    // The range check has to come before the cast to size_t, where a negative limit would turn
    // into a huge one.
    if (a.limit < 1 || a.limit > kMaxLimit) return Error::New("limit must be between 1 and 20");
    auto r = discover(*rt, ctx, a.query, "", static_cast<size_t>(a.limit));
    if (!r.ok()) return r.error();
    return *r;
  };
  Tool describe;
  describe.ParallelSafe = true;
  describe.Name = describe.Ident = "tool_describe";
  describe.Description =
      "Get the full description, JSON input schema and TypeScript declaration for one exact "
      "callable name.";
  describe.Schema =
      "{\"type\":\"object\",\"properties\":{\"name\":{\"type\":\"string\"}},\"required\":["
      "\"name\"]}";
  describe.Call = [rt](const Context& ctx, std::string_view args) -> tools::ToolOutput {
    DescribeArgs a;
    if (Error e = json::Unmarshal(args.empty() ? std::string_view("{}") : args, a)) return e;
    if (a.name.empty()) return Error::New("name must not be empty");
    // Accepts the name as it is written in scripts and in the listing, so "tools.read_file" and
    // "read_file" find the same tool.
    std::string name(str::TrimPrefix(a.name, "tools."));
    auto r = discover(*rt, ctx, "", name, 1);
    if (!r.ok()) return r.error();
    return *r;
  };
  return {search, describe};
}

}  // namespace norvel::codemode
