#include "llm/records.h"

namespace norvel::llm {

// The codecs of records.h, compiled once here.
NORVEL_JSON_CODEC_DEFINE(ToolCall);
NORVEL_JSON_CODEC_DEFINE(Audio);
NORVEL_JSON_CODEC_DEFINE(Reference);
NORVEL_JSON_CODEC_DEFINE(Shown);
NORVEL_JSON_CODEC_DEFINE(ProviderState);
NORVEL_JSON_CODEC_DEFINE(Message);

uint64_t Fingerprint(const Message& m) { return json::Hash(m); }

}  // namespace norvel::llm
