// What the host offers native code of the system's own interface: the main
// queue (the event loop), alerts drawn over the page, and whether a page
// shows the app in the foreground.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace norvel::shell {

struct AlertAction {
  std::string title;
  std::string style;  // "cancel" or "default"
};

class SystemUI {
 public:
  virtual ~SystemUI() = default;
  // Runs fn on the event loop's thread, after what is already queued. Safe
  // from any thread.
  virtual void Post(std::function<void()> fn) = 0;
  virtual void PostAfter(std::chrono::milliseconds delay, std::function<void()> fn) = 0;

  // The rest is called on the event loop's thread only.

  // Shows an alert over the page. Tapping a button dismisses it and runs
  // onAction with the button's position, on the event loop. Answers 0 (and
  // shows nothing) when no page shows the window.
  virtual uint64_t PresentAlert(std::string title, std::string message,
                                std::vector<AlertAction> actions,
                                std::function<void(size_t)> onAction) = 0;
  virtual void SetAlertMessage(uint64_t alert, std::string message) = 0;
  // Dismisses an alert; its buttons do nothing from then on.
  virtual void DismissAlert(uint64_t alert) = 0;

  // A page shows the window, and it is in the foreground.
  virtual bool WindowShown() const = 0;
  virtual bool AppActive() const = 0;
  // fn runs (on the event loop) each time the app goes to the background:
  // the page is hidden or closed.
  virtual uint64_t ObserveBackground(std::function<void()> fn) = 0;
  virtual void StopObserving(uint64_t observer) = 0;
};

}  // namespace norvel::shell
