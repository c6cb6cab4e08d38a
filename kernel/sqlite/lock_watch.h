// Test support: a file system layer over SQLite's default one that counts
// the file locks refused to connections, so that a test can end a
// transaction exactly when another connection has found the database
// locked (and is waiting on its busy timeout), without guessing at times.
#pragma once

#include <sqlite3.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace norvel::sqlite {

// Wraps the default sqlite3_vfs and forwards the calls to it, stepping in at xLock to count busy
// results per lock level. A test reads Refused, lets another connection run into the lock, and
// passes the earlier count to AwaitRefusedAfter. Only xLock is counted; refusals from xShmLock,
// which write-ahead logging uses, pass through uncounted. The counters are guarded by mu_, since
// connections may work on other threads than the waiting test.
class LockWatch {
 public:
  // Becomes the default layer: connections opened while it lives use it.
  LockWatch() {
    // Must be looked up before registering below; afterwards the default would be this layer
    // itself and the forwarding would never end.
    real_ = sqlite3_vfs_find(nullptr);
    vfs_.iVersion = 2;
    // SQLite allocates this many bytes per open file, which makes room for the wrapper with the
    // real layer's own file object right behind it.
    vfs_.szOsFile = static_cast<int>(sizeof(File)) + real_->szOsFile;
    vfs_.mxPathname = real_->mxPathname;
    vfs_.zName = "norvel-lock-watch";
    // The callbacks are plain function pointers without captures, so this is how they find their
    // way back to the object.
    vfs_.pAppData = this;
    vfs_.xOpen = &LockWatch::open;
    vfs_.xDelete = [](sqlite3_vfs* v, const char* n, int sync) { return real(v)->xDelete(real(v), n, sync); };
    vfs_.xAccess = [](sqlite3_vfs* v, const char* n, int flags, int* out) {
      return real(v)->xAccess(real(v), n, flags, out);
    };
    vfs_.xFullPathname = [](sqlite3_vfs* v, const char* n, int size, char* out) {
      return real(v)->xFullPathname(real(v), n, size, out);
    };
    vfs_.xDlOpen = [](sqlite3_vfs* v, const char* n) { return real(v)->xDlOpen(real(v), n); };
    vfs_.xDlError = [](sqlite3_vfs* v, int size, char* out) { real(v)->xDlError(real(v), size, out); };
    vfs_.xDlSym = [](sqlite3_vfs* v, void* h, const char* sym) { return real(v)->xDlSym(real(v), h, sym); };
    vfs_.xDlClose = [](sqlite3_vfs* v, void* h) { real(v)->xDlClose(real(v), h); };
    vfs_.xRandomness = [](sqlite3_vfs* v, int size, char* out) { return real(v)->xRandomness(real(v), size, out); };
    vfs_.xSleep = [](sqlite3_vfs* v, int us) { return real(v)->xSleep(real(v), us); };
    vfs_.xCurrentTime = [](sqlite3_vfs* v, double* out) { return real(v)->xCurrentTime(real(v), out); };
    vfs_.xGetLastError = [](sqlite3_vfs* v, int size, char* out) {
      return real(v)->xGetLastError(real(v), size, out);
    };
    vfs_.xCurrentTimeInt64 = [](sqlite3_vfs* v, sqlite3_int64* out) {
      return real(v)->xCurrentTimeInt64(real(v), out);
    };
    // The 1 makes it the default. SQLite keeps the pointer to vfs_ rather than a copy, so the
    // object must stay at its address while registered.
    sqlite3_vfs_register(&vfs_, 1);
  }
  // Connections opened through this layer must be closed before this runs, because they still
  // point to vfs_ and their files to this object.
  ~LockWatch() { sqlite3_vfs_unregister(&vfs_); }
  // A copy would carry a pAppData that points to the original object, and its own vfs_ would not
  // be registered.
  LockWatch(const LockWatch&) = delete;
  LockWatch& operator=(const LockWatch&) = delete;

  // How often a lock of this level (SQLITE_LOCK_SHARED to
  // SQLITE_LOCK_EXCLUSIVE) was refused so far.
  int Refused(int level) {
    std::lock_guard<std::mutex> g(mu_);
    return refused_.at(level);
  }
  // Waits until a lock of this level has been refused more than `seen`
  // times; false when that has not happened within a minute.
  bool AwaitRefusedAfter(int level, int seen) {
    std::unique_lock<std::mutex> lk(mu_);
    // The predicate is tested before the first wait, so a refusal that falls between reading the
    // count and calling this is not missed. With seen at 2, it returns true as soon as the count
    // is 3.
    return cv_.wait_for(lk, std::chrono::minutes(1), [&] { return refused_.at(level) > seen; });
  }

