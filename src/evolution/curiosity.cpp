/*
 * Fetches one new knowledge item from the live web and stores it as a shard. curiosity_ingestion
 * takes a snapshot of the engine's seen topics, queries a preprint feed and picks the first
 * unseen, usable entry. If that fails for any reason, it sends a warning through the shared event
 * sink and falls back to a random encyclopedia summary. The chosen text must pass the built-in
 * policy rules before a shard is built, stored in the engine and returned. Fetching runs curl with
 * a time-out and a body limit, and every failure becomes an EvolutionError.
 */
#include "evolution/curiosity.hpp"

#include <fmt/format.h>

#include <cstring>
#include <mutex>

#include "common/ids.hpp"
#include "common/json.hpp"
#include "common/process.hpp"
#include "common/records.hpp"
#include "common/time.hpp"
#include "common/unicode.hpp"
#include "policy/policy_engine.hpp"

namespace tolvex::evolution {

namespace {

// Minimum lengths in bytes, measured after whitespace is collapsed: a shorter abstract skips the
// entry and a shorter extract rejects the summary. kAbstractCut, by contrast, counts code points.
constexpr std::size_t kMinAbstractBytes = 40;
constexpr std::size_t kMinExtractBytes = 30;
constexpr std::size_t kAbstractCut = 600;

// The sink is process-wide, and every read and write of it takes sink_mutex.
std::mutex sink_mutex;
EvolutionEventSink event_sink;

void emit_warning(std::string_view message) {
  std::lock_guard lock(sink_mutex);
  // The sink runs with the lock held, so it must not call set_evolution_event_sink; with no sink
  // set, the warning is dropped.
  if (event_sink) event_sink("tolvex_node::evolution", message);
}

// An exact, case-sensitive comparison against each seen topic.
bool seen_before(const std::vector<std::string>& seen, std::string_view topic) {
  for (const auto& t : seen)
    if (t == topic) return true;
  return false;
}

// Builds a new string and resumes scanning after each replacement, so replaced text is not scanned
// again within one call.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    std::size_t hit = text.find(from, pos);
    if (hit == std::string::npos) break;
    out.append(text, pos, hit - pos);
    out.append(to);
    pos = hit + from.size();
  }
  out.append(text, pos, std::string::npos);
  text = std::move(out);
}

std::string signal_text(int sig) {
  // sigabbrev_np gives the name without its "SIG" prefix, or null for an unknown number; 9 gives
  // "signal: 9 (SIGKILL)".
  const char* abbrev = ::sigabbrev_np(sig);
  return abbrev ? fmt::format("signal: {} (SIG{})", sig, abbrev) : fmt::format("signal: {}", sig);
}

}  // namespace

void set_evolution_event_sink(EvolutionEventSink sink) {
  std::lock_guard lock(sink_mutex);
  event_sink = std::move(sink);
}

boost::asio::awaitable<std::expected<std::string, EvolutionError>> fetch_url_with_curl(std::string url,
                                                                                       std::chrono::seconds timeout,
                                                                                       std::size_t max_body) {
  common::ProcessOptions options;
  options.timeout = timeout;
  options.max_output = max_body;
  // -L follows redirects, and --fail turns HTTP error statuses into a non-zero curl exit, which is
  // reported below as HttpStatus.
  std::vector<std::string> args{"-s", "-L", "--fail", "-A", std::string(kCuriosityUserAgent), std::move(url)};
  common::ProcessResult r = co_await common::run_curl(std::move(args), std::move(options));
  using Outcome = common::ProcessResult::Outcome;
  // Each outcome other than a normal exit maps to its own error kind; a signal is reported as
  // HttpStatus with the signal text.
  switch (r.outcome) {
    case Outcome::TimedOut:
      co_return std::unexpected(
          EvolutionError{EvolutionError::Kind::FetchTimedOut, std::to_string(timeout.count()), {}});
    case Outcome::SpawnFailed:
      co_return std::unexpected(EvolutionError{EvolutionError::Kind::SpawnFailed, r.spawn_error, {}});
    case Outcome::OutputTooLarge:
      co_return std::unexpected(EvolutionError{EvolutionError::Kind::BodyTooLarge, std::to_string(max_body), {}});
    case Outcome::Signaled:
      co_return std::unexpected(EvolutionError{EvolutionError::Kind::HttpStatus, signal_text(r.signal), {}});
    case Outcome::Exited:
      break;
  }
  if (r.exit_code != 0)
    co_return std::unexpected(
        EvolutionError{EvolutionError::Kind::HttpStatus, fmt::format("exit status: {}", r.exit_code), {}});
  // Invalid UTF-8 is replaced rather than rejected, and a whitespace-only body counts as empty.
  std::string body = common::utf8_lossy(r.out);
  if (common::trim(body).empty()) co_return std::unexpected(EvolutionError{EvolutionError::Kind::EmptyBody, {}, {}});
  co_return body;
}

