// Media work on the session's role models: image generation, transcription
// and speech as tools, transcripts of attached audio and descriptions of
// images for a main model that cannot see them.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <ctime>

#include "agent/families/families.h"
#include "agent/families/tool_args.h"
#include "agent/internal.h"
#include "agent/session.h"
#include "base/fs.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "i18n/i18n.h"
#include "tools/env.h"
#include "tools/sinks.h"

namespace norvel::agent {

namespace {

// This text is the whole user message that describeImages sends with the images. The numbered
// sections in input order let the main model match a passage to its image, because it receives the
// text alone.
constexpr std::string_view kDescribePrompt =
    "Describe the contents of these images in detail, including any text, data, UI elements and "
    "error messages. Keep each image in a separate numbered section in input order so page "
    "references can be traced back to the source. This description will be given to another "
    "model in place of the images themselves, so don't leave out details and don't add "
    "speculation.";

template <class T>
Error decodeMediaArgs(std::string_view args, T& out) {
  // The parser's message goes into the translated text, and the error itself is passed on as the
  // cause.
  if (Error e = json::Unmarshal(orEmptyObject(args), out)) {
    return Error::WithCause(i18n::D("参数不是合法 JSON 对象") + ": " + e.Message(), e);
  }
  return Error();
}

// YYYYMMDD-HHMMSS.nnnnnnnnn in local time.
std::string mediaStamp() {
  auto now = std::chrono::system_clock::now();
  // One clock reading supplies both parts of the stamp, so the seconds and the fraction belong to
  // the same instant. A count of 1700000000000000005 ns splits into 1700000000 seconds, which
  // localtime_r turns into the date and time, and a remainder of 5.
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1000000000);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  // Zero padding keeps the fraction at nine digits, so a remainder of 5 prints as .000000005 and
  // stamps within the same second sort by time as plain text.
  return str::Sprintf("%s.%09lld", buf, static_cast<long long>(ns % 1000000000));
}

// Text without a newline comes back whole; "a\nb" gives "a", and a text that starts with a newline
// gives an empty string.
std::string firstLine(std::string_view text) {
  size_t nl = text.find('\n');
  return std::string(nl == std::string_view::npos ? text : text.substr(0, nl));
}

// Every media tool calls an outside service.
tools::Tool mediaTool(std::string_view name, std::string_view description, std::string schema,
                      tools::Handler handler) {
  return familyTool(name, tools::kEffectExternal, description, std::move(schema), std::move(handler));
}

}  // namespace

// --- shared pieces ------------------------------------------------------------------------

std::string mediaSchema(const std::map<std::string, std::string>& properties,
                        const std::vector<std::string>& required) {
  // A non-empty list goes straight to tools::schema. For an empty one, the result must still carry
  // "required":[], so it is spliced in below: {"properties":{},"type":"object"} becomes
  // {"properties":{},"required":[],"type":"object"}.
  if (!required.empty()) return tools::schema(properties, required);
  std::string s = tools::schema(properties);
  // "required" sorts between "properties" and "type".
  size_t at = s.rfind(",\"type\":\"object\"}");
  // The search runs from the end so that it finds the tail of the outer object and not a nested
  // property. It relies on tools::schema writing that tail with exactly these characters and this
  // key order; change the two together.
  return s.substr(0, at) + ",\"required\":[]" + s.substr(at);
}

// The type is judged from leading bytes, since the image service hands back bare data: "PNG" at
// offset 1, FF D8 at the start for JPEG, or "WEBP" at offset 8. The size tests come first so that
// no index runs past a short input. Data that matches none of these is named png.
std::string imageExtension(std::string_view b) {
  if (b.size() >= 9 && b.substr(1, 3) == "PNG") return "png";
  if (b.size() >= 4 && static_cast<unsigned char>(b[0]) == 0xFF &&
      static_cast<unsigned char>(b[1]) == 0xD8) {
    return "jpg";
  }
  if (b.size() > 12 && b.substr(8, 4) == "WEBP") return "webp";
  return "png";
}

// Rounds to the nearest KB, with exact halves going to the even number. 1536 bytes is 1 KB and 512
// over, and 1 is odd, so it gives 2; 2560 is 2 KB and 512 over and stays 2; 2561 gives 3. Anything
// up to 512 bytes gives 0.
int64_t roundKB(size_t bytes) {
  int64_t q = static_cast<int64_t>(bytes / 1024);
  size_t r = bytes % 1024;
  if (r > 512 || (r == 512 && (q & 1))) q++;
  return q;
}

