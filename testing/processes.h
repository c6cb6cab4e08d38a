// What tests see of processes through /proc: the CPU time they used, the
// children of a process by name, whether one still runs, and its threads.
#pragma once

#include <dirent.h>
#include <fcntl.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace norvel::testing {

// The command name of a script worker as /proc shows it (15 bytes at most).
inline constexpr std::string_view kWorkerName = "norvel-code-wor";

struct ProcStat {
  bool found = false;
  std::string name;
  char state = '?';
  pid_t parent = 0;
  std::chrono::nanoseconds cpu{0};  // user and system time of all its threads
};

inline ProcStat ReadStat(pid_t pid) {
  ProcStat st;
  // Plain reads: the process may go while it is read, which a stream
  // reports by throwing.
  std::string text;
  int fd = ::open(("/proc/" + std::to_string(pid) + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return st;
  char buf[1024];
  ssize_t n = ::read(fd, buf, sizeof buf);
  ::close(fd);
  if (n <= 0) return st;
  text.assign(buf, static_cast<size_t>(n));
  size_t open = text.find('('), close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos) return st;
  st.found = true;
  st.name = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string w; rest >> w;) fields.push_back(w);
  if (fields.size() < 13) return st;
  st.state = fields[0][0];
  st.parent = static_cast<pid_t>(std::stol(fields[1]));
  long tick = sysconf(_SC_CLK_TCK);
  long long ticks = std::stoll(fields[11]) + std::stoll(fields[12]);
  st.cpu = std::chrono::nanoseconds(ticks * 1000000000LL / tick);
  return st;
}

// Whether pid is a live process (neither gone nor a zombie).
inline bool Running(pid_t pid) {
  ProcStat st = ReadStat(pid);
  return st.found && st.state != 'Z' && st.state != 'X';
}

// Whether pid is gone within bound. A process killed with its parent (the
// parent-death signal) may still show for a moment after the parent was
// reaped, until it is scheduled to die.
inline bool GoneWithin(pid_t pid, std::chrono::milliseconds bound) {
  const auto end = std::chrono::steady_clock::now() + bound;
  while (Running(pid)) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return true;
}

// The live children of parent whose command name is name.
inline std::vector<pid_t> ChildrenNamed(pid_t parent, std::string_view name) {
  std::vector<pid_t> out;
  DIR* d = opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0') continue;
    ProcStat st = ReadStat(static_cast<pid_t>(pid));
    if (st.found && st.parent == parent && st.name == name && st.state != 'Z') {
      out.push_back(static_cast<pid_t>(pid));
    }
  }
  closedir(d);
  return out;
}

// Whether every thread of pid has given up new privileges and runs under a
// system-call filter, as a script worker does once it has its script.
inline bool LockedDown(pid_t pid) {
  std::error_code ec;
  int threads = 0;
  for (const auto& t :
       std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec)) {
    std::ifstream in(t.path() / "status");
    std::string status((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (status.find("NoNewPrivs:\t1") == std::string::npos ||
        status.find("Seccomp:\t2") == std::string::npos) {
      return false;
    }
    threads++;
  }
  return threads > 0;
}

// The script workers of parent that run a script, not the one kept ready.
inline std::vector<pid_t> RunningWorkers(pid_t parent) {
  std::vector<pid_t> out;
  for (pid_t w : ChildrenNamed(parent, kWorkerName)) {
    if (LockedDown(w)) out.push_back(w);
  }
  return out;
}

// The CPU time pid and its live script workers use over an interval.
inline std::chrono::nanoseconds CPUOver(pid_t pid, std::chrono::milliseconds interval) {
  auto total = [pid] {
    std::chrono::nanoseconds t = ReadStat(pid).cpu;
    for (pid_t w : ChildrenNamed(pid, kWorkerName)) t += ReadStat(w).cpu;
    return t;
  };
  auto before = total();
  std::this_thread::sleep_for(interval);
  return total() - before;
}

// The threads of pid now.
inline int ThreadCount(pid_t pid) {
  int n = 0;
  if (DIR* d = opendir(("/proc/" + std::to_string(pid) + "/task").c_str())) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// The most threads pid had while this watched: it looks every 2 ms.
class ThreadPeak {
 public:
  explicit ThreadPeak(pid_t pid)
      : sampler_([this, pid] {
          while (!stop_) {
            peak_ = std::max(peak_.load(), ThreadCount(pid));
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
          }
        }) {}
  ~ThreadPeak() { Stop(); }
  ThreadPeak(const ThreadPeak&) = delete;
  ThreadPeak& operator=(const ThreadPeak&) = delete;
  int Stop() {
    stop_ = true;
    if (sampler_.joinable()) sampler_.join();
    return peak_;
  }

 private:
  std::atomic<bool> stop_{false};
  std::atomic<int> peak_{0};
  std::thread sampler_;
};

}  // namespace norvel::testing
