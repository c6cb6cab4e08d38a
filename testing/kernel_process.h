// Test support: the kernel host program as a child process with piped
// standard streams, for tests that stop, kill and restart the kernel.
#pragma once

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fcntl.h>
#include <linux/capability.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "testing/paths.h"

namespace norvel::server {

// How the program is started beyond its directories and arguments.
struct KernelLaunch {
  std::vector<std::string> env;  // "NAME=value" entries added to ours
  // Without the capabilities that let a process look into others, as a
  // user's program runs (it and its children; a no-op where we lack them).
  bool withoutPtrace = false;
  // Another test program to run in its place, with the same arguments; a
  // path (with a slash) is run as it is.
  std::string program;
};

struct KernelProcess {
  using json = nlohmann::json;

  pid_t pid = -1;
  FILE* in = nullptr;   // our end of its standard input
  FILE* out = nullptr;  // our end of its standard output

  // errPath, when given, receives the program's standard error; extra
  // arguments follow the directories.
  KernelProcess(const std::string& data, const std::string& cache, const std::string& errPath = "",
                const std::vector<std::string>& extra = {}, const KernelLaunch& launch = {}) {
    std::vector<std::string> args = {"norvel-kernel", "--data-dir", data, "--cache-dir", cache};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    // Built before the fork: the child only makes system calls.
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; e++) envp.push_back(*e);
    for (const std::string& e : launch.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    int toChild[2], fromChild[2];
    EXPECT_EQ(pipe(toChild), 0);
    EXPECT_EQ(pipe(fromChild), 0);
    const std::string kernelProgram =
        launch.program.find('/') != std::string::npos
            ? launch.program
            : ::norvel::testenv::programPath(launch.program.empty() ? "norvel-kernel"
                                                                    : launch.program);
    pid = fork();
    if (pid == 0) {
      if (launch.withoutPtrace) {
        for (int cap : {CAP_SYS_PTRACE, CAP_SYS_ADMIN, CAP_PERFMON}) prctl(PR_CAPBSET_DROP, cap, 0, 0, 0);
      }
      dup2(toChild[0], 0);
      dup2(fromChild[1], 1);
      if (!errPath.empty()) {
        int fd = ::open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        if (fd >= 0) dup2(fd, 2);
      }
      close(toChild[1]);
      close(fromChild[0]);
      execve(kernelProgram.c_str(), argv.data(), envp.data());
      _exit(127);
    }
    close(toChild[0]);
    close(fromChild[1]);
    in = fdopen(toChild[1], "w");
    out = fdopen(fromChild[0], "r");
  }
  ~KernelProcess() {
    if (in) fclose(in);
    if (out) fclose(out);
    if (pid > 0) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  }
  void Send(const json& frame) { SendLine(frame.dump()); }
  // One line as it is (a line feed is added).
  void SendLine(const std::string& text) {
    std::string line = text + "\n";
    fputs(line.c_str(), in);
    fflush(in);
  }
  // The next frame that matches (frames before it are skipped); null at the
  // end of the output.
  template <class Match>
  json Await(Match match) {
    char* line = nullptr;
    size_t cap = 0;
    json found;
    while (getline(&line, &cap, out) > 0) {
      json f = json::parse(line);
      if (match(f)) {
        found = f;
        break;
      }
    }
    free(line);
    return found;
  }
  // The reply to request id.
  json Reply(int id) {
    return Await([&](const json& f) { return f.contains("id") && f["id"] == id && !f.contains("method"); });
  }
  // A provider of the model "fake-model" at baseURL, asked for with request
  // id; its id, 0 when refused.
  int64_t AddProvider(const std::string& baseURL, int id = 1) {
    Send({{"jsonrpc", "2.0"},
          {"id", id},
          {"method", "provider/create"},
          {"params",
           {{"name", "Loopback"},
            {"baseUrl", baseURL},
            {"apiKey", "k"},
            {"models", {"fake-model"}}}}});
    json created = Reply(id);
    return created.contains("result") ? created["result"].value("id", int64_t{0}) : 0;
  }
  void Kill() {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
  // Waits (at most ms) for the program to end by itself: its exit status,
  // or -1 when it did not end within the bound or was ended by a signal.
  int ExitedWithin(int ms) {
    int status = 0;
    pid_t ended = 0;
    for (int i = 0; i < ms / 20 && ended == 0; i++) {
      ended = waitpid(pid, &status, WNOHANG);
      if (ended == 0) usleep(20000);
    }
    if (ended != pid) return -1;
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  // Ends its input, which stops the kernel the ordinary way, and returns the
  // exit status.
  int Stop() {
    if (in) fclose(in);
    in = nullptr;
    int status = 0;
    waitpid(pid, &status, 0);
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
};

}  // namespace norvel::server