// Returns the name relative to the workspace, not the resolved path; the tools show that name to
// the model and pass it to tools::Produce. The stamp in the name keeps successive results apart.
Result<std::string> saveGenerated(const tools::Env& env, std::string_view kind,
                                  std::string_view ext, std::string_view bytes) {
  std::string name = str::Sprintf("%s/%s-%s.%s", "generated", std::string(kind).c_str(),
                                  mediaStamp().c_str(), std::string(ext).c_str());
  // The name passes the write rules before anything is created, so a refused path returns without
  // making the directory.
  NORVEL_ASSIGN_OR_RETURN(tools::Env::WriteTarget target, env.ResolveWrite(name));
  if (Error e = fs::MkdirAll(path::Dir(target.path), 0755)) {
    return Error::Wrap(i18n::D("建生成目录失败") + ": ", e);
  }
  int fd = fs::OpenNoLinks(target.path, O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) return Error::Wrap(i18n::D("保存失败") + ": ", fs::SysError("open", target.path, errno));
  // The owner takes the descriptor before the loop, which has early returns of its own; the loop
  // goes on using the plain fd, so owned has to live until the function ends.
  fs::Fd owned(fd);
  size_t done = 0;
  // write may take fewer bytes than offered, so the loop continues from what was accepted. An
  // interrupted call is repeated without counting as a failure, and empty input leaves an empty
  // file.
  while (done < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Error::Wrap(i18n::D("保存失败") + ": ", fs::SysError("write", target.path, errno));
    done += static_cast<size_t>(n);
  }
  return name;
}

namespace {

// A path argument opened for reading after the tool path rules: resolved
// against the workspace, credentials refused, no link followed once
// resolved. Non-blocking, so a FIFO cannot hold the turn.
struct Opened {
  std::string path;
  fs::Fd fd;
  // Filled by fstat on the open descriptor, so it describes the file that will be read even if the
  // path is later pointed at another one.
  struct stat st {};
};

Result<Opened> openForReading(const tools::Env& env, std::string_view arg) {
  Opened o;
  NORVEL_ASSIGN_OR_RETURN(o.path, env.ResolveRead(arg));
  o.fd = fs::Fd(fs::OpenNoLinks(o.path, O_RDONLY | O_NONBLOCK));
  if (!o.fd.valid()) return fs::SysError("open", o.path, errno);
  if (::fstat(o.fd.get(), &o.st) != 0) return fs::SysError("stat", o.path, errno);
  return o;
}

}  // namespace

// regularOnly is true for files attached by the user and false for the transcription tool. Callers
// get either the complete content or an error, not a shortened file.
Result<std::string> readCapped(const tools::Env& env, std::string_view arg, size_t max,
                               bool regularOnly) {
  NORVEL_ASSIGN_OR_RETURN(Opened o, openForReading(env, arg));
  if (regularOnly && !S_ISREG(o.st.st_mode)) return Error::New(o.path + " is not a regular file");
  std::string out;
  if (int err = fs::ReadAll(o.fd.get(), max, &out)) {
    // EFBIG is how ReadAll reports content over max. The shift turns bytes into whole MiB for the
    // message: 8388608 >> 20 is 8.
    if (err == EFBIG) return Error::New(str::Sprintf("%s exceeds %zu MiB", o.path.c_str(), max >> 20));
    return fs::SysError("read", o.path, err);
  }
  return out;
}

Result<AudioFile> readAudioFile(const tools::Env& env, std::string_view arg) {
  NORVEL_ASSIGN_OR_RETURN(Opened o, openForReading(env, arg));
  // Empty files are refused here along with oversized ones, before any content is read. The test
  // for less than 1 comes before the cast, so a negative size cannot turn into a huge unsigned
  // one.
  if (!S_ISREG(o.st.st_mode) || o.st.st_size < 1 ||
      static_cast<uint64_t>(o.st.st_size) > kMaxAudioClip) {
    return Error::New("audio must be a regular file of at most 8 MiB");
  }
  AudioFile f;
  // The limit is applied again during the read, because the file can grow after the size was
  // checked.
  if (int err = fs::ReadAll(o.fd.get(), kMaxAudioClip, &f.bytes)) {
    if (err == EFBIG) return Error::New("audio exceeds 8 MiB");
    return fs::SysError("read", o.path, err);
  }
  // The identity after the read: a change during it shows as a new ctime.
  if (::fstat(o.fd.get(), &o.st) != 0) return fs::SysError("stat", o.path, errno);
  // Joins seconds and nanoseconds into one integer, so times compare exactly: 2 s and 5 ns become
  // 2000000005.
  auto ns = [](const struct timespec& t) { return static_cast<int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec; };
  f.path = std::move(o.path);
  f.dev = static_cast<int64_t>(o.st.st_dev);
  f.ino = static_cast<int64_t>(o.st.st_ino);
  // This size comes from the second fstat, so it can differ from bytes.size() if the file changed
  // while it was being read.
  f.size = static_cast<int64_t>(o.st.st_size);
  f.mtimeNS = ns(o.st.st_mtim);
  f.ctimeNS = ns(o.st.st_ctim);
  return f;
}

