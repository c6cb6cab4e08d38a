// Per-call sinks in which tools leave the paths they wrote, the content they
// want shown and the web sources they cite. The session puts a fresh pair
// into every call's context and reads them after the call.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/mutex.h"
#include "tools/records.h"

namespace norvel::tools {

class ArtifactSink {
 public:
  void Add(const std::string& path) EXCLUDES(mu);
  void AddContent(ToolContent item) EXCLUDES(mu);
  std::vector<std::string> Paths() const EXCLUDES(mu);
  std::vector<ToolContent> Content() const EXCLUDES(mu);

 private:
  mutable Mutex mu;
  std::vector<std::string> paths GUARDED_BY(mu);
  std::vector<ToolContent> content GUARDED_BY(mu);
};

class SourceSink {
 public:
  std::vector<SearchSource> Sources() const EXCLUDES(mu);
  // Appends the items whose url is not in the sink yet.
  void Add(const std::vector<SearchSource>& items) EXCLUDES(mu);

 private:
  mutable Mutex mu;
  std::vector<SearchSource> sources GUARDED_BY(mu);
};

// Marks a call made from a script: MCP tools then answer with their
// structured result when they have one.
Context WithStructuredOutput(const Context& ctx);
bool PrefersStructuredOutput(const Context& ctx);

Context WithArtifactSink(const Context& ctx, std::shared_ptr<ArtifactSink> sink);
Context WithSourceSink(const Context& ctx, std::shared_ptr<SourceSink> sink);
// The sinks the context carries, or null.
std::shared_ptr<ArtifactSink> ArtifactSinkFrom(const Context& ctx);
std::shared_ptr<SourceSink> SourceSinkFrom(const Context& ctx);

// Records a written path (as the model gave it) in the context's sink.
void Produce(const Context& ctx, const std::string& path);
void EmitContent(const Context& ctx, std::string type, std::string url, std::string hint);
void RecordSources(const Context& ctx, const std::vector<SearchSource>& sources);
// The sources of a web-search result JSON ({"query", "provider", "results"}),
// each http(s) address once, in standard form without its fragment.
std::vector<SearchSource> ParseSearchSources(std::string_view text);
void RecordSearchSources(const Context& ctx, std::string_view text);

// The standard form of an http or https URL without its fragment; false when
// the text is not such a URL (no host, user information, bad syntax).
bool NormalizeWebURL(std::string_view raw, std::string* out);

}  // namespace norvel::tools
