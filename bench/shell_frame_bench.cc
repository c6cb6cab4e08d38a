// The shell's added latency per kernel frame: from the frame callback to the
// page's socket receiving the "kernel-frame" event, over loopback.
#include <benchmark/benchmark.h>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <string>
#include <thread>

#include "bridge.h"
#include "context.h"
#include "server.h"

namespace {

namespace beast = boost::beast;
namespace websocket = beast::websocket;
using tcp = boost::asio::ip::tcp;
using norvel::shell::Server;

// A blocking WebSocket client standing in for the page. Once constructed it has sent its token and
// its listen request and has read one message after each, so later reads start behind both.
struct Page {
  boost::asio::io_context ioc;
  websocket::stream<tcp::socket> ws{ioc};
  beast::flat_buffer buffer;

  Page(uint16_t port, const std::string& token) {
    tcp::resolver r(ioc);
    boost::asio::connect(ws.next_layer(), r.resolve("127.0.0.1", std::to_string(port)));
    std::string origin = "http://127.0.0.1:" + std::to_string(port);
    // The decorator runs while handshake() builds the upgrade request, so it has to be installed
    // before that call.
    ws.set_option(websocket::stream_base::decorator(
        [origin](websocket::request_type& req) { req.set("Origin", origin); }));
    ws.handshake("127.0.0.1:" + std::to_string(port), "/ipc");
    write("{\"token\":\"" + token + "\"}");
    read();  // ready
    write(
        R"({"type":"invoke","id":1,"cmd":"plugin:event|listen","args":{"event":"kernel-frame"}})");
    read();
  }
  void write(const std::string& s) { ws.write(boost::asio::buffer(s)); }
  size_t read() {
    // Beast appends each message to the buffer, so without this the buffer would grow with every
    // iteration.
    buffer.clear();
    return ws.read(buffer);
  }
};

void BM_FrameToPage(benchmark::State& state) {
  norvel::shell::ServerOptions o;
  o.paths.dataOverride = "/nonexistent/data";
  o.paths.cacheOverride = "/nonexistent/cache";
  auto s = Server::Listen(std::move(o));
  if (!s.ok()) {
    state.SkipWithError(s.error().Message().c_str());
    return;
  }
  Server& server = **s;
  server.SetContext(
      norvel::shell::BuildContext(norvel::shell::EmbeddedAssets(), server.PageOrigins()));
  // Run() needs a thread of its own because the Page constructor and its reads block this one.
  std::thread loop([&] { server.Run(); });
  {
    Page page(server.Port(), server.Token());
    norvel::shell::APP.store(&server);
    // The fixed text around the delta is 62 bytes, newline included, so Arg(64) sends a frame of
    // 126 bytes.
    std::string frame = "{\"jsonrpc\":\"2.0\",\"method\":\"item/delta\",\"params\":{\"delta\":\"" +
                        std::string(state.range(0), 'x') + "\"}}\n";
    // One frame is in flight at a time: the blocking read ends the iteration.
    for (auto _ : state) {
      norvel::shell::receive(frame.data());
      benchmark::DoNotOptimize(page.read());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(frame.size()));
  }
  // The page is already destroyed by the scope above. Stop() comes before join(), which waits for
  // Run() to return.
  server.Stop();
  loop.join();
}
BENCHMARK(BM_FrameToPage)->Arg(64)->Arg(4096)->Arg(1 << 20)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