// For callers that need just the content: the same checks and limit as readAudioFile, with the
// file's identity dropped.
Result<std::string> readAudio(const tools::Env& env, std::string_view arg) {
  NORVEL_ASSIGN_OR_RETURN(AudioFile f, readAudioFile(env, arg));
  return std::move(f.bytes);
}

// Only the provider and the model are set; the other fields keep their defaults. The tools call
// this on each use, not when they are registered, so the key is asked for anew every time, and a
// failed lookup returns before a client is made.
Result<llm::Client> Session::roleClient(int64_t providerID, const std::string& model) {
  protocol::ModelConfig cfg;
  cfg.ProviderID = providerID;
  cfg.Model = model;
  NORVEL_ASSIGN_OR_RETURN(std::string key, keyFor_(cfg));
  return llm::ForModel(key, cfg);
}

// --- the tools ------------------------------------------------------------------------------

tools::Tool Session::generateImageTool(int64_t providerID, const std::string& model) {
  std::string schema = mediaSchema(
      {{"prompt", tools::StringProp("Image description; the more specific the better")},
       {"size", tools::StringProp("Size, e.g. 1024x1024; omit to use the service default")}},
      {"prompt"});
  // The handler holds a plain pointer to the session, so the session must outlive the tool.
  // Provider and model are copied in, so a later change of the role model does not reach a tool
  // already registered.
  return mediaTool(
      "generate_image",
      "Generate an image from a text description, save it under generated/ in the workspace, and "
      "show it to the user. Be specific: spell out the content, style and composition — the "
      "image model won't ask follow-up questions.",
      std::move(schema),
      [this, providerID, model](const Context& ctx, std::string_view args,
                                tools::Env& env) -> tools::ToolOutput {
        struct Args {
          std::string prompt;
          std::string size;
          NORVEL_JSON_FIELDS(json::Field("prompt", &Args::prompt), json::Field("size", &Args::size));
        } a;
        NORVEL_RETURN_IF_ERROR(decodeMediaArgs(args, a));
        // Checked before the approval, so nobody is asked to approve a blank prompt. Trimming
        // serves the test alone; the prompt is shown and sent as given.
        if (str::TrimSpace(a.prompt).empty()) return i18n::E("prompt 不能为空");
        // An error from the approval ends the call here, before the key lookup and the paid
        // request. Keep this order.
        NORVEL_RETURN_IF_ERROR(env.requestApprovalScoped(
            ctx, tools::kEffectExternal, std::string(tools::kApprovalKindTool),
            i18n::D("用 {model} 生成图片", {"model", model}), a.prompt,
            i18n::D("会调用外部模型服务并产生费用"), ""));
        NORVEL_ASSIGN_OR_RETURN(llm::Client client, roleClient(providerID, model));
        NORVEL_ASSIGN_OR_RETURN(std::string image, client.GenerateImage(ctx, model, a.prompt, a.size));
        NORVEL_ASSIGN_OR_RETURN(std::string rel,
                                saveGenerated(env, "image", imageExtension(image), image));
        // The size is taken before the image is moved into Attach; afterwards the string's content
        // can no longer be relied on.
        int64_t kb = roundKB(image.size());
        env.Attach(std::move(image));
        tools::Produce(ctx, rel);
        return i18n::D("已生成并保存到 {path}（{size} KB）。画面在下一条消息里。",
                       {"path", rel, "size", kb});
      });
}

