// A stand-alone server that runs the node's accept loop and connection task
// with one trivial route, for comparing the HTTP core with nginx (see run.sh).
//   tolvex-http-bench-server [--port N] [--threads N] [--dist DIR]
// GET /api/health answers {"status":"ok","success":true}.
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "common/json.hpp"
#include "server/response.hpp"
#include "server/server.hpp"

namespace asio = boost::asio;
using asio::ip::tcp;
using namespace tolvex;

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  unsigned short port = 4040;
  unsigned threads = std::max(1u, std::thread::hardware_concurrency());
  std::string dist = "./dist";
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string_view a = argv[i];
    if (a == "--port")
      port = static_cast<unsigned short>(std::atoi(argv[i + 1]));
    else if (a == "--threads")
      threads = static_cast<unsigned>(std::atoi(argv[i + 1]));
    else if (a == "--dist")
      dist = argv[i + 1];
  }

  auto ctx = std::make_shared<server::ServerContext>();
  ctx->seed.is_seed = true;
  json::Value body = json::Value::object();
  body["success"] = true;
  body["status"] = "ok";
  const server::Response reply = server::json_response(200, body);
  ctx->routes.set(server::RouteId::Health,
                  [reply](const server::ParsedRequest&, server::RequestContext&) -> asio::awaitable<server::Response> {
                    co_return reply;
                  });

  asio::io_context io(1);
  tcp::acceptor acceptor(io);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), port);
  acceptor.open(ep.protocol());
  acceptor.set_option(tcp::acceptor::reuse_address(true));
  // As the node's listener: each event loop listens beside it.
  acceptor.set_option(asio::detail::socket_option::boolean<SOL_SOCKET, SO_REUSEPORT>(true));
  acceptor.bind(ep);
  acceptor.listen(4096);
  server::ServerOptions options;
  options.io_threads = threads;
  asio::co_spawn(io, server::accept_loop(acceptor, dist, ctx, options), asio::detached);
  std::printf("listening on 127.0.0.1:%u with %u threads\n", port, threads);
  std::fflush(stdout);

  io.run();
}
