// The share extension: copies every shared file and text of one request into
// a new share of the share inbox and publishes it with one rename, or leaves
// nothing behind.
//
// The request's items, their providers, the app-group container and the
// final alert belong to the host that starts the extension; they reach the
// import through the interfaces below (norvel-share's command line is one
// such host).
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "uniform_type.h"

namespace norvel::share {

// What loading an item gave.
struct LoadedItem {
  enum class Kind { URL, String, Other };
  Kind kind = Kind::Other;
  // URL: its absolute text; String: the string.
  std::string text;
  // URL: the path when it is a file location, else empty.
  std::string path;
  bool IsFileLocation() const { return kind == Kind::URL && !path.empty(); }
};

// One shared item, offered as one or more kinds of data.
class ItemProvider {
 public:
  virtual ~ItemProvider() = default;
  // Type identifiers in the provider's order.
  virtual std::vector<std::string> RegisteredTypeIdentifiers() const = 0;
  virtual std::optional<std::string> SuggestedName() const = 0;

  // Each handler is called exactly once, on any thread.
  using ItemHandler = std::function<void(std::optional<LoadedItem> item, Error error)>;
  using FileHandler = std::function<void(std::optional<std::string> location, Error error)>;
  virtual void LoadItem(const std::string& typeIdentifier, ItemHandler handler) = 0;
  // The file at the location exists only until the handler returns.
  virtual void LoadFileRepresentation(const std::string& typeIdentifier, FileHandler handler) = 0;
};

struct ExtensionItem {
  std::vector<std::shared_ptr<ItemProvider>> attachments;
};

// The request the extension was started for.
class ExtensionContext {
 public:
  virtual ~ExtensionContext() = default;
  virtual std::vector<ExtensionItem> InputItems() const = 0;
  virtual void CompleteRequest() = 0;
  virtual void CancelRequest(const Error& error) = 0;
};

struct Alert {
  std::string title;
  std::string message;
  std::string button;
};

// What the extension uses of the system besides the request.
class ExtensionHost {
 public:
  virtual ~ExtensionHost() = default;
  // The shared container of an app group, or none.
  virtual std::optional<std::string> ContainerForAppGroup(std::string_view group) = 0;
  // Language tags, most preferred first.
  virtual std::vector<std::string> PreferredLanguages() = 0;
  // Shows the alert; onButton runs when its one button is tapped.
  virtual void PresentAlert(const Alert& alert, std::function<void()> onButton) = 0;
  // Access to a file location handed over as a file-URL item.
  virtual bool StartAccessing(const std::string& path) = 0;
  virtual void StopAccessing(const std::string& path) = 0;
  // Starts a task bound to the main thread without waiting for it.
  virtual void SpawnOnMain(std::function<void()> task) = 0;
};

// The extension's one view controller.
class ShareController {
 public:
  // context may be null (a controller shown without a request).
  ShareController(ExtensionHost* host, ExtensionContext* context)
      : host_(host), context_(context) {}

  // The first call starts the import; later calls start nothing.
  void ViewDidAppear(bool animated);
  bool Started() const { return started_; }

 private:
  ExtensionHost* host_;
  ExtensionContext* context_;
  bool started_ = false;
};

// The whole import on the calling thread; each provider is waited for in
// turn. The outcome goes only to the context: completed after the alert's
// button, or cancelled with the error.
void ImportSharedItems(ExtensionHost& host, ExtensionContext* context);

// The last path component and its extension ("" when none).
std::string LastPathComponent(std::string_view path);
std::string PathExtension(std::string_view path);

}  // namespace norvel::share