tools::Tool Session::transcribeTool(int64_t providerID, const std::string& model) {
  return mediaTool(
      "transcribe_audio",
      "Transcribe an audio file to text (recordings, meetings, voice messages, etc.). Relative "
      "paths resolve against the workspace; absolute paths also work.",
      mediaSchema({{"path", tools::StringProp("Path to the audio file")}}, {"path"}),
      [this, providerID, model](const Context& ctx, std::string_view args,
                                tools::Env& env) -> tools::ToolOutput {
        struct Args {
          std::string path;
          NORVEL_JSON_FIELDS(json::Field("path", &Args::path));
        } a;
        NORVEL_RETURN_IF_ERROR(decodeMediaArgs(args, a));
        // Resolved before the approval, so the detail shows the real file while the title keeps
        // the path as the model wrote it. The read below uses the resolved path too, so it
        // concerns the file that was approved.
        NORVEL_ASSIGN_OR_RETURN(std::string resolved, env.ResolveRead(a.path));
        NORVEL_RETURN_IF_ERROR(env.requestApprovalScoped(
            ctx, tools::kEffectExternal, std::string(tools::kApprovalKindTool),
            i18n::D("转写 {path}", {"path", a.path}), resolved,
            i18n::D("音频会被发到外部模型服务"), ""));
        Result<std::string> audio = readCapped(env, resolved, llm::kMaxTranscribeAudio, false);
        // Checked by hand, not with the macro, so that the translated prefix can be put before the
        // error.
        if (!audio.ok()) return Error::Wrap(i18n::D("读取失败") + ": ", audio.error());
        NORVEL_ASSIGN_OR_RETURN(llm::Client client, roleClient(providerID, model));
        NORVEL_ASSIGN_OR_RETURN(std::string text,
                                client.Transcribe(ctx, model, path::Base(resolved), *audio));
        // An empty transcript is a normal outcome, so the model gets a sentence saying so in place
        // of an empty result or an error.
        if (text.empty()) return i18n::D("转写结果是空的——这段音频里可能没有语音。");
        return text;
      });
}

tools::Tool Session::speakTool(int64_t providerID, const std::string& model) {
  std::string schema =
      mediaSchema({{"text", tools::StringProp("Text to read")},
                   {"voice", tools::StringProp("Voice name; omit to use the service default")}},
                  {"text"});
  return mediaTool(
      "speak",
      "Convert text to speech, save it under generated/ in the workspace, and give the user a "
      "playable file. Use it only when the user explicitly asks to \"read it aloud\" or "
      "\"generate audio\"; don't read out every answer.",
      std::move(schema),
      [this, providerID, model](const Context& ctx, std::string_view args,
                                tools::Env& env) -> tools::ToolOutput {
        struct Args {
          std::string text;
          std::string voice;
          NORVEL_JSON_FIELDS(json::Field("text", &Args::text), json::Field("voice", &Args::voice));
        } a;
        NORVEL_RETURN_IF_ERROR(decodeMediaArgs(args, a));
        std::string_view trimmed = str::TrimSpace(a.text);
        if (trimmed.empty()) return i18n::E("text 不能为空");
        std::string line = firstLine(trimmed);
        // The approval shows at most 200 characters of the first line, cut between characters and
        // not inside one. The ellipsis is added when the cut removed something: a line of 250
        // characters shows 200 and "…", one of 200 shows unchanged.
        std::string detail(utf8::PrefixRunes(line, 200));
        if (detail.size() < line.size()) detail += "…";
        NORVEL_RETURN_IF_ERROR(env.requestApprovalScoped(
            ctx, tools::kEffectExternal, std::string(tools::kApprovalKindTool),
            i18n::D("用 {model} 合成语音", {"model", model}), detail,
            i18n::D("会调用外部模型服务并产生费用"), ""));
        NORVEL_ASSIGN_OR_RETURN(llm::Client client, roleClient(providerID, model));
        // The service gets the full text as given, not the shortened line from the approval.
        NORVEL_ASSIGN_OR_RETURN(llm::SpeechAudio speech, client.Speak(ctx, model, a.text, a.voice));
        NORVEL_ASSIGN_OR_RETURN(std::string rel,
                                saveGenerated(env, "speech", speech.Format, speech.Data));
        tools::Produce(ctx, rel);
        return i18n::D("已合成并保存到 {path}（{size} KB）。",
                       {"path", rel, "size", roundKB(speech.Data.size())});
      });
}

// Each tool exists only if its role model is configured at this moment. The roles are copied under
// the lock and the tools registered after it is released. The first failed registration ends the
// function, leaving the earlier tools in place.
Error Session::registerMediaTools() {
  protocol::RoleModels roles;
  {
    MutexLock g(mu);
    roles = config_.Roles;
  }
  if (roles.Image.Configured()) {
    NORVEL_RETURN_IF_ERROR(
        registry_->Register(generateImageTool(roles.Image.ProviderID, roles.Image.Model)));
  }
  if (roles.STT.Configured()) {
    NORVEL_RETURN_IF_ERROR(registry_->Register(transcribeTool(roles.STT.ProviderID, roles.STT.Model)));
  }
  if (roles.TTS.Configured()) {
    NORVEL_RETURN_IF_ERROR(registry_->Register(speakTool(roles.TTS.ProviderID, roles.TTS.Model)));
  }
  return Error();
}

// --- attached media ----------------------------------------------------------------------------

