// A 25 MiB transcription upload to the loopback fake:
//
//   BM_TranscribeUpload   Client::Transcribe (multipart through the transport)
//   BM_CurlUpload         the curl program sending the same file as the same
//                         form (the baseline, its start included)
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "llm/client.h"
#include "testing/fake_model.h"

namespace norvel::llm {
namespace {

// Compares uploading one block of audio bytes through the client with uploading it by curl,
// against a loopback server shared by both benchmarks. The client sends the bytes from memory,
// while curl reads them from a temporary file. The first call of loopback() builds the server, the
// buffer and the file, and each benchmark makes that call ahead of its timed loop.
struct Loopback;
// Declared ahead because the exit handler in the constructor calls it.
Loopback& loopback();

struct Loopback {
  fake::ModelServer server;
  std::string audio = std::string(kMaxTranscribeAudio, '\x5a');
  std::string file;
  Loopback() {
    server.Start();
    server.SetDefault(fake::Body(R"({"text":"ok"})"));
    file = (std::filesystem::temp_directory_path() /
            ("norvel-upload-" + std::to_string(::getpid()) + ".wav"))
               .string();
    std::ofstream(file, std::ios::binary) << audio;
    // The Loopback object is never deleted, so a destructor could not remove the file; an exit
    // handler does it.
    std::atexit([] { std::filesystem::remove(loopback().file); });
  }
};

Loopback& loopback() {
  static Loopback* l = new Loopback;
  return *l;
}

void BM_TranscribeUpload(benchmark::State& state) {
  Loopback& l = loopback();
  ClientConfig cfg;
  cfg.BaseURL = l.server.BaseURL();
  cfg.APIKey = "k";
  Client c = NewConfigured(cfg).value();
  for (auto _ : state) {
    auto text = c.Transcribe(Context::Background(), "whisper-1", "upload.wav", l.audio);
    if (!text.ok() || *text != "ok") state.SkipWithError("upload failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * l.audio.size()));
}
BENCHMARK(BM_TranscribeUpload)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_CurlUpload(benchmark::State& state) {
  Loopback& l = loopback();
  std::string command = "curl -s -o /dev/null -f -H 'Authorization: Bearer k' -F 'file=@" +
                        l.file + ";type=application/octet-stream' -F model=whisper-1 " +
                        l.server.BaseURL() + "/audio/transcriptions";
  for (auto _ : state) {
    // With -f, curl exits non-zero on an HTTP error status, so a refused upload is caught here
    // too.
    if (std::system(command.c_str()) != 0) state.SkipWithError("curl failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * l.audio.size()));
}
// Wall time is used because curl works in a child process, outside this process's CPU time.
BENCHMARK(BM_CurlUpload)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace norvel::llm

BENCHMARK_MAIN();
