/*
 * Runs a frame server on a task of its own and joins it to the host. Frames enter through Send,
 * which writes them to an in-memory pipe that the task reads; replies leave through the kernel's
 * output, which hands them to the receiver. Both public open functions end in Kernel::open, which
 * builds directories, log and server before it spawns the task. The task uses the kernel by plain
 * pointer, so the destructor has to join it before the server goes.
 */
#include "mobile/kernel.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include "base/json.h"
#include "base/path.h"
#include "server/server.h"

namespace norvel::mobile {

namespace {

// mkdir -p with mode 0700 for the directories it creates.
Error mkdirAll(const std::string& dir) {
  struct stat st {};
  if (stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Error();
    return Error::New("mkdir " + dir + ": not a directory");
  }
  std::string parent = path::Dir(dir);
  // Missing parents come first: with only "/a" present, "/a/b/c" makes "/a/b" and then itself.
  if (parent != dir && parent != "/" && parent != ".") {
    if (Error e = mkdirAll(parent)) return e;
  }
  // EEXIST counts as success because another process may create the directory after the stat
  // above.
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error::New("mkdir " + dir + ": " + std::strerror(errno));
  }
  return Error();
}

}  // namespace

Result<std::unique_ptr<Kernel>> OpenWithCache(const std::string& dataDir, const std::string& cacheDir,
                                              const std::string& version,
                                              std::shared_ptr<Receiver> receiver) {
  return Kernel::open(dataDir, cacheDir, version, path::Join(dataDir, "norvel.db"), false, std::move(receiver));
}

Result<std::unique_ptr<Kernel>> OpenPluginHost(const std::string& dataDir, const std::string& cacheDir,
                                               const std::string& version, const std::string& appDB,
                                               std::shared_ptr<Receiver> receiver) {
  // Kernel::open checks only the two directories, so this path is checked here.
  if (!path::IsAbs(appDB)) return Error::New("absolute application database path required");
  return Kernel::open(dataDir, cacheDir, version, appDB, true, std::move(receiver));
}

Result<std::unique_ptr<Kernel>> Kernel::open(const std::string& dataDir, const std::string& cacheDir,
                                             const std::string& version, const std::string& appDB,
                                             bool pluginHost, std::shared_ptr<Receiver> receiver) {
  // Checked before mkdirAll, so a refused call leaves nothing on disk.
  if (!receiver || dataDir.empty() || dataDir[0] != '/' || cacheDir.empty() || cacheDir[0] != '/') {
    return Error::New("absolute app data and cache directories and frame receiver required");
  }
  if (Error e = mkdirAll(dataDir)) return e;
  std::string scratch = path::Join(cacheDir, "sessions");
  if (Error e = mkdirAll(scratch)) return e;

  server::Options opts;
  opts.Version = version;
  opts.DataHome = dataDir;
  opts.ScratchRoot = scratch;
  opts.AppDB = appDB;
  opts.ModelsOnly = !pluginHost;
  opts.Mobile = !pluginHost;
  opts.ProtectedPaths = {dataDir};

  std::unique_ptr<Kernel> k(new Kernel());
  // Without its file the log goes where it would have gone anyway.
  if (auto log = KernelLog::Open(path::Join(cacheDir, "kernel.log")); log.ok()) {
    k->log = std::move(log).value();
    k->log->Capture();
    // The sink shares ownership, so the log lives as long as whoever holds Logf.
    std::shared_ptr<KernelLog> l = k->log;
    opts.Logf = [l](const std::string& line) { l->Line(line); };
  }
  k->output.receiver = std::move(receiver);
  auto srv = server::Server::New(&k->output, std::move(opts));
  // Destroying k is fine here: Close sees no joinable task, and the destructor still restores the
  // log sinks.
  if (!srv.ok()) return srv.error();
  k->srv = std::move(*srv);

  auto [ctx, cancel] = WithCancel(Context::Background());
  k->cancel = cancel;
  Kernel* kp = k.get();
  k->serving = Spawn("serve", [kp, ctx = ctx] {
    kp->srv->Serve(ctx, kp->input.ReadEnd());
    kp->input.CloseRead();  // later writes fail at once
    kp->done.Set();
  });
  return k;
}

Error Kernel::Send(std::string_view frameText) {
  if (Error e = json::Validate(frameText)) return e;
  std::string line;
  line.reserve(frameText.size() + 1);
  json::AppendCompact(line, frameText);
  // Measured after compacting, so whitespace between tokens does not count against the limit.
  if (line.size() > kMaxFrame) return Error::New("frame too large");
  line.push_back('\n');
  return input.Write(line);
}

void Kernel::Close() {
  // A second caller arriving during the shutdown waits here until the first has finished.
  std::call_once(once, [this] {
    if (!serving.Joinable()) return;  // construction failed before serving
    cancel();
    input.CloseWrite();
    done.Wait();
    serving.Join();
  });
}

Kernel::~Kernel() {
  Close();
  // The server goes before Restore, so database records from its teardown still reach the file.
  srv.reset();
  if (log) log->Restore();
}

}  // namespace norvel::mobile