std::string Session::transcribeAttached(const Context& ctx, const std::vector<std::string>& paths) {
  // The result is text to append to a message, so failures become bracketed notes the model can
  // read, not errors. Each note starts with a blank line, which sets it apart from the text before
  // it.
  if (ctx.Done() || paths.empty()) return "";
  protocol::RoleModel stt;
  {
    MutexLock g(mu);
    stt = config_.Roles.STT;
  }
  if (!stt.Configured()) {
    return str::Sprintf(
        "\n\n[%zu audio file(s) attached, but no speech-to-text model is configured, so they were "
        "not transcribed]",
        paths.size());
  }
  // One client serves all the files; if it cannot be made, a single note covers them all and
  // nothing is read.
  Result<llm::Client> client = roleClient(stt.ProviderID, stt.Model);
  if (!client.ok()) {
    return str::Sprintf("\n\n[%zu audio file(s) attached, but the speech-to-text model is unavailable: %s]",
                        paths.size(), client.error().Message().c_str());
  }
  std::unique_ptr<tools::Env> env = pathEnv();
  std::string out;
  for (const auto& p : paths) {
    // Cancellation between files ends the loop but keeps the notes gathered so far.
    if (ctx.Done()) break;
    std::string name = path::Base(p);
    // The user attached the file, but it is still read as a tool would:
    // against the workspace, never a credential, never more than a service
    // takes.
    Result<std::string> audio = readCapped(*env, p, llm::kMaxTranscribeAudio, true);
    if (!audio.ok()) {
      out += str::Sprintf("\n\n[Audio %s could not be read: %s]", name.c_str(),
                          audio.error().Message().c_str());
      // An unreadable file gets its note and the rest are still tried.
      continue;
    }
    Result<std::string> text = client->Transcribe(ctx, stt.Model, name, *audio);
    if (!text.ok()) {
      out += str::Sprintf("\n\n[Transcription of audio %s failed: %s]", name.c_str(),
                          text.error().Message().c_str());
    } else if (str::TrimSpace(*text).empty()) {
      out += str::Sprintf("\n\n[No speech was detected in audio %s]", name.c_str());
    } else {
      out += str::Sprintf("\n\n[Transcript of audio %s:\n%s]", name.c_str(), text->c_str());
    }
  }
  return out;
}

std::string Session::describeImages(const Context& ctx, const std::vector<json::Bytes>& images) {
  protocol::RoleModel vision;
  {
    MutexLock g(mu);
    vision = config_.Roles.Vision;
  }
  // Without a vision model nothing is added, unlike attached audio, where a missing model is
  // mentioned in a note.
  if (!vision.Configured() || images.empty()) return "";
  Result<llm::Client> client = roleClient(vision.ProviderID, vision.Model);
  if (!client.ok()) {
    return str::Sprintf("\n\n[%zu image(s) attached, but the vision model is unavailable: %s]",
                        images.size(), client.error().Message().c_str());
  }
  llm::Request req;
  req.Model = vision.Model;
  llm::Message m;
  m.Role = std::string(llm::kRoleUser);
  m.Content = std::string(kDescribePrompt);
  m.Images = images;
  req.Messages.push_back(std::move(m));
  TimePoint start = Clock::now();
  llm::Response resp;
  // No callback is passed, since just the finished response is needed. The error is held back
  // until the usage has been recorded.
  Error err = client->Stream(ctx, req, nullptr, &resp);
  store::UsageEvent ev;
  ev.Kind = std::string(store::kUsageModel);
  ev.Model = vision.Model;
  ev.Input = resp.Usage.InputTokens;
  ev.Output = resp.Usage.OutputTokens;
  ev.Total = resp.Usage.TotalTokens;
  ev.Detail = "vision";
  // Failed calls are recorded as well, with whatever token counts resp holds by then, so this
  // block must stay ahead of the return on error.
  ev.Failed = static_cast<bool>(err);
  ev.DurationMS = sinceMillis(start);
  recordUsage(std::move(ev));
  if (err) {
    return str::Sprintf("\n\n[%zu image(s) attached, but describing them failed: %s]", images.size(),
                        err.Message().c_str());
  }
  std::string_view text = str::TrimSpace(resp.Content);
  if (text.empty()) return "";
  // The note names the model that wrote the description and says that the images themselves are
  // not visible, so the main model does not take the text for its own view of them.
  return str::Sprintf(
      "\n\n[Description of the %zu image(s) attached to this message (written by %s; you are not "
      "seeing the original images):\n%s]",
      images.size(), vision.Model.c_str(), std::string(text).c_str());
}

}  // namespace norvel::agent
