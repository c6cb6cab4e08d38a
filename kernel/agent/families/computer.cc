// Computer-use tools: definitions from a table compiled into the kernel,
// each offered only on the platforms it lists. The host's driver does the
// work; the kernel checks the arguments, asks for approval and hands the
// host's text and screenshot to the model.
#include "agent/families/families.h"
#include "agent/families/tool_args.h"
#include "agent/internal.h"
#include "agent/session.h"
#include "base/base64.h"
#include "base/strings.h"
#include "i18n/i18n.h"
#include "tools/env.h"

// The array is declared without a length, so its size has to come from the second symbol. C
// linkage keeps both names unmangled for whatever defines them.
extern "C" const char norvel_computer_tools[];
extern "C" const unsigned long norvel_computer_tools_size;

namespace norvel::agent {

// Parses the table anew on each call and keeps the matching entries in table order. A table that
// does not parse is returned as an error, not as an empty list.
Result<std::vector<computerToolSpec>> computerToolSpecs(std::string_view platform) {
  std::vector<computerToolSpec> all;
  NORVEL_RETURN_IF_ERROR(
      json::Unmarshal(std::string_view(norvel_computer_tools, norvel_computer_tools_size), all));
  std::vector<computerToolSpec> kept;
  for (auto& spec : all) {
    // An empty platform list means every platform; otherwise one exact match is enough.
    bool listed = spec.Platforms.empty();
    for (const auto& p : spec.Platforms) listed = listed || p == platform;
    if (listed) kept.push_back(std::move(spec));
  }
  return kept;
}

// Checks that the arguments are an object, then unknown names, then required ones, then the two
// ids. The first failure is returned; the types of other values are not looked at here.
Error validateComputerArgs(std::string_view args, std::string_view schema) {
  auto doc = json::Document::ParseView(orEmptyObject(args));
  if (!doc.ok() || !doc->Root().IsObject()) return i18n::E("参数不是合法 JSON 对象");
  struct Schema {
    std::map<std::string, json::Raw> properties;
    std::vector<std::string> required;
    NORVEL_JSON_FIELDS(json::Field("properties", &Schema::properties),
                       json::Field("required", &Schema::required));
  } s;
  NORVEL_RETURN_IF_ERROR(json::Unmarshal(schema, s));
  std::map<std::string, json::ValueRef> given;
  for (auto m : doc->Root().GetMembers()) {
    std::string name = m.Name();
    if (!s.properties.count(name)) return Error::New("unsupported computer argument: " + name);
    // A name given twice keeps its last value, which is the one the checks below see.
    given.insert_or_assign(name, m.value);
  }
  for (const auto& r : s.required) {
    auto it = given.find(r);
    // An explicit null counts as missing for a required argument.
    if (it == given.end() || it->second.IsNull()) return Error::New("missing computer argument: " + r);
  }
  // Both may be left out unless the schema requires them, but once given they must be positive
  // integers. A null leaves v at 0 and a string such as "12" sets it to 0, so both are refused.
  for (const char* name : {"pid", "window_id"}) {
    auto it = given.find(name);
    if (it == given.end()) continue;
    int64_t v = 0;
    if (!it->second.IsNull() && (!it->second.IsNumber() || !it->second.GetInt64(&v))) v = 0;
    if (v <= 0) return Error::New(std::string(name) + " must be a positive integer");
  }
  return Error();
}

// Sends one action to the host and turns its reply into the tool's text, with any screenshot
// attached to env. Approval and argument checks have to be done by the caller first.
Result<std::string> Session::runComputerAction(const Context& ctx, tools::Env& env,
                                               const std::string& sessionID,
                                               const std::string& turnID,
                                               const protocol::ComputerAction& action,
                                               std::string_view args, bool backgroundOnly,
                                               Emitter& em) {
  protocol::ComputerRequestParams p;
  p.SessionID = sessionID;
  p.TurnID = turnID;
  p.Action = action;
  p.Arguments = json::Raw(std::string(orEmptyObject(args)));
  p.BackgroundOnly = backgroundOnly;
  NORVEL_ASSIGN_OR_RETURN(protocol::ComputerResult r, em.RequestComputer(ctx, p));
  // Without text nobody can tell whether the action took place, so this is reported as an error
  // and not as success.
  if (str::TrimSpace(r.Text).empty()) {
    return Error::New("computer host returned an empty result; action outcome is unknown");
  }
  if (action == "get_window_state" && r.ImageBase64.empty()) {
    struct Shot {
      std::optional<bool> include_screenshot;
      NORVEL_JSON_FIELDS(json::Field("include_screenshot", &Shot::include_screenshot, json::Optional));
    } shot;
    // Arguments that don't decode are treated like an absent flag, and the default is true. Only
    // an explicit false lets get_window_state return without an image.
    if (json::Unmarshal(p.Arguments.text, shot)) shot.include_screenshot.reset();
    if (shot.include_screenshot.value_or(true)) {
      return Error::New("computer host returned no window screenshot");
    }
  }
  if (!r.ImageBase64.empty()) {
    Result<std::string> image = base64::StrictStdDecode(r.ImageBase64);
    if (!image.ok() || image->empty()) {
      return Error::New("computer host returned invalid screenshot data");
    }
    // Attached before the verification check, so the screenshot is already in env even when the
    // action is reported as failed.
    env.Attach(std::move(image).value());
  }
  if (r.VerificationFailed) return Error::New(r.Text);
  return r.Text;
}

Error Session::registerComputerTools(std::string_view platform) {
  {
    // The lock covers only the read of config_ and is released before the table is parsed and
    // tools are registered. With computer use off, this succeeds without adding a tool.
    MutexLock g(mu);
    if (!config_.EnableComputerUse) return Error();
  }
  NORVEL_ASSIGN_OR_RETURN(std::vector<computerToolSpec> specs, computerToolSpecs(platform));
  for (auto& spec : specs) {
    tools::Tool t;
    t.Name = spec.Name;
    t.Description = spec.Description;
    t.Schema = spec.Schema.text;
    t.Effect = spec.ReadOnly ? tools::kEffectRead : tools::kEffectExec;
    // Action, schema and effect are captured by value because spec ends with this loop pass. The
    // session is captured as a bare pointer, so the handler must not run after it is gone.
    t.Handler = [this, action = spec.Action, schema = spec.Schema.text, effect = t.Effect](
                    const Context& ctx, std::string_view args, tools::Env& env) -> tools::ToolOutput {
      // Arguments are checked before approval is requested, so a malformed call never prompts the
      // user.
      NORVEL_RETURN_IF_ERROR(validateComputerArgs(args, schema));
      // The shared pointer keeps the emitter alive for the whole call, including the wait for
      // approval and for the host.
      std::shared_ptr<Emitter> em = currentEmitter();
      if (!em) return i18n::E("没有进行中的轮次，无法执行屏幕操作");
      // The context holds a pointer to the flag, so both the lookup and the stored pointer are
      // tested. The flag is set before approval and stays set if approval is refused.
      if (const auto* activity = ctx.Value(kComputerActivityKey); activity && *activity) {
        (*activity)->store(true);
      }
      const bool* background = ctx.Value(kComputerBackgroundKey);
      // Read-only actions ask as well; effect tells them apart while the approval kind is exec for
      // all. An error here returns before the host is contacted.
      NORVEL_RETURN_IF_ERROR(env.requestApprovalScoped(
          ctx, effect, std::string(protocol::kApprovalKindExec), i18n::D("屏幕操作 {action}", {"action", action}),
          std::string(args),
          "Operate the explicitly selected application through Norvel Computer Use, outside the "
          "workspace.",
          ""));
      Result<std::string> out = runComputerAction(ctx, env, env.SessionID, env.TurnID, action, args,
                                                  background && *background, *em);
      if (!out.ok()) return out.error();
      return std::move(out).value();
    };
    // A failed registration stops the loop, and tools registered in earlier passes are not removed
    // here.
    NORVEL_RETURN_IF_ERROR(registry_->Register(std::move(t)));
  }
  return Error();
}

}  // namespace norvel::agent
