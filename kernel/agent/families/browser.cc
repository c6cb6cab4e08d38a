// Browser tools: the host owns the browser, the kernel only turns each call
// into one "browser/request", asks for approval where the policy wants it
// and hands the host's text and screenshot to the model.
#include "agent/families/families.h"
#include "agent/families/tool_args.h"
#include "agent/session.h"
#include "base/base64.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "i18n/i18n.h"
#include "tools/env.h"

namespace norvel::agent {

namespace {

using protocol::BrowserCondition;
using protocol::BrowserRequestParams;
using protocol::BrowserStep;
using Built = Result<BrowserRequestParams>;

// Decodes with the kernel's usual options; any failure reads the same.
template <class T>
Error decodeLoose(std::string_view args, T& out) {
  // Empty arguments count as an empty object, so a missing field reaches the caller's own check:
  // "" given to browser_navigate ends in the url message, not this one. Unknown members are
  // ignored and names match in either letter case, but a wrong type, such as the string "3" for an
  // index, fails here.
  if (json::Unmarshal(orEmptyObject(args), out)) return i18n::E("参数不是合法 JSON 对象");
  return Error();
}

// Index stays 0 and the session and turn ids stay empty; the registered handler fills in the ids
// just before sending. A builder that must tell "no element" from element 0 has to set Index to -1
// itself.
BrowserRequestParams request(std::string_view action) {
  BrowserRequestParams p;
  p.Action = std::string(action);
  return p;
}

// Quoting the description escapes it, so a quote or backslash in the text can't break the JSON
// fragment that goes into the schema.
std::string integerProp(std::string_view description) {
  return "{\"type\":\"integer\",\"description\":" + json::Quote(description) + "}";
}

// Members of a strict object: every name must match a field (ignoring
// case, as decoding does).
Error checkMembers(json::ValueRef v, std::initializer_list<std::string_view> known) {
  // A value that is not an object has no names to check and passes; the callers decode the same
  // value afterwards, and that step judges its type.
  if (!v.IsObject()) return Error();
  for (auto m : v.GetMembers()) {
    std::string name = m.Name();
    bool found = false;
    // The folded comparison has to stay in step with decoding:
    // {"Steps":[{"Action":"click","Index":1}]} is accepted, so an exact match here would refuse
    // input that the decoder understands.
    for (std::string_view k : known) found = found || k == name || utf8::EqualFold(k, name);
    if (!found) return Error::New("json: unknown field " + json::Quote(name));
  }
  return Error();
}

// Both the arguments of wait and verify and the expect object of a batch go through this list. A
// new condition field must be added here as well as in conditionProps, or the schema offers a
// member that is then refused.
Error checkCondition(json::ValueRef v) {
  return checkMembers(v, {"kind", "selector", "value", "timeout_ms"});
}

// Workflow tools parse to a document first, because the typed decode ignores unknown names and
// they have to be looked for beforehand. Empty arguments become an empty object here too, so
// browser_wait with "" fails on its missing condition, not on its JSON.
Result<json::Document> parseWorkflow(std::string_view args) {
  auto doc = json::Document::ParseView(orEmptyObject(args));
  if (!doc.ok()) return Error::New("invalid browser workflow JSON");
  return doc;
}

// These limits tell the model what to send; validateBrowserCondition enforces the same numbers
// (300, 500 and 100 to 8000) and the kinds. Change both together, or the model is told one range
// and held to another.
std::map<std::string, std::string> conditionProps() {
  return {
      {"kind", R"({"type":"string","enum":["visible","enabled","text_contains","url_contains"]})"},
      {"selector",
       R"({"type":"string","maxLength":300,"description":"CSS selector, required for visible/enabled and optional for text_contains"})"},
      {"value",
       R"({"type":"string","maxLength":500,"description":"Required literal substring for text_contains or url_contains"})"},
      {"timeout_ms",
       R"({"type":"integer","minimum":100,"maximum":8000,"description":"Maximum wait in milliseconds (1000 for standalone checks, 3000 for batch expect). Extend only when a known update takes longer."})"},
  };
}

// The fields of one element action, shared by the single tools and the
// steps of a batch.
std::string describeStep(std::string_view action, int64_t index, const std::string& text,
                         const std::string& value) {
  // The Chinese text is also the lookup key for the translation, so rewording it here without
  // updating the catalogue loses the other languages. With the English locale, index 1 and text
  // "hi" give "Type into element 1: hi".
  if (action == "type") return i18n::D("在 {index} 号元素里输入：{text}", {"index", index, "text", text});
  if (action == "click") return i18n::D("点击 {index} 号元素", {"index", index});
  if (action == "select") {
    return i18n::D("在 {index} 号下拉框里选：{value}", {"index", index, "value", value});
  }
  // Not reached from the batch builder's output or from describeBrowserAction's own branch, since
  // both let through just the three names above; another name would be shown as it is.
  return std::string(action);
}

}  // namespace

// --- builders ---------------------------------------------------------------------------

Built indexAction(std::string_view args, std::string_view action) {
  struct Args {
    // An optional keeps a missing index apart from index 0, which is a legal value for these
    // single tools.
    std::optional<int64_t> index;
    NORVEL_JSON_FIELDS(json::Field("index", &Args::index, json::Optional));
  } a;
  NORVEL_RETURN_IF_ERROR(decodeLoose(args, a));
  // Zero passes and -1 is refused with the same message as a missing index. Batches are stricter
  // and start at 1.
  if (!a.index || *a.index < 0) return i18n::E("必须给出编号列表里的 index");
  BrowserRequestParams p = request(action);
  p.Index = *a.index;
  return p;
}

// Checks shape but not meaning: syntax, then member names, then field types. Lengths, the timeout
// range and the fit of kind with selector and value are left to validateBrowserCondition, which
// callers must run next.
Result<BrowserCondition> decodeBrowserConditionStrict(std::string_view args) {
  NORVEL_ASSIGN_OR_RETURN(json::Document doc, parseWorkflow(args));
  NORVEL_RETURN_IF_ERROR(checkCondition(doc.Root()));
  BrowserCondition c;
  NORVEL_RETURN_IF_ERROR(json::Decode(doc.Root(), c));
  return c;
}

// Member names are checked at three depths (the workflow, its expect object and the steps) before
// the typed decode, which would drop a misspelled name without a word. A workflow without steps
// decodes to an empty list and is refused later by buildBrowserBatch.
Result<BrowserWorkflow> decodeBrowserWorkflow(std::string_view args) {
  NORVEL_ASSIGN_OR_RETURN(json::Document doc, parseWorkflow(args));
  json::ValueRef root = doc.Root();
  NORVEL_RETURN_IF_ERROR(checkMembers(root, {"steps", "expect"}));
  struct Workflow {
    std::vector<BrowserStep> steps;
    std::optional<BrowserCondition> expect;
    NORVEL_JSON_FIELDS(json::Field("steps", &Workflow::steps),
                       json::Field("expect", &Workflow::expect, json::Optional));
  } w;
  if (root.IsObject()) {
    for (auto m : root.GetMembers()) {
      // Folded like the name check above, so "Expect" gets its members checked too. After that
      // check the other branch can only be "steps".
      if (utf8::EqualFold(m.Name(), "expect")) {
        NORVEL_RETURN_IF_ERROR(checkCondition(m.value));
      } else if (m.value.IsArray()) {
        // Elements that are not objects slip through checkMembers and are left to the typed decode
        // below, as is a "steps" value that is not an array.
        for (json::ValueRef step : m.value.GetElements()) {
          NORVEL_RETURN_IF_ERROR(checkMembers(step, {"action", "index", "text", "value"}));
        }
      }
    }
  }
  NORVEL_RETURN_IF_ERROR(json::Decode(root, w));
  return BrowserWorkflow{std::move(w.steps), std::move(w.expect)};
}

Error validateBrowserCondition(const BrowserCondition& c) {
  // Zero stands for "no timeout given" and is left out of the encoded request, so it passes
  // although it lies below the minimum. Otherwise 100 and 8000 are both allowed, while 50 and 9000
  // are refused.
  bool timeoutOK = c.TimeoutMS == 0 || (c.TimeoutMS >= 100 && c.TimeoutMS <= 8000);
  // Lengths are counted in code points, not bytes: 300 Chinese characters fit in a selector
  // although they take 900 bytes in UTF-8. Bounds come first, so an overlong selector gets this
  // message even when the kind is wrong as well.
  if (!timeoutOK || utf8::RuneCount(c.Selector) > 300 || utf8::RuneCount(c.Value) > 500) {
    return Error::New("browser condition exceeds its bounds");
  }
  // Trimming serves the blank test alone; the condition itself goes to the host with its spaces,
  // since a literal substring may need them.
  bool selector = !str::TrimSpace(c.Selector).empty();
  bool value = !str::TrimSpace(c.Value).empty();
  // Starting from false makes an unknown kind such as "focused" fail along with the bad
  // combinations. A text match may be narrowed by a selector, but a URL match may not have one.
  bool ok = false;
  if (c.Kind == "visible" || c.Kind == "enabled") ok = selector && !value;
  if (c.Kind == "text_contains") ok = value;
  if (c.Kind == "url_contains") ok = value && !selector;
  if (!ok) {
    return Error::New(
        "browser condition requires a selector for visible/enabled or a value for "
        "text_contains/url_contains");
  }
  return Error();
}

// Shared by wait and verify, which take the same arguments and differ in the action name alone.
Built buildBrowserCondition(std::string_view args, std::string_view action) {
  NORVEL_ASSIGN_OR_RETURN(BrowserCondition c, decodeBrowserConditionStrict(args));
  NORVEL_RETURN_IF_ERROR(validateBrowserCondition(c));
  BrowserRequestParams p = request(action);
  p.Condition = std::move(c);
  return p;
}

// The whole batch is checked before a request exists, so one bad step, wherever it stands, means
// that no step runs.
Built buildBrowserBatch(std::string_view args) {
  NORVEL_ASSIGN_OR_RETURN(BrowserWorkflow w, decodeBrowserWorkflow(args));
  // A missing "steps" arrives here as an empty list and gets the same message as nine steps.
  if (w.Steps.empty() || w.Steps.size() > 8) return Error::New("browser_batch requires 1–8 steps");
  for (const BrowserStep& s : w.Steps) {
    // This tests the range alone; whether the number exists on the page is for the host to find
    // out. It runs before the action is looked at, so a scroll step with index 0 is refused for
    // its index.
    if (s.Index < 1 || s.Index > 150) {
      return Error::New("batch step index must be an element number from the latest snapshot");
    }
    if (s.Action == "type") {
      // Text is optional in a step so that "" can be told from nothing: an empty text is a valid
      // way to clear a field, a missing one is refused. The limit counts code points, so 2048 pass
      // and 2049 fail.
      if (!s.Text || utf8::RuneCount(*s.Text) > 2048 || !s.Value.empty()) {
        return Error::New("type requires text of at most 2048 characters");
      }
    } else if (s.Action == "click") {
      // Even an empty text is refused, because its presence counts. Value is a plain string, so an
      // empty value looks the same as none and passes.
      if (s.Text || !s.Value.empty()) return Error::New("click takes only an index");
    } else if (s.Action == "select") {
      // A blank value is refused, but one like " x " is sent with its spaces kept.
      if (str::TrimSpace(s.Value).empty() || utf8::RuneCount(s.Value) > 256 || s.Text) {
        return Error::New("select requires a value of at most 256 characters");
      }
    } else {
      return Error::New("batch only supports click, type, and select");
    }
  }
  // Runs before the moves below, which leave w without its steps and condition.
  if (w.Expect) NORVEL_RETURN_IF_ERROR(validateBrowserCondition(*w.Expect));
  BrowserRequestParams p = request("batch");
  p.Steps = std::move(w.Steps);
  p.Condition = std::move(w.Expect);
  return p;
}

// --- the tool table ------------------------------------------------------------------------

std::vector<browserToolSpec> browserActionTools() {
  // The arguments are not even parsed, so broken JSON sent to a tool without parameters still
  // works. The lambda keeps its own copy of the action name because it outlives this call.
  auto none = [](std::string_view action) {
    return [a = std::string(action)](std::string_view) -> Built { return request(a); };
  };
  // The order of these entries becomes the order of registration, and a test pins it.
  std::vector<browserToolSpec> out;
  out.push_back(
      {"browser_navigate",
       "Open a URL (http/https) in the browser. Once it loads, returns the page title and a "
       "numbered list of interactive elements; then act on them by number. For a download "
       "requiring a saved path or receipt, use browser_download on the link. When the user's own "
       "browser is in use, the page opens in a background Norvel tab and doesn't switch away from "
       "the page the user is looking at.",
       schemaOf({{"url", tools::StringProp("Full URL, including https://")}}, {"url"}),
       tools::kEffectExternal, [](std::string_view args) -> Built {
         struct Args {
           std::string url;
           NORVEL_JSON_FIELDS(json::Field("url", &Args::url));
         } a;
         NORVEL_RETURN_IF_ERROR(decodeLoose(args, a));
         // The view points into a.url, so it must be copied into the request before a goes out of
         // scope. Here the trimmed text is sent, unlike in select and key, where trimming serves
         // the blank test alone.
         std::string_view url = str::TrimSpace(a.url);
         if (url.empty()) return i18n::E("url 不能为空");
         BrowserRequestParams p = request("navigate");
         p.URL = std::string(url);
         return p;
       }});
  out.push_back({"browser_snapshot",
                 "Re-read the current page: title, URL, scroll position, and numbered interactive "
                 "elements. Reuse the snapshot from the latest action unless the page has since "
                 "changed or no snapshot was returned.",
                 schemaOf({}), tools::kEffectRead, none("snapshot")});
  // Click and download share this schema because they share indexAction as their builder.
  std::string indexSchema = schemaOf(
      {{"index", integerProp("Element number from the browser_snapshot / browser_navigate list")}},
      {"index"});
  out.push_back({"browser_click",
                 "Click one element from the numbered list for page interactions. For a file "
                 "download that needs a saved path or receipt, call browser_download instead. "
                 "Returns the updated snapshot with visible page text. If login opens a separate "
                 "tab in the external browser, use browser_tabs and browser_use_tab to select it. "
                 "If a popup closes, use the returned opener snapshot to verify the result without "
                 "repeating the submission. If it answers the task, reply directly.",
                 indexSchema, tools::kEffectWrite,
                 [](std::string_view args) { return indexAction(args, "click"); }});
  out.push_back({"browser_download",
                 "Use this for file downloads that require the actual local filename or path. "
                 "Download a numbered direct HTTP(S) link exactly once and wait for the browser's "
                 "receipt. Script-only buttons and forms cannot supply a verified receipt. If the "
                 "receipt is unavailable, check the browser downloads before retrying.",
                 indexSchema, tools::kEffectWrite,
                 [](std::string_view args) { return indexAction(args, "download"); }});
  out.push_back(
      {"browser_type",
       "Type text into an input (by number): clears it first, then types. With submit=true, "
       "presses Enter afterwards to submit.",
       schemaOf({{"index", integerProp("Element number")},
                 {"text", tools::StringProp("Text to enter")},
                 {"submit", R"({"type":"boolean","description":"Press Enter after typing"})"}},
                {"index", "text"}),
       tools::kEffectWrite, [](std::string_view args) -> Built {
         struct Args {
           std::optional<int64_t> index;
           std::string text;
           bool submit = false;
           NORVEL_JSON_FIELDS(json::Field("index", &Args::index, json::Optional),
                              json::Field("text", &Args::text),
                              json::Field("submit", &Args::submit));
         } a;
         NORVEL_RETURN_IF_ERROR(decodeLoose(args, a));
         // A given index is passed on as it is, and text may be empty or absent, which leaves
         // nothing to type after the clearing. Submit stays false unless asked for.
         if (!a.index) return i18n::E("必须给出 index");
         BrowserRequestParams p = request("type");
         p.Index = *a.index;
         p.Text = a.text;
         p.Submit = a.submit;
         return p;
       }});
  out.push_back(
      {"browser_select",
       "Choose an option in a select (by number), matched by option text or value. Returns the "
       "updated snapshot, including after navigation. Use its new controls directly.",
       schemaOf({{"index", integerProp("Number of the select")},
                 {"value", tools::StringProp("Text or value of the option to choose")}},
                {"index", "value"}),
       tools::kEffectWrite, [](std::string_view args) -> Built {
         struct Args {
           std::optional<int64_t> index;
           std::string value;
           NORVEL_JSON_FIELDS(json::Field("index", &Args::index, json::Optional),
                              json::Field("value", &Args::value));
         } a;
         NORVEL_RETURN_IF_ERROR(decodeLoose(args, a));
         // The value is sent untrimmed, so " v " reaches the host with its spaces.
         if (!a.index || str::TrimSpace(a.value).empty()) return i18n::E("必须给出 index 与 value");
         BrowserRequestParams p = request("select");
         p.Index = *a.index;
         p.Value = a.value;
         return p;
       }});
  out.push_back(
      {"browser_scroll",
       "Scroll the page. Pass dy (pixels, positive scrolls down; one screen is about 800), or "
       "pass index to scroll to an element.",
       schemaOf({{"dy", integerProp("Vertical scroll amount; positive scrolls down")},
                 {"index", integerProp("Scroll to the element with this number")}}),
       tools::kEffectWrite, [](std::string_view args) -> Built {
         struct Args {
           int64_t dy = 0;
           std::optional<int64_t> index;
           NORVEL_JSON_FIELDS(json::Field("dy", &Args::dy),
                              json::Field("index", &Args::index, json::Optional));
         } a;
         NORVEL_RETURN_IF_ERROR(decodeLoose(args, a));
         // A dy of 0 counts as not given, so {"dy":0} alone is refused, while {"dy":0,"index":0}
         // is a valid scroll to element 0.
         if (a.dy == 0 && !a.index) return i18n::E("给 dy 或 index 其中一个");
         BrowserRequestParams p = request("scroll");
         p.DY = a.dy;
         // The request's index is a plain number and 0 is a usable element, so -1 marks scrolling
         // by pixels. describeBrowserAction relies on this sign: without it, dy 300 would be
         // announced as a scroll to element 0.
         p.Index = a.index.value_or(-1);
         return p;
       }});
  out.push_back({"browser_back", "Go back one page in the browser.", schemaOf({}),
                 tools::kEffectWrite, none("back")});
  out.push_back(
      {"browser_key",
       "Press a key at the page's current focus: Enter, Escape, Tab, ArrowDown, PageDown, etc.",
       schemaOf({{"key", tools::StringProp("Key name")}}, {"key"}), tools::kEffectWrite,
       [](std::string_view args) -> Built {
         struct Args {
           std::string key;
           NORVEL_JSON_FIELDS(json::Field("key", &Args::key));
         } a;
         NORVEL_RETURN_IF_ERROR(decodeLoose(args, a));
         if (str::TrimSpace(a.key).empty()) return i18n::E("key 不能为空");
         BrowserRequestParams p = request("key");
         p.Keys = a.key;
         return p;
       }});
  out.push_back({"browser_extract",
                 "Extract the main content of the current page as plain text (navigation and "
                 "scripts removed), for reading articles, tables and search results. Long pages "
                 "are cut off after the first part; to read further, scroll first and extract "
                 "again.",
                 schemaOf({}), tools::kEffectRead, none("extract")});
  out.push_back({"browser_tabs",
                 "List the tabs open in the user's browser (number, title, URL, with the one the "
                 "user is viewing marked). When the user says \"on the page I'm on\" or \"the form "
                 "I have open\", use this to find that tab first, then call browser_use_tab.",
                 schemaOf({}), tools::kEffectRead, none("tabs")});
  out.push_back(
      {"browser_use_tab",
       "Take over a tab already open in the user's browser; subsequent snapshots, clicks and "
       "typing act on it. It is the user's own page, signed in with their accounts — use this "
       "only when the user explicitly asks you to work on it. To open a URL normally, use "
       "browser_navigate, which opens it in Norvel's own background tab without disturbing the "
       "user.",
       schemaOf({{"tabId", integerProp("Tab number from browser_tabs")}}, {"tabId"}),
       tools::kEffectExternal, [](std::string_view args) -> Built {
         struct Args {
           std::optional<int64_t> tabId;
           NORVEL_JSON_FIELDS(json::Field("tabId", &Args::tabId, json::Optional));
         } a;
         NORVEL_RETURN_IF_ERROR(decodeLoose(args, a));
         // Unlike element numbers, tab numbers start at 1, so 0 is refused together with a missing
         // one.
         if (!a.tabId || *a.tabId <= 0) return i18n::E("必须给出 browser_tabs 列出的 tabId");
         BrowserRequestParams p = request("use_tab");
         p.TabID = *a.tabId;
         // Marks that no element is meant, since the default 0 could be read as one.
         p.Index = -1;
         return p;
       }});
  out.push_back({"browser_screenshot",
                 "Take a screenshot of the browser's current page. Use it when the numbered list "
                 "can't show layout, charts or CAPTCHAs; otherwise browser_snapshot is cheaper.",
                 schemaOf({}), tools::kEffectRead, none("screenshot")});
  return out;
}

std::vector<browserToolSpec> browserWorkflowTools() {
  // The arguments of wait and verify are the batch's expect object.
  std::string condition = schemaOf(conditionProps(), {"kind"});
  // The limits in this text (1 to 8 steps, index 1 to 150, 2048 and 256 characters) are repeated
  // in buildBrowserBatch, which does the enforcing. Keep the two in step.
  std::string batchSchema = schemaOf(
      {{"steps",
        R"({"type":"array","minItems":1,"maxItems":8,"items":{"type":"object","additionalProperties":false,"required":["action","index"],"properties":{"action":{"type":"string","enum":["type","select","click"]},"index":{"type":"integer","minimum":1,"maximum":150},"text":{"type":"string","maxLength":2048,"description":"Replacement text for type"},"value":{"type":"string","maxLength":256,"description":"Option label or value for select"}}}})"},
       {"expect", condition}},
      {"steps"});
  std::vector<browserToolSpec> out;
  out.push_back(
      {"browser_batch",
       "Group two or more known type/select/click steps on the same snapshot (up to eight), or "
       "use one action with an expected result. Put the final submit or navigation click last. "
       "The batch waits for the original targets and stops if they change. Prefer expect for a "
       "known result and use the returned snapshot, visible text, and matched evidence directly. "
       "Once Verification matched and the result answers the task, reply without another wait, "
       "verify, snapshot, extract, or screenshot. Never retry a partially completed batch "
       "blindly.",
       batchSchema, tools::kEffectWrite, [](std::string_view args) { return buildBrowserBatch(args); }});
  out.push_back(
      {"browser_wait",
       "Wait only for a known asynchronous change still missing from the last result. Match a "
       "known CSS selector, visible text, or URL substring; avoid guessed selectors and URLs. "
       "Navigation actions and batches already wait for their own results. Use the returned "
       "snapshot when the condition matches; on timeout inspect the returned state instead of "
       "repeating the wait.",
       condition, tools::kEffectRead,
       [](std::string_view args) { return buildBrowserCondition(args, "wait"); }});
  out.push_back(
      {"browser_verify",
       "Check a specific observable result that is still missing from prior tool output. If a "
       "batch already matched expect or the latest tool result visibly answers the task, use that "
       "evidence and reply. Match known visible text, a visible/enabled CSS selector, or a URL "
       "substring; returns the observed evidence and snapshot.",
       condition, tools::kEffectRead,
       [](std::string_view args) { return buildBrowserCondition(args, "verify"); }});
  return out;
}

// --- texts -------------------------------------------------------------------------------

std::string describeBrowserAction(const BrowserRequestParams& req) {
  const std::string& a = req.Action;
  if (a == "key") return i18n::D("按键：{keys}", {"keys", req.Keys});
  if (a == "type" || a == "click" || a == "select") {
    return describeStep(a, req.Index, req.Text, req.Value);
  }
  if (a == "scroll") {
    // The sign decides: a negative index means pixels. When a call gives both dy and index, the
    // text names the element.
    if (req.Index < 0) return i18n::D("滚动 {dy} 像素", {"dy", req.DY});
    return i18n::D("滚到 {index} 号元素", {"index", req.Index});
  }
  if (a == "use_tab") return i18n::D("接管你浏览器里的标签页 {tab}", {"tab", req.TabID});
  if (a == "navigate") return i18n::D("打开 {url}", {"url", req.URL});
  // One line per step in running order, so the user approves the full sequence at once and not
  // just its first action.
  if (a == "batch") {
    std::vector<std::string> lines;
    for (const auto& s : req.Steps) {
      lines.push_back(describeStep(s.Action, s.Index, s.Text.value_or(""), s.Value));
    }
    return str::Join(lines, "\n");
  }
  // Actions without details to show, such as screenshot or wait, appear under their bare name.
  return a;
}

std::string browserApprovalReason(const BrowserRequestParams& req) {
  // Taking over a tab gets its own reason because the approval also covers what follows: later
  // clicks and typing land in the user's signed-in page.
  if (req.Action == "use_tab") {
    return i18n::D("接管的是你自己打开的页面：之后的点击、输入都作用在它上面，用的是你的登录");
  }
  return i18n::D("在浏览器里操作（设置 → 浏览器里选的那个：Norvel 自带的窗口，或你自己的浏览器）");
}

// --- the session's side ----------------------------------------------------------------------

tools::ToolOutput Session::runBrowserAction(const Context& ctx, tools::Env& env,
                                            const tools::Effect& effect, Emitter& em,
                                            const BrowserRequestParams& req) {
  // Approval has to come before the host request, since a browser action can't be taken back. A
  // refusal returns from here and nothing is sent. Whether the user is asked at all depends on the
  // effect and the policy in env.
  NORVEL_RETURN_IF_ERROR(env.requestApprovalScoped(
      ctx, effect, std::string(tools::kApprovalKindTool), i18n::D("浏览器 {action}", {"action", req.Action}),
      describeBrowserAction(req), browserApprovalReason(req), ""));
  NORVEL_ASSIGN_OR_RETURN(protocol::BrowserResult r, em.RequestBrowser(ctx, req));
  // Two kinds of failure end up as tool errors: a request that did not get through, returned by
  // the line above with its own message, and an action the host reports as failed, whose text
  // becomes the message.
  if (r.Failed) return Error::New(r.Text);
  if (!r.ImageBase64.empty()) {
    // Decoded before the text is returned, so a damaged screenshot turns the whole call into an
    // error and attaches nothing. The image travels beside the text, through env.
    Result<std::string> image = base64::StrictStdDecode(r.ImageBase64);
    if (!image.ok()) return Error::Wrap(i18n::D("截图数据损坏") + ": ", image.error());
    env.Attach(std::move(image).value());
  }
  // Gives the model a clear sign of success where an empty result could be taken for a failure.
  if (r.Text.empty()) return i18n::D("已执行。");
  return r.Text;
}

Error Session::registerBrowserTools() {
  {
    // The lock covers the reading of the flag and is released before the tables are built and
    // registered.
    MutexLock g(mu);
    // A disabled browser is not an error; the session simply has no browser tools.
    if (!config_.EnableBrowser) return Error();
  }
  std::vector<browserToolSpec> specs = browserActionTools();
  for (auto& w : browserWorkflowTools()) specs.push_back(std::move(w));
  for (auto& spec : specs) {
    tools::Tool t;
    t.Name = spec.name;
    t.Description = spec.description;
    t.Schema = spec.schema;
    t.Effect = spec.effect;
    // The builder and effect are copied because spec belongs to a local vector that is gone when
    // the tool runs. The session is captured as a bare pointer, so the handler must not be called
    // after the session ends.
    t.Handler = [this, build = spec.build, effect = spec.effect](
                    const Context& ctx, std::string_view args, tools::Env& env) -> tools::ToolOutput {
      // Building comes before the emitter check, so bad arguments are reported as such even when
      // no turn is running.
      NORVEL_ASSIGN_OR_RETURN(BrowserRequestParams req, build(args));
      req.SessionID = env.SessionID;
      req.TurnID = env.TurnID;
      // Holding a shared pointer keeps the emitter alive until the host answers, even if the
      // session lets go of it meanwhile.
      std::shared_ptr<Emitter> em = currentEmitter();
      if (!em) return i18n::E("没有进行中的轮次，无法操作浏览器");
      return runBrowserAction(ctx, env, effect, *em, req);
    };
    // The first registration that fails ends the loop and its error goes to the caller.
    NORVEL_RETURN_IF_ERROR(registry_->Register(std::move(t)));
  }
  return Error();
}

}  // namespace norvel::agent
