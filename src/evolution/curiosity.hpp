// One curiosity cycle: fetch one new text from outside (the newest preprint
// abstracts of the archive's computer-science categories, else a random
// encyclopedia summary), check it against the built-in constitution rules and
// store it as the newest knowledge shard, counted in the metrics.
//
// The fetches run `curl` as child processes awaited on the caller's executor
// (never blocking a thread), each under its own time-out after which the
// child is killed. A cycle holds no lock while it fetches or checks the text.
// Nothing is stored and the metrics are untouched unless the cycle succeeds.
#pragma once

#include <boost/asio/awaitable.hpp>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "evolution/evolution_engine.hpp"
#include "evolution/evolution_error.hpp"

namespace tolvex::evolution {

// The user agent of every curiosity fetch.
inline constexpr char kCuriosityUserAgent[] = "TolvexSovereignNode/0.1.2";

// Runs curl -s -L --fail -A <agent> <url>. The body (invalid UTF-8 replaced),
// or: "HTTP request timed out after {n}s" (the child is killed), "Failed to
// spawn curl: {why}", "HTTP status exit status: {code}" / "HTTP status signal:
// {n} (SIG...)", "Empty HTTP response body" (nothing but white space).
boost::asio::awaitable<std::expected<std::string, EvolutionError>> fetch_url_with_curl(
    std::string url, std::chrono::seconds timeout, std::size_t max_body = std::size_t{64} << 20);

// The text of the first element `name` (an opening tag "<name" with anything
// up to ">", then up to "</name>"), with &amp; &lt; &gt; &quot; &#39; decoded
// in that order. Nothing when it is not there.
std::optional<std::string> xml_element_text(std::string_view text, std::string_view name);

// Runs of Unicode white space become one blank; none at either end.
std::string collapse_whitespace(std::string_view text);

// What a source offers for storing.
struct Candidate {
  std::string source;
  std::string topic;
  std::string content;
  bool operator==(const Candidate&) const = default;
};

// The archive query for the clock's second (start = seconds modulo 25).
std::string preprint_query_url(std::string_view host, std::int64_t unix_seconds);
// The first entry of an Atom body with a title not in `seen` and an abstract
// of at least 40 bytes; else "No unseen <entry> found in arXiv Atom XML response".
std::expected<Candidate, EvolutionError> pick_preprint_entry(std::string_view body,
                                                             const std::vector<std::string>& seen);
// An abstract over 600 bytes is cut to its first 600 characters, then after
// the last full stop among them when there is one.
std::string cut_abstract(std::string_view abstract);
// The candidate of an encyclopedia summary reply, or why there is none.
std::expected<Candidate, EvolutionError> read_encyclopedia_summary(std::string_view body,
                                                                   const std::vector<std::string>& seen);

// One cycle on `engine`: the stored shard, or why the cycle failed.
boost::asio::awaitable<std::expected<KnowledgeShard, EvolutionError>> curiosity_ingestion(EvolutionEngine& engine);

// The warning the cycle emits when the preprint source fails (target
// "tolvex_node::evolution"). Nothing receives it unless a sink is installed;
// an empty function removes the sink.
using EvolutionEventSink = std::function<void(std::string_view target, std::string_view message)>;
void set_evolution_event_sink(EvolutionEventSink sink);

}  // namespace tolvex::evolution