// Takes the first tag that starts with "<name", skips any attributes up to '>', and returns the
// text before the next closing tag with five entities decoded in order; <title type="text">A &amp;
// B</title> gives "A & B". A missing opening tag, '>' or closing tag gives nothing.
std::optional<std::string> xml_element_text(std::string_view text, std::string_view name) {
  std::string open(1, '<');
  open.append(name);
  std::size_t at = text.find(open);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t gt = text.find('>', at + open.size());
  if (gt == std::string_view::npos) return std::nullopt;
  std::string close("</");
  close.append(name).push_back('>');
  std::size_t end = text.find(close, gt + 1);
  if (end == std::string_view::npos) return std::nullopt;
  std::string out(text.substr(gt + 1, end - gt - 1));
  replace_all(out, "&amp;", "&");
  replace_all(out, "&lt;", "<");
  replace_all(out, "&gt;", ">");
  replace_all(out, "&quot;", "\"");
  replace_all(out, "&#39;", "'");
  return out;
}

// Splits on white space and rejoins with single spaces, so line breaks inside XML titles vanish
// and leading or trailing space is dropped.
std::string collapse_whitespace(std::string_view text) {
  std::string out;
  for (std::string_view piece : common::split_white_space(text)) {
    if (!out.empty()) out.push_back(' ');
    out.append(piece);
  }
  return out;
}

std::string preprint_query_url(std::string_view host, std::int64_t unix_seconds) {
  // The offset comes from the clock and lies in 0–24, normalised so that a negative time still
  // gives a non-negative value: 1003 gives 3 and −3 gives 22. With newest-first order and
  // max_results=8, calls at different times read different slices of the recent listings.
  const std::int64_t start = ((unix_seconds % 25) + 25) % 25;
  return fmt::format(
      "https://{}/api/query?search_query=cat:cs.AI+OR+cat:cs.LG+OR+cat:cs.CR+OR+cat:cs.DC"
      "&sortBy=submittedDate&sortOrder=descending&start={}&max_results=8",
      host, start);
}

std::string cut_abstract(std::string_view abstract) {
  // The size test counts bytes, but the cut counts code points. Above the limit, the text ends
  // after its last '.' within the first 600 code points, or at 600 code points when there is none.
  // A text over 600 bytes but within 600 code points is therefore kept up to its last '.'.
  if (abstract.size() <= kAbstractCut) return std::string(abstract);
  std::size_t pos = 0;
  for (std::size_t chars = 0; chars < kAbstractCut && pos < abstract.size(); ++chars)
    (void)common::next_code_point(abstract, pos);
  std::string_view head = abstract.substr(0, pos);
  std::size_t stop = head.rfind('.');
  if (stop != std::string_view::npos) head = head.substr(0, stop + 1);
  return std::string(head);
}

std::expected<Candidate, EvolutionError> pick_preprint_entry(std::string_view body,
                                                             const std::vector<std::string>& seen) {
  std::size_t pos = 0;
  for (;;) {
    // Entries are scanned in feed order; a missing "<entry>" or an unmatched "</entry>" ends the
    // scan with NoPreprintEntry, even when earlier entries were only skipped.
    std::size_t open = body.find("<entry>", pos);
    if (open == std::string_view::npos)
      return std::unexpected(EvolutionError{EvolutionError::Kind::NoPreprintEntry, {}, {}});
    std::size_t close = body.find("</entry>", open);
    if (close == std::string_view::npos)
      return std::unexpected(EvolutionError{EvolutionError::Kind::NoPreprintEntry, {}, {}});
    // 7 and 8 are the lengths of "<entry>" and "</entry>".
    std::string_view entry = body.substr(open + 7, close - open - 7);
    pos = close + 8;
    std::string topic = collapse_whitespace(xml_element_text(entry, "title").value_or(""));
    std::string abstract = collapse_whitespace(xml_element_text(entry, "summary").value_or(""));
    // Skips entries with no title, an abstract under 40 bytes, or an already seen topic.
    if (topic.empty() || abstract.size() < kMinAbstractBytes || seen_before(seen, topic)) continue;
    std::string id = xml_element_text(entry, "id").value_or("");
    // The source is "arXiv:" plus the last path segment of the id, so "abs/1234.5678v1" gives
    // "arXiv:1234.5678v1"; an empty segment or a missing id gives "arXiv:live".
    std::size_t slash = id.rfind('/');
    std::string tail = slash == std::string::npos ? id : id.substr(slash + 1);
    std::string source = tail.empty() ? std::string("arXiv:live") : "arXiv:" + std::string(common::trim(tail));
    return Candidate{std::move(source), std::move(topic), cut_abstract(abstract)};
  }
}

