/*
 * Recorders push events into a bounded queue. One task gathers them into batches and hands one to
 * the sink when it is full or a tick is due. Flush closes the queue, waits for the last batch and
 * joins the task.
 */
#include "store/usage_writer.h"

namespace norvel::store {

UsageWriter::UsageWriter(Sink sink, Duration tick) : sink_(std::move(sink)), tick_(tick) {
  task_ = Spawn("usage-writer", [this] { run(); });
}

UsageWriter::~UsageWriter() { Flush(); }

void UsageWriter::Record(UsageEvent ev) {
  // Shared between recorders; the exclusive lock in Flush waits for pushes under way, so none
  // comes after the close.
  ReaderLock l(mu_);
  if (closed_) return;
  queue_.TryPush(std::move(ev));
}

void UsageWriter::Flush() {
  std::call_once(flushOnce_, [this] {
    {
      WriterLock l(mu_);
      closed_ = true;
      queue_.Close();
    }
    done_.Wait();
    task_.Join();
  });
}

void UsageWriter::run() {
  std::vector<UsageEvent> batch;
  batch.reserve(kBatch);
  auto write = [&] {
    if (batch.empty()) return;
    sink_(batch);
    batch.clear();
  };
  TimePoint next = Clock::now() + tick_;
  while (true) {
    TimePoint now = Clock::now();
    if (now >= next) {
      write();
      while (next <= now) next += tick_;
      continue;
    }
    std::optional<UsageEvent> ev = queue_.PopFor(next - now);
    if (ev) {
      batch.push_back(std::move(*ev));
      if (batch.size() >= kBatch) write();
      continue;
    }
    if (queue_.Closed() && queue_.Size() == 0) break;
  }
  write();
  done_.Set();
}

}  // namespace norvel::store