 private:
  struct File {
    // Must stay the first member: SQLite passes a sqlite3_file pointer, which is cast back to
    // File.
    sqlite3_file base;
    LockWatch* watch;
    // The real layer's file object starts directly after this struct, in the extra space that
    // szOsFile asked for.
    sqlite3_file* real() { return reinterpret_cast<sqlite3_file*>(this + 1); }
  };
  static sqlite3_vfs* real(sqlite3_vfs* v) { return static_cast<LockWatch*>(v->pAppData)->real_; }
  static sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<File*>(f)->real(); }
  static const sqlite3_io_methods* of(sqlite3_file* f) { return real(f)->pMethods; }

  static int open(sqlite3_vfs* v, const char* name, sqlite3_file* f, int flags, int* outFlags) {
    File* w = reinterpret_cast<File*>(f);
    w->watch = static_cast<LockWatch*>(v->pAppData);
    // Cleared first so that the check after xOpen sees only what the real layer has set.
    w->real()->pMethods = nullptr;
    int rc = real(v)->xOpen(real(v), name, w->real(), flags, outFlags);
    // SQLite calls xClose whenever pMethods is set, even after a failed open. Mirroring the real
    // file therefore gets it closed exactly when the real layer expects that.
    w->base.pMethods = w->real()->pMethods != nullptr ? methods() : nullptr;
    return rc;
  }

  // One table serves all files, as the state of each is in its File. It announces version 3
  // whatever the real layer supports, so the later entries check the real version before
  // forwarding.
  static const sqlite3_io_methods* methods() {
    static const sqlite3_io_methods m = {
        3,
        [](sqlite3_file* f) { return of(f)->xClose(real(f)); },
        [](sqlite3_file* f, void* b, int n, sqlite3_int64 off) { return of(f)->xRead(real(f), b, n, off); },
        [](sqlite3_file* f, const void* b, int n, sqlite3_int64 off) { return of(f)->xWrite(real(f), b, n, off); },
        [](sqlite3_file* f, sqlite3_int64 size) { return of(f)->xTruncate(real(f), size); },
        [](sqlite3_file* f, int flags) { return of(f)->xSync(real(f), flags); },
        [](sqlite3_file* f, sqlite3_int64* size) { return of(f)->xFileSize(real(f), size); },
        [](sqlite3_file* f, int level) {
          int rc = of(f)->xLock(real(f), level);
          // The mask strips extended result codes down to the primary one, so variants of
          // SQLITE_BUSY count too. The result itself goes back unchanged, leaving SQLite's busy
          // handling as it was.
          if ((rc & 0xff) == SQLITE_BUSY) reinterpret_cast<File*>(f)->watch->refused(level);
          return rc;
        },
        [](sqlite3_file* f, int level) { return of(f)->xUnlock(real(f), level); },
        [](sqlite3_file* f, int* out) { return of(f)->xCheckReservedLock(real(f), out); },
        [](sqlite3_file* f, int op, void* arg) { return of(f)->xFileControl(real(f), op, arg); },
        [](sqlite3_file* f) { return of(f)->xSectorSize(real(f)); },
        [](sqlite3_file* f) { return of(f)->xDeviceCharacteristics(real(f)); },
        [](sqlite3_file* f, int pg, int size, int extend, void volatile** out) {
          return of(f)->iVersion >= 2 ? of(f)->xShmMap(real(f), pg, size, extend, out) : SQLITE_IOERR;
        },
        [](sqlite3_file* f, int off, int n, int flags) {
          return of(f)->iVersion >= 2 ? of(f)->xShmLock(real(f), off, n, flags) : SQLITE_IOERR;
        },
        [](sqlite3_file* f) {
          if (of(f)->iVersion >= 2) of(f)->xShmBarrier(real(f));
        },
        [](sqlite3_file* f, int drop) { return of(f)->iVersion >= 2 ? of(f)->xShmUnmap(real(f), drop) : SQLITE_OK; },
        [](sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
          if (of(f)->iVersion >= 3) return of(f)->xFetch(real(f), off, n, out);
          *out = nullptr;
          // A null pointer with SQLITE_OK tells SQLite that no memory mapping is available, and it
          // reads the page through xRead instead.
          return SQLITE_OK;
        },
        [](sqlite3_file* f, sqlite3_int64 off, void* p) {
          return of(f)->iVersion >= 3 ? of(f)->xUnfetch(real(f), off, p) : SQLITE_OK;
        },
    };
    return &m;
  }

  void refused(int level) {
    std::lock_guard<std::mutex> g(mu_);
    refused_.at(level)++;
    cv_.notify_all();
  }

  sqlite3_vfs* real_ = nullptr;
  sqlite3_vfs vfs_{};
  std::mutex mu_;
  std::condition_variable cv_;
  // Indexed by lock level, from SQLITE_LOCK_NONE at 0 to SQLITE_LOCK_EXCLUSIVE at 4, hence the
  // extra element. The at() calls throw for a level outside that range.
  std::array<int, SQLITE_LOCK_EXCLUSIVE + 1> refused_{};
};

}  // namespace norvel::sqlite