std::expected<Candidate, EvolutionError> read_encyclopedia_summary(std::string_view body,
                                                                   const std::vector<std::string>& seen) {
  auto value = json::parse(body);
  // The checks run in order: invalid JSON, missing or blank title, seen title, then an extract
  // under 30 bytes.
  if (!value) return std::unexpected(EvolutionError{EvolutionError::Kind::InvalidJson, value.error().to_string(), {}});
  const std::string* title = value->get_string("title");
  std::string topic = title ? collapse_whitespace(*title) : std::string();
  if (topic.empty()) return std::unexpected(EvolutionError{EvolutionError::Kind::MissingTitle, {}, {}});
  if (seen_before(seen, topic)) return std::unexpected(EvolutionError{EvolutionError::Kind::DuplicateArticle, {}, {}});
  const std::string* extract = value->get_string("extract");
  std::string content = extract ? collapse_whitespace(*extract) : std::string();
  if (content.size() < kMinExtractBytes)
    return std::unexpected(EvolutionError{EvolutionError::Kind::MissingExtract, {}, {}});
  const json::Value* pageid = value->find("pageid");
  std::string source;
  // A positive unsigned pageid names the source; otherwise the title is used with its spaces
  // turned into underscores.
  if (pageid && pageid->kind() == json::Kind::UInt && pageid->as_uint() > 0) {
    source = fmt::format("Wikipedia:{}", pageid->as_uint());
  } else {
    std::string underscored = topic;
    for (char& c : underscored)
      if (c == ' ') c = '_';
    source = "Wikipedia:" + underscored;
  }
  return Candidate{std::move(source), std::move(topic), std::move(content)};
}

boost::asio::awaitable<std::expected<KnowledgeShard, EvolutionError>> curiosity_ingestion(EvolutionEngine& engine) {
  // The seen list is copied once, so topics stored while this call is suspended at its awaits are
  // not checked against.
  const std::vector<std::string> seen = engine.seen_topics();
  const CuriositySources& sources = engine.sources();

  std::expected<Candidate, EvolutionError> candidate = std::unexpected(EvolutionError{});
  auto preprint = co_await fetch_url_with_curl(
      preprint_query_url(sources.preprint_host, common::unix_seconds(common::utc_now())), sources.preprint_timeout,
      sources.max_body);
  // Any fetch error or unusable entry leads to the fallback; the preprint error text is kept for
  // both the warning and the final error.
  if (preprint)
    candidate = pick_preprint_entry(*preprint, seen);
  else
    candidate = std::unexpected(std::move(preprint.error()));

  if (!candidate) {
    const std::string preprint_error = candidate.error().message();
    emit_warning("arXiv live fetch failed (" + preprint_error + "), trying Wikipedia live REST API");
    auto summary = co_await fetch_url_with_curl(
        fmt::format("https://{}/api/rest_v1/page/random/summary", sources.encyclopedia_host),
        sources.encyclopedia_timeout, sources.max_body);
    if (summary)
      candidate = read_encyclopedia_summary(*summary, seen);
    else
      candidate = std::unexpected(std::move(summary.error()));
    // When both sources fail, the error carries both messages.
    if (!candidate)
      co_return std::unexpected(
          EvolutionError{EvolutionError::Kind::SourcesFailed, preprint_error, candidate.error().message()});
  }

  // Ingested texts face the built-in rules only, never the maintainer's file.
  const policy::PolicyEngine rules;
  const policy::JobPolicyContext context{common::NetworkMode::tolvex_network(),
                                         common::new_job_id(),
                                         common::reserve_ai_treasury_id(),
                                         std::nullopt,
                                         1.0,
                                         60,
                                         common::utc_now()};
  // Title and content are checked together, joined by a line feed; a failed rule rejects the item
  // and names its source.
  if (!policy::all_passed(rules.evaluate(context, candidate->topic + "\n" + candidate->content)))
    co_return std::unexpected(EvolutionError{EvolutionError::Kind::PolicyRejected, candidate->source, {}});

  KnowledgeShard shard;
  shard.id = "shard-" + common::uuid_v4_hyphenated();
  shard.source = std::move(candidate->source);
  shard.topic = std::move(candidate->topic);
  shard.content = std::move(candidate->content);
  // Reaching this line means all rules passed.
  shard.constitutional_passed = true;
  shard.ingested_at = common::utc_now();
  // The shard is stored in the engine before it is returned to the caller.
  engine.store_shard(shard);
  co_return shard;
}

}  // namespace tolvex::evolution
