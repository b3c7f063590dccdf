// tolvex-llm run: one request through the engine's entry, as a node would run
// it, without a node: image, arithmetic, "not found" or the local model.
#include <fmt/format.h>
#include <unistd.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <cstdio>
#include <future>
#include <thread>

#include "args.hpp"
#include "command.hpp"
#include "engine/engine_state.hpp"
#include "engine/local_inference.hpp"
#include "llm/pool.hpp"

namespace {

// Rejects the call when --models-dir is missing, when there is not exactly one prompt, or when
// number() gives nothing for --max-tokens or --threads. It then starts from the engine's default
// settings and lets each given option override one field. Finally it runs one local inference on
// an io_context of its own.
int run_engine(const std::vector<std::string>& argv) {
  auto a = tolvex::tool::Args::parse(
      argv, {"models-dir", "image-engine", "image-style", "aspect-ratio", "web-search", "max-tokens", "threads"});
  // The test on a keeps number() off a failed parse, and such a parse still reaches the usage
  // message below.
  auto max_tokens = a ? a->number("max-tokens", 256) : std::nullopt;
  auto threads = a ? a->number("threads", 0) : std::nullopt;
  if (!a || !a->get("models-dir") || a->positional.size() != 1 || !max_tokens || !threads) {
    std::fprintf(stderr,
                 "usage: tolvex-llm run --models-dir DIR [--image-engine E] [--image-style S] [--aspect-ratio R] "
                 "[--web-search on|off] [--max-tokens N] [--threads N] PROMPT\n");
    return 2;
  }
  // With the default of 0, set_compute_threads is not called.
  if (*threads > 0) tolvex::llm::set_compute_threads(static_cast<int>(*threads));
  auto settings = tolvex::engine::default_request_settings();
  if (auto v = a->get("image-engine")) settings.image_engine = *v;
  if (auto v = a->get("image-style")) settings.image_style = *v;
  if (auto v = a->get("aspect-ratio")) settings.aspect_ratio = *v;
  // Any value except exactly "off" turns web search on, so "no" enables it.
  if (auto v = a->get("web-search")) settings.web_search = *v != "off";
  settings.max_tokens = *max_tokens;

  boost::asio::io_context io;
  auto engine = tolvex::engine::engine_state_init(*a->get("models-dir"), io.get_executor());
  const std::string prompt = a->positional[0];
  // use_future turns the coroutine's result into a std::future, which this thread polls while
  // another thread runs the io_context.
  auto done = boost::asio::co_spawn(io, tolvex::engine::run_local_inference(*engine, prompt, settings),
                                    boost::asio::use_future);
  // On a terminal, say what is going on while the first request loads the model.
  const bool tty = ::isatty(STDERR_FILENO) != 0;
  const auto t0 = std::chrono::steady_clock::now();
  // The io_context runs on its own thread so the loop below can redraw the elapsed time every 500
  // ms. The runner thread is joined only once the future is ready.
  std::thread runner([&] { io.run(); });
  while (done.wait_for(std::chrono::milliseconds(500)) != std::future_status::ready) {
    if (tty)
      fmt::print(stderr, "\r  working: {:.1f} s",
                 std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }
  runner.join();
  // A carriage return followed by the erase-to-end-of-line escape wipes the progress line before
  // the answer is printed.
  if (tty) fmt::print(stderr, "\r\033[K");
  auto result = done.get();
  if (!result) {
    fmt::print(stderr, "error: {}\n", result.error().message());
    return 1;
  }
  fmt::print("{}\n", result->text);
  // stdout is flushed before the statistics go to stderr, so the answer comes first on a shared
  // terminal. The elapsed time counts from before the model load.
  std::fflush(stdout);
  fmt::print(stderr, "tokens: {}; {:.2f} s\n", result->tokens,
             std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  return 0;
}

tolvex::tool::Command cmd("run",
                          "--models-dir DIR [--image-engine E] [--image-style S] [--aspect-ratio R] [--web-search "
                          "on|off] [--max-tokens N] [--threads N] PROMPT",
                          run_engine);

}  // namespace
