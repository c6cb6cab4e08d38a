// Test peers of the MCP client, on loopback: the reference MCP server (npm
// package of testing/mcp_peers) over stdio and streamable HTTP, and a TLS
// front (socat) with a certificate authority made for the run.
#pragma once

#include <dirent.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "testing/paths.h"

namespace norvel::testing {

inline std::string mcpPeersDir() { return testenv::testingDir() + "/mcp_peers"; }

inline std::string everythingEntry() {
  return mcpPeersDir() + "/node_modules/@modelcontextprotocol/server-everything/dist/index.js";
}

inline std::string readWhole(const std::string& path) {
  std::ifstream in(path);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A temporary directory of its own.
class PeerDir {
 public:
  PeerDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "norvel-peer-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    path_ = tmpl;
  }
  ~PeerDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& n) const { return path_ + "/" + n; }

 private:
  std::string path_;
};

// A process group started through sh, stopped with the group.
class PeerProcess {
 public:
  explicit PeerProcess(const std::string& command) {
    pid_ = ::fork();
    if (pid_ == 0) {
      ::setpgid(0, 0);
      // Nothing of the test (its listening sockets above all) goes along.
      ::close_range(3, ~0U, 0);
      ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::setpgid(pid_, pid_);
  }
  ~PeerProcess() { Stop(); }
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  pid_t Pid() const { return pid_; }
  void Stop() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGKILL);
    int st = 0;
    ::waitpid(pid_, &st, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
};

// Waits (generously) for a file to appear; its content.
inline std::string awaitFile(const std::string& path, std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    std::string s = readWhole(path);
    if (!s.empty()) return s;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("peer did not start: " + path);
}

// The TCP port a process listens on once it runs program, found through
// its sockets.
inline int listeningPort(pid_t pid, const std::string& program,
                         std::chrono::seconds limit = std::chrono::seconds(60)) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    std::string comm = readWhole("/proc/" + std::to_string(pid) + "/comm");
    if (comm != program + "\n") {
      // Still the test's own copy before the program started.
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    std::vector<std::string> inodes;
    std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
    if (DIR* d = ::opendir(fdDir.c_str())) {
      while (dirent* e = ::readdir(d)) {
        char buf[128];
        ssize_t n = ::readlink((fdDir + "/" + e->d_name).c_str(), buf, sizeof buf - 1);
        if (n <= 0) continue;
        std::string link(buf, static_cast<size_t>(n));
        if (link.rfind("socket:[", 0) == 0) inodes.push_back(link.substr(8, link.size() - 9));
      }
      ::closedir(d);
    }
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
      std::istringstream lines(readWhole(table));
      std::string line;
      std::getline(lines, line);
      while (std::getline(lines, line)) {
        std::istringstream f(line);
        std::string sl, local, remote, state, queues, tr, retr, uid, timeout, inode;
        f >> sl >> local >> remote >> state >> queues >> tr >> retr >> uid >> timeout >> inode;
        if (state != "0A") continue;
        for (const auto& i : inodes) {
          if (i == inode) return std::stoi(local.substr(local.find(':') + 1), nullptr, 16);
        }
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  throw std::runtime_error("no listening socket");
}

// The reference server over streamable HTTP; URL() is its endpoint.
class EverythingHTTP {
 public:
  EverythingHTTP() : proc_(std::make_unique<PeerProcess>(command(0))) {
    port_ = std::stoi(awaitFile(dir_ / "port"));
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }
  int Port() const { return port_; }
  std::string Output() const { return readWhole(dir_ / "out"); }
  // Ends the server (its sessions die with it).
  void Stop() { proc_.reset(); }
  // A new server process on the same port, knowing none of the old sessions.
  void Restart() {
    proc_.reset();
    std::filesystem::remove(dir_ / "port");
    proc_ = std::make_unique<PeerProcess>(command(port_));
    awaitFile(dir_ / "port");
  }

 private:
  std::string command(int port) const {
    return "MCP_PORT=" + std::to_string(port) + " MCP_PORT_FILE=" + dir_ / "port" + " exec '" +
           testenv::nodeProgram() + "' " + mcpPeersDir() + "/everything_http.mjs >>" +
           dir_ / "out" + " 2>&1";
  }
  PeerDir dir_;
  std::unique_ptr<PeerProcess> proc_;
  int port_ = 0;
};

// A certificate authority and a certificate for 127.0.0.1 and localhost,
// made with the openssl program.
struct TestCA {
  PeerDir dir;
  std::string caFile, certFile, keyFile;
  TestCA() {
    caFile = dir / "ca.pem";
    certFile = dir / "server.pem";
    keyFile = dir / "server.key";
    std::string d = dir.path();
    std::string cmd =
        "cd " + d +
        " && openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj /CN=norvel-test-ca"
        " -keyout ca.key -out ca.pem"
        " && openssl req -newkey rsa:2048 -nodes -subj /CN=localhost -keyout server.key -out server.csr"
        " && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost\\nbasicConstraints=CA:FALSE\\n' > ext.cnf"
        " && openssl x509 -req -in server.csr -CA ca.pem -CAkey ca.key -CAcreateserial -days 2"
        " -extfile ext.cnf -out server.crt"
        " && cat server.crt server.key > server.pem) >/dev/null 2>&1";
    cmd = "(" + cmd;
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("openssl failed");
  }
};

// TLS on a system-chosen loopback port in front of a plain TCP port.
class TLSFront {
 public:
  TLSFront(const TestCA& ca, int backend)
      : proc_("exec socat OPENSSL-LISTEN:0,bind=127.0.0.1,reuseaddr,fork,verify=0,cert=" + ca.certFile +
              " TCP:127.0.0.1:" + std::to_string(backend) + " 2>/dev/null") {
    port_ = listeningPort(proc_.Pid(), "socat");
  }
  int Port() const { return port_; }

 private:
  PeerProcess proc_;
  int port_ = 0;
};

}  // namespace norvel::testing
