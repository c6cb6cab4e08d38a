/*
 * Sends the inbox commands to a queue with a single worker and dictation to the Dictation object.
 * Load has to come before Handle: until then these commands are answered with false, like unknown
 * ones. Shutdown drains the queue, abandons the dictation and then waits for the remaining tasks,
 * and the destructor goes the same way.
 */
#include "device_plugin.h"

#include <condition_variable>
#include <deque>
#include <mutex>

#include "dictation_linux.h"

namespace norvel::shell {

// The serial command queue: one worker takes the calls in order.
struct DevicePermissionsPlugin::Queue {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<std::function<void()>> calls;
  bool closed = false;
  Task worker;

  Queue() {
    worker = Spawn("device-queue", [this] {
      for (;;) {
        std::function<void()> call;
        {
          std::unique_lock<std::mutex> lk(mu);
          cv.wait(lk, [&] { return closed || !calls.empty(); });
          // The wait ended with nothing queued, so the queue is closed. Testing calls rather than
          // closed lets the calls already queued run first.
          if (calls.empty()) return;
          call = std::move(calls.front());
          calls.pop_front();
        }
        // Runs without the lock, so Add does not wait for a slow command.
        call();
      }
    });
  }

  bool Add(std::function<void()> call) {
    std::lock_guard<std::mutex> g(mu);
    if (closed) return false;
    calls.push_back(std::move(call));
    cv.notify_one();
    return true;
  }

  // Runs what is queued, then ends the worker.
  void Close() {
    {
      std::lock_guard<std::mutex> g(mu);
      // Set under the lock: an Add gets in before it and is run, or comes after it and is refused.
      closed = true;
      cv.notify_one();
    }
    worker.Join();
  }
};

DevicePermissionsPlugin::DevicePermissionsPlugin() : queue_(std::make_unique<Queue>()) {}

DevicePermissionsPlugin::~DevicePermissionsPlugin() { Shutdown(); }

void DevicePermissionsPlugin::Load(SystemUI* ui) {
  // tasks_ is declared before dictation_ and so destroyed after it, which keeps this pointer valid
  // for the platform.
  Load(ShareReader(), MakeDesktopDictation(ui, &tasks_));
}

void DevicePermissionsPlugin::Load(ShareReader reader,
                                   std::unique_ptr<DictationPlatform> dictation) {
  reader_ = std::make_unique<ShareReader>(std::move(reader));
  dictation_ = std::make_unique<Dictation>(std::move(dictation));
}

bool DevicePermissionsPlugin::Handle(std::string_view command, std::string_view argsJSON,
                                     Reply reply) {
  using Read = Result<std::string> (ShareReader::*)(std::string_view) const;
  // Stays null for "inbox", the one queued command that takes no arguments.
  Read read = nullptr;
  if (command == "sharedfile") read = &ShareReader::sharedfile;
  if (command == "ackshare") read = &ShareReader::ackshare;
  if (command == "inbox" || read != nullptr) {
    if (!reader_) return false;
    // The arguments are copied because the caller's view may be gone when the worker runs. reply
    // is copied too, since it is still needed here if the queue refuses the call.
    auto call = [this, read, args = std::string(argsJSON), reply]() {
      reply(read ? (reader_.get()->*read)(args) : reader_->inbox());
    };
    if (!queue_->Add(std::move(call))) reply(Error::New("the device plugin has stopped"));
    return true;
  }
  if (command == "dictate" && dictation_) {
    dictation_->Dictate(argsJSON, std::move(reply));
    return true;
  }
  return false;
}

void DevicePermissionsPlugin::Shutdown() {
  queue_->Close();
  // Cancels the recognition first, so that the wait below does not last until it ends by itself.
  if (dictation_) dictation_->Abandon();
  tasks_.Wait();
}

}  // namespace norvel::shell

extern "C" norvel::shell::DevicePermissionsPlugin* init_plugin_device_permissions() {
  return new norvel::shell::DevicePermissionsPlugin();
}
