// norvel-kernel serving one code-mode session whose MCP server "fake"
// answers each call of its tool big with as many bytes as asked, and what a
// script's flood of such calls costs the kernel: its peak memory, the bytes
// it writes, the frames it sends. For tests and benchmarks.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "testing/fake_model.h"
#include "testing/kernel_process.h"
#include "testing/paths.h"

namespace norvel::server {

// A number of a /proc/<pid> file ("status": kB for the Vm lines, a count
// for Threads; "io": "wchar" bytes handed to write calls, "write_bytes"
// bytes sent to storage); 0 when it is not there.
inline double procValue(pid_t pid, const std::string& file, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/" + file);
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key + ":", 0) == 0) return std::stod(line.substr(key.size() + 1));
  }
  return 0;
}

// Bytes of the files under dir.
inline uint64_t bytesUnder(const std::string& dir) {
  uint64_t n = 0;
  std::error_code ec;
  for (const auto& e : std::filesystem::recursive_directory_iterator(dir, ec)) {
    if (e.is_regular_file(ec)) n += e.file_size(ec);
  }
  return n;
}

// A script making n calls of big that answer bytes bytes each, all at once
// or one after another; it keeps only their lengths, and throws unless it
// got every byte.
inline std::string floodScript(int n, size_t bytes, bool atOnce) {
  std::string call = "tools.fake__big({bytes: " + std::to_string(bytes) + "})";
  std::string check = " if (n !== " + std::to_string(static_cast<uint64_t>(n) * bytes) +
                      ") throw new Error('got ' + n + ' bytes'); return n + ' bytes';";
  if (atOnce) {
    return "let n = 0; await Promise.all(Array.from({length: " + std::to_string(n) + "}, () => " +
           call + ".then(r => { n += String(r).length; })));" + check;
  }
  return "let n = 0; for (let i = 0; i < " + std::to_string(n) + "; i++) n += String(await " +
         call + ").length;" + check;
}

// What one turn of a flood came to.
struct FloodRun {
  bool completed = false;    // "turn/completed" came
  std::string error;         // its error
  size_t nested = 0;         // "item/completed" frames of calls of big
  size_t largestNested = 0;  // the longest of them, in bytes
  bool execOK = false;       // the script ended without an error
  std::string execTail;      // the end of its result
  uint64_t written = 0;      // wchar over the turn
  double peakThreads = 0;    // sampled
};

class FloodKernel {
 public:
  using json = nlohmann::json;

  // program: another norvel-kernel to run (a path), or empty for the
  // build's.
  FloodKernel(const std::string& root, fake::ModelServer& model, const std::string& program = "")
      : root_(root),
        model_(model),
        k(root + "/data", root + "/cache", root + "/stderr", {"--app-db", root + "/data/norvel.db"},
          launch(program)) {
    std::filesystem::create_directories(root + "/work");
    json created = call("provider/create", {{"name", "Loopback"},
                                            {"baseUrl", model.BaseURL()},
                                            {"apiKey", "k"},
                                            {"models", {"fake-model"}}});
    EXPECT_TRUE(created.contains("result")) << created.dump();
    if (!created.contains("result")) return;
    json p = {{"model",
               {{"providerId", created["result"]["id"]}, {"model", "fake-model"}, {"baseUrl", ""}}},
              {"workdir", root + "/work"},
              {"approvalPolicy", "bypass"},
              {"enabledBuiltins", json::array()},
              {"codeMode", true},
              {"mcpServers",
               {{"fake",
                 {{"command", "/usr/bin/python3"},
                  {"args", {testenv::testingDir() + "/fake_mcp_stdio.py", "big", mcpLog()}}}}}}};
    json r = call("session/start", p);
    EXPECT_TRUE(r.contains("result")) << r.dump();
    if (r.contains("result")) session = r["result"]["sessionId"];
  }

  // Every line the MCP server received.
  std::string mcpLog() const { return root_ + "/mcp.log"; }
  // Calls of big the MCP server received so far.
  size_t callsReceived() const {
    std::ifstream f(mcpLog());
    std::string line;
    size_t n = 0;
    while (std::getline(f, line)) {
      if (line.find("\"tools/call\"") != std::string::npos) n++;
    }
    return n;
  }

  json call(const std::string& method, const json& params) {
    int id = next_++;
    k.Send({{"jsonrpc", "2.0"}, {"id", id}, {"method", method}, {"params", params}});
    return k.Reply(id);
  }

  // Starts a turn whose exec runs script (the model waits on its cell while
  // it runs) and returns the turn's id.
  std::string start(const std::string& script) {
    model_.Enqueue(fake::chat::ToolCall(
        "call_" + std::to_string(next_), "exec",
        json({{"title", "flood"}, {"code", script}, {"yield_time_ms", 60000}}).dump()));
    model_.Enqueue(fake::chat::Text({"done"}));
    for (int i = 0; i < 20; i++) {
      model_.EnqueueFor(
          "use wait with cell_id to continue",
          fake::chat::ToolCall("call_w" + std::to_string(i), "wait",
                               json({{"cell_id", "cell_1"}, {"yield_time_ms", 60000}}).dump()));
    }
    json r = call("turn/start", {{"sessionId", session}, {"text", "flood"}});
    EXPECT_TRUE(r.contains("result")) << r.dump();
    return r.contains("result") ? std::string(r["result"]["turnId"]) : "";
  }

  // Runs such a turn to its end, reading every frame.
  FloodRun run(const std::string& script) {
    FloodRun out;
    const double written0 = procValue(k.pid, "io", "wchar");
    std::atomic<bool> done{false};
    std::atomic<double> peak{0};
    std::thread sampler([&] {
      while (!done.load()) {
        double t = procValue(k.pid, "status", "Threads");
        if (t > peak.load()) peak = t;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
    std::string turn = start(script);
    json end = k.Await([&](const json& f) {
      const std::string method = f.value("method", "");
      if (method != "item/completed") {
        return method == "turn/completed" && f["params"].value("turnId", "") == turn;
      }
      const json& item = f["params"]["item"];
      if (item.value("toolName", "") == "fake__big") {
        out.nested++;
        out.largestNested = std::max(out.largestNested, f.dump().size());
      }
      if (item.value("toolName", "") == "exec") {
        out.execOK = !item.value("toolFailed", false);
        std::string t = item.value("toolResult", "");
        out.execTail = t.substr(t.size() > 400 ? t.size() - 400 : 0);
      }
      return false;
    });
    out.completed = !end.is_null();
    if (out.completed) out.error = end["params"].value("error", "");
    out.written = static_cast<uint64_t>(procValue(k.pid, "io", "wchar") - written0);
    done = true;
    sampler.join();
    out.peakThreads = peak.load();
    return out;
  }

  // The peak of the kernel's resident memory so far, in MiB.
  double peakMiB() const { return procValue(k.pid, "status", "VmHWM") / 1024; }

  // SIGTERM, then KernelProcess::ExitedWithin.
  int terminate(int ms) {
    if (::kill(k.pid, SIGTERM) != 0) return -1;
    return k.ExitedWithin(ms);
  }

 private:
  static KernelLaunch launch(const std::string& program) {
    KernelLaunch l;
    l.program = program;
    return l;
  }

  std::string root_;
  fake::ModelServer& model_;
  int next_ = 1;

 public:
  KernelProcess k;
  std::string session;
};

}  // namespace norvel::server
