// Audio attached to user input: WAV and MP3 clips go to a route that takes
// audio natively, read from disk again for every request within a duration
// budget; everything else is transcribed. A route that rejects a clip is
// remembered for it, so later requests send a note instead.
#include <time.h>

#include <algorithm>

#include "agent/families/families.h"
#include "agent/internal.h"
#include "agent/session.h"
#include "base/ids.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "llm/error.h"
#include "sqlite/sqlite.h"
#include "store/store.h"
#include "tools/env.h"

namespace norvel::agent {

namespace {

// Turns attached paths into clip records, and clip records into what a request carries.
// prepareAttachedAudio measures and digests each file but keeps only its path, format, digest and
// duration; withAudio later loads the bytes, compares them with that digest and puts them into a
// copy of the message. recordAudioRejection feeds back into this by marking the history, the
// audioRejections_ map and the store, which withAudio consults before it reads a file. The history
// is guarded by mu and the map by codeTraceMu; where both are held, codeTraceMu is taken first.
constexpr std::string_view kRejectionKind = "audio-rejection:";

bool has(const std::vector<std::string>& list, const std::string& v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// Keeps the order of first appearance and drops duplicates: {a} merged with {b, a} becomes {a, b}.
// audioRejectionRoutes compares whole lists, so this order matters there.
void mergeInto(std::vector<std::string>& into, const std::vector<std::string>& more) {
  for (const auto& r : more) {
    if (!has(into, r)) into.push_back(r);
  }
}

// The caller must have checked that four bytes follow at. The casts to unsigned char keep bytes
// from 0x80 up from being sign-extended: 80 3E 00 00 reads as 16000.
uint32_t le32(std::string_view b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}

// The extension of the last path element after its last dot, lower-cased.
std::string extensionOf(std::string_view p) {
  // Taking the last element first keeps a dot in a directory name from passing as an extension.
  std::string base = path::Base(p);
  size_t dot = base.rfind('.');
  if (dot == std::string::npos) return "";
  return utf8::ToLower(std::string_view(base).substr(dot + 1));
}

}  // namespace

// Names a route in the remembered rejections. An empty protocol is spelled out as chat
// completions, so a model that leaves it unset shares its rejections with one that sets it. The
// string is also what the store holds, so a changed format would no longer match rows already
// written.
std::string audioRoute(const protocol::ModelConfig& m) {
  std::string proto = m.APIProtocol.empty() ? std::string(model::kAPIProtocolChatCompletions)
                                            : m.APIProtocol;
  return str::Sprintf("%lld|%s|%s|%s", static_cast<long long>(m.ProviderID), m.BaseURL.c_str(),
                      proto.c_str(), m.Model.c_str());
}

// Only the exact word "supported" counts, so an unset capability means transcription. An empty
// protocol is again taken as chat completions, in step with audioRoute.
bool nativeAudio(const protocol::ModelConfig& m) {
  if (m.Capabilities.AudioInput != "supported") return false;
  return m.APIProtocol.empty() || m.APIProtocol == model::kAPIProtocolChatCompletions ||
         m.APIProtocol == model::kAPIProtocolGemini;
}

// Keyed by content where a digest exists, so the same bytes under another path share their
// rejections. Without one, the hash of the path stands in.
std::string audioRejectionKey(const llm::Audio& clip) {
  if (!clip.SHA256.empty()) return clip.SHA256;
  return ids::Sha256Hex(clip.Path);
}

// Divides the length of the data chunk by the byte rate from the fmt chunk: 32000 bytes at 16000
// per second give 2000 ms. Whatever cannot be measured, MP3 included, counts as the whole budget,
// so it fits only into a request that has no other clip yet.
int64_t audioDuration(std::string_view b) {
  if (b.size() < 12 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WAVE") return kAudioBudgetMS;
  uint64_t byteRate = 0, dataLen = 0;
  size_t at = 12;
  // at never passes b.size(), because the break below stops first; otherwise this unsigned
  // subtraction would wrap.
  while (b.size() - at >= 8) {
    std::string_view id = b.substr(at, 4);
    uint64_t size = le32(b, at + 4);
    size_t body = at + 8;
    // A chunk that claims more bytes than are left makes the length unreliable, so the clip is
    // charged the full budget.
    if (size > b.size() - body) return kAudioBudgetMS;
    // The byte rate sits 8 bytes into the fmt body; the size test also keeps le32 inside the
    // chunk.
    if (id == "fmt " && size >= 16) byteRate = le32(b, body + 8);
    if (id == "data") dataLen = size;
    // Chunks start at even offsets, so a body of 3 bytes moves the walk on by 4.
    uint64_t next = body + size + (size & 1);
    if (next > b.size()) break;  // a pad byte the file leaves out ends the walk
    at = static_cast<size_t>(next);
  }
  if (byteRate == 0 || dataLen == 0) return kAudioBudgetMS;
  // The chunk size came from 32 bits, so the product fits in 64. The division rounds down, and the
  // floor of 1 ms keeps very short clips from being free: 10 bytes at 16000 per second would give
  // 0.
  return std::max<int64_t>(1, static_cast<int64_t>(dataLen * 1000 / byteRate));
}

// Hashing 24 MiB of clips costs several times reading them, for every
// request. A file whose identity is unchanged since it was hashed keeps its
// digest; one that changed within the clock's coarse tick of being hashed
// is hashed again, since a later edit could carry the same times.
std::string Session::audioDigest(const AudioFile& f) {
  constexpr int64_t kSettledNS = 100000000;
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME, &now);
  const int64_t nowNS = static_cast<int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
  // Held through the hashing too, so a second caller waits and then finds the entry.
  MutexLock g(audioDigestMu);
  auto it = audioDigests_.find(f.path);
  if (it != audioDigests_.end()) {
    const AudioDigestEntry& e = it->second;
    // ctimeNS is compared as well because a program can set a file's mtime back, while doing so
    // still moves its ctime.
    if (e.settled && e.dev == f.dev && e.ino == f.ino && e.size == f.size &&
        e.mtimeNS == f.mtimeNS && e.ctimeNS == f.ctimeNS) {
      return e.sha;
    }
  }
  // A file written 30 ms before this point is stored as not settled, so the next lookup hashes it
  // again. Times in the future give a negative age and are not settled either.
  AudioDigestEntry e{f.dev, f.ino, f.size, f.mtimeNS, f.ctimeNS,
                     nowNS - std::max(f.mtimeNS, f.ctimeNS) > kSettledNS, ids::Sha256Hex(f.bytes)};
  audioDigests_[f.path] = e;
  return e.sha;
}

std::unique_ptr<tools::Env> Session::pathEnv() {
  auto env = std::make_unique<tools::Env>();
  MutexLock g(mu);
  env->Workspace = config_.Workdir;
  env->ScratchDir = scratchDir_;
  env->ProtectedPaths = config_.ProtectedPaths;
  // Added only when set, so an empty string never becomes a readable directory.
  if (!audioInbox_.empty()) env->ReadableDirs = {audioInbox_};
  env->Home = homeDirectory();
  return env;
}

// Returns text to add to the input and the clips to send natively. Files that fail or exceed the
// budget end up as a line in the note, so one bad path does not stop the others.
std::pair<std::string, std::vector<llm::Audio>> Session::prepareAttachedAudio(
    const Context& ctx, const std::vector<std::string>& paths) {
  if (ctx.Done() || paths.empty()) return {};
  protocol::ModelConfig model;
  {
    MutexLock g(mu);
    // Copied so that reading and transcribing run without holding mu.
    model = config_.Model;
  }
  if (!nativeAudio(model)) return {transcribeAttached(ctx, paths), {}};
  std::unique_ptr<tools::Env> env = pathEnv();
  std::string note;
  std::vector<llm::Audio> clips;
  std::vector<std::string> others;
  int64_t total = 0;
  for (const auto& p : paths) {
    if (ctx.Done()) break;
    std::string ext = extensionOf(p);
    if (ext != "wav" && ext != "mp3") {
      others.push_back(p);
      continue;
    }
    Result<std::string> bytes = readAudio(*env, p);
    if (!bytes.ok()) {
      note += str::Sprintf("\n[Audio %s was not sent: %s]", path::Base(p).c_str(),
                           bytes.error().Message().c_str());
      continue;
    }
    int64_t ms = audioDuration(*bytes);
    // A clip left out adds nothing to total, so a shorter one later in the list can still fit.
    if (total + ms > kAudioBudgetMS) {
      note += str::Sprintf("\n[Audio %s was not sent: native audio exceeds the 180-second request budget]",
                           path::Base(p).c_str());
      continue;
    }
    llm::Audio clip;
    // Pins the content: withAudio omits the clip if the file no longer has this digest. Data stays
    // empty.
    clip.SHA256 = ids::Sha256Hex(*bytes);
    clip.Path = p;
    clip.Format = ext;
    clip.DurationMS = ms;
    clips.push_back(std::move(clip));
    total += ms;
  }
  return {note + transcribeAttached(ctx, others), std::move(clips)};
}

std::vector<llm::HeldMessage> Session::audioMessages(const protocol::ModelConfig& model) {
  std::vector<llm::HeldMessage> messages = heldMessages();
  withAudio(model, messages, nullptr);
  return messages;
}

// Replaces each message that has audio by a copy with the bytes loaded or a note added. If
// replaced is given, it receives the indexes of these messages, highest first.
void Session::withAudio(const protocol::ModelConfig& model, std::vector<llm::HeldMessage>& messages,
                        std::vector<size_t>* replaced) {
  bool any = false;
  for (const auto& m : messages) any = any || m.HasAudio();
  if (!any) return;
  const std::string route = audioRoute(model);
  const bool native = nativeAudio(model);
  std::unique_ptr<tools::Env> env = pathEnv();
  int64_t total = 0;
  // Newest message first, so when the budget runs short it is the older clips that turn into
  // notes.
  for (auto held = messages.rbegin(); held != messages.rend(); ++held) {
    if (!held->HasAudio()) continue;
    // What this request sends of the message: the clips read in, or a note.
    llm::Message sent = **held;
    std::vector<llm::Audio> former = std::move(sent.Audio);
    sent.Audio.clear();
    for (auto& clip : former) {
      const char* reason = nullptr;
      std::string bytes;
      // The checks run from remembered facts to disk access, so a clip ruled out by route or
      // budget is never read.
      if (has(clip.RejectedRoutes, route) || has(audioRejectionRoutes(clip), route)) {
        reason = "previously rejected by this model route";
      } else if (!native) {
        reason = "this model route does not accept native audio";
      } else if (total + clip.DurationMS > kAudioBudgetMS) {
        reason = "outside the retained audio duration budget";
      } else if (Result<AudioFile> r = readAudioFile(*env, clip.Path); !r.ok()) {
        reason = "local audio is unavailable";
      } else {
        // A clip recorded without a digest is sent unchecked. audioDigest reads r->bytes, so the
        // move below has to come after it.
        if (!clip.SHA256.empty() && audioDigest(*r) != clip.SHA256) {
          reason = "local audio changed since attachment";
        }
        bytes = std::move(r->bytes);
      }
      if (reason) {
        sent.Content += "\n[Audio " + path::Base(clip.Path) + " omitted: " + reason + "]";
        continue;
      }
      total += clip.DurationMS;
      clip.Data = std::move(bytes);
      sent.Audio.push_back(std::move(clip));
    }
    *held = llm::HeldMessage::Once(std::move(sent));
    // With three messages, the first step of the reverse walk gives 3 - 1 = 2, the last index.
    if (replaced) replaced->push_back(static_cast<size_t>(messages.rend() - held) - 1);
  }
}

// Records only when the blame is clear: status 400, an audio code among the words, and exactly one
// clip in the request.
void Session::recordAudioRejection(const std::vector<llm::HeldMessage>& messages, const Error& err,
                                   const protocol::ModelConfig& model) {
  const llm::Error* me = llm::AsError(err);
  if (!me || me->Status != 400) return;
  // Code holds the service's code and type as words.
  bool audioCode = false;
  for (std::string_view w : str::Fields(me->Code)) {
    audioCode = audioCode || w == "invalid_audio" || w == "audio_decoding_error" ||
                w == "unsupported_audio_format";
  }
  if (!audioCode) return;
  const llm::Audio* rejected = nullptr;
  size_t count = 0;
  for (const auto& m : messages) {
    for (const auto& c : m->Audio) {
      rejected = &c;
      count++;
    }
  }
  // With several clips the service does not say which one it refused.
  if (count != 1) return;
  llm::Audio clip = *rejected;
  // The bytes are dropped because only the path, digest and routes are used from here on.
  clip.Data.clear();
  const std::string route = audioRoute(model);
  {
    MutexLock g(mu);
    for (size_t i = 0; i < messages_.size(); i++) {
      llm::Message m = messages_[i];
      bool changed = false;
      for (auto& c : m.Audio) {
        // Matches by path and skips a route already listed, so an unchanged message is not written
        // back.
        if (c.Path == clip.Path && !has(c.RejectedRoutes, route)) {
          c.RejectedRoutes.push_back(route);
          changed = true;
        }
      }
      if (changed) messages_.set(i, std::move(m));
    }
  }
  // Called after mu is released, since it takes codeTraceMu and then mu. It may already return the
  // route just marked in the history, hence the check before adding.
  std::vector<std::string> routes = audioRejectionRoutes(clip);
  if (!has(routes, route)) routes.push_back(route);
  const std::string key = audioRejectionKey(clip);
  const bool write = db_ && !isDeleted();
  MutexLock t(codeTraceMu);
  audioRejections_[key] = routes;
  if (write) {
    if (Error e = db_->PutState(Context::Background(), id_, std::string(kRejectionKind) + key, routes)) {
      setPersistenceErr(e);
    }
  }
}

// The first lookup of a key merges the clip's own routes, those in the history and those in the
// store, in that order, then caches the result. Later lookups answer from the map alone and ignore
// clip.RejectedRoutes.
std::vector<std::string> Session::audioRejectionRoutes(const llm::Audio& clip) {
  const std::string key = audioRejectionKey(clip);
  MutexLock t(codeTraceMu);
  if (auto it = audioRejections_.find(key); it != audioRejections_.end()) return it->second;
  std::vector<std::string> merged = clip.RejectedRoutes;
  {
    MutexLock g(mu);
    for (const auto& m : messages_) {
      for (const auto& c : m.Audio) {
        if (audioRejectionKey(c) == key) mergeInto(merged, c.RejectedRoutes);
      }
    }
  }
  if (db_) {
    std::vector<std::string> stored;
    // One ten-second limit covers both the read and the write, during which codeTraceMu stays
    // held.
    auto [ctx, cancel] = WithTimeout(Context::Background(), std::chrono::seconds(10));
    const std::string kind = std::string(kRejectionKind) + key;
    if (Error e = db_->State(ctx, id_, kind, stored)) {
      stored.clear();
      // No row just means nothing was remembered yet, so it is not reported.
      if (!e.Is(sqlite::NoRows())) setPersistenceErr(e);
    }
    mergeInto(merged, stored);
    // Written only if something was added; a clip without rejections leaves no row.
    if (merged != stored) {
      if (Error e = db_->PutState(ctx, id_, kind, merged)) setPersistenceErr(e);
    }
    cancel();
  }
  // An empty list is cached too, so an unrejected clip costs one store read per key.
  audioRejections_[key] = merged;
  return merged;
}

// Do not call with mu held: each lookup takes codeTraceMu first and may then take mu.
std::vector<llm::Message> Session::withAudioRejections(std::vector<llm::Message> messages) {
  for (auto& m : messages) {
    for (auto& c : m.Audio) c.RejectedRoutes = audioRejectionRoutes(c);
  }
  return messages;
}

void Session::noteAudioRejections() {
  std::vector<llm::Audio> known;
  {
    MutexLock g(mu);
    for (const auto& m : messages_) {
      for (const auto& c : m.Audio) {
        if (!c.RejectedRoutes.empty()) known.push_back(c);
      }
    }
  }
  // The result is dropped; the call is made to bring the history's routes into the map and the
  // store. It runs on copies because mu must be free by now.
  for (const auto& c : known) audioRejectionRoutes(c);
}

Error Session::saveAudioRejections(const Context& ctx, store::Store& db) {
  // The session's own store gets its rows when rejections are found, so only a different store
  // needs the copy.
  if (&db == db_) return Error();
  MutexLock t(codeTraceMu);
  for (const auto& [key, routes] : audioRejections_) {
    // The first failure ends the loop, leaving the rows before it written.
    NORVEL_RETURN_IF_ERROR(db.PutState(ctx, id_, std::string(kRejectionKind) + key, routes));
  }
  return Error();
}

}  // namespace norvel::agent
