#include "app.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "assets.h"
#include "base/strings.h"
#include "config.h"
#include "context.h"
#include "device_plugin.h"
#include "norvel/mobile.h"
#include "server.h"

namespace norvel::shell {
namespace {

int usage() {
  std::fprintf(stderr, "usage: norvel [--port N] [--data-dir DIR] [--cache-dir DIR]\n");
  return 2;
}

}  // namespace

int run(int argc, char** argv) {
  ServerOptions options;
  bool portGiven = false;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (i + 1 >= argc) return usage();
    std::string v = argv[++i];
    if (a == "--port") {
      auto n = str::ParseInt(v);
      if (!n || *n < 0 || *n > 65535) return usage();
      options.port = static_cast<uint16_t>(*n);
      portGiven = true;
    } else if (a == "--data-dir") {
      options.paths.dataOverride = v;
    } else if (a == "--cache-dir") {
      options.paths.cacheOverride = v;
    } else {
      return usage();
    }
  }

  if (Error e = RaiseDescriptorLimit()) std::fprintf(stderr, "%s\n", e.Message().c_str());

  // The listener is bound first: the page's policy names the IPC origin.
  auto server = portGiven ? Server::Listen(std::move(options))
                          : Server::ListenOnKeptPort(std::move(options));
  if (!server.ok()) {
    std::fprintf(stderr, "mobile app initialization failed: %s\n",
                 server.error().Message().c_str());
    return 1;
  }
  Server& app = **server;
  app.SetContext(GenerateContext(EmbeddedAssets(), app.PageOrigins()));
  // Plugins in their order: the URL opener (its click script off; the page
  // opens links only through open_url) and the device plugin are native;
  // the file-access and dialog plugins have no command the window may call.
  std::unique_ptr<DevicePermissionsPlugin> device(init_plugin_device_permissions());
  device->Load(&app);
  app.AddPlugin(std::string(kDevicePlugin),
                [plugin = device.get()](std::string_view command, std::string_view args,
                                        Reply reply) {
                  return plugin->Handle(command, args, std::move(reply));
                });
  app.StopOnSignals();

  // The address comes last, on a line of its own: the kernel's lines go to
  // its log file.
  std::printf("Open the address below in a browser.\nNorvel is running at %s\n",
              app.PageURL().c_str());
  std::fflush(stdout);

  app.Run();
  // The exit event: the kernel stops before anything else is torn down.
  MobileStop();
  device->Shutdown();
  app.JoinTasks();
  server->reset();
  return 0;
}

}  // namespace norvel::shell

extern "C" int start_app(int argc, char** argv) { return norvel::shell::run(argc, argv); }
