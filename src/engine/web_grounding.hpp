// Web grounding: before the language model answers, the prompt may be looked
// up in a dictionary (single words) or an encyclopedia (search, then the chosen
// page's summary), and the facts handed to the model as a short text.
//
// Each request runs curl ("-s", "--fail", "-A", "TolvexNode/1.0", URL; no
// redirects; certificates verified) under the engine's look-up time-out; a
// child that outlives it is killed. Every failure is silent and only means
// that the source gives nothing. Nothing is cached or written.
#pragma once

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <string>
#include <string_view>

namespace tolvex::engine {

struct EngineOptions;

// The characters with the Unicode Alphabetic property, in order.
std::string keep_alphabetic_chars(std::string_view text);

// UTF-8 bytes; ASCII letters, digits and "-._~" stay, every other byte becomes
// %XX (upper-case hex).
std::string percent_encode(std::string_view text);

// Image requests and long-form writing (stories, letters, code, ...): no look-up.
bool is_long_form_request(std::string_view text);

// What a look-up will ask for. Nothing when the prompt gets no look-up (empty
// after trimming and dropping trailing "?.!", or long-form).
struct GroundingPlan {
  std::string query;                       // trimmed, trailing "?.!" removed
  std::optional<std::string> dictionary;   // the word asked of the dictionary first
  std::string search_text;                 // the encyclopedia search text
  bool operator==(const GroundingPlan&) const = default;
};
std::optional<GroundingPlan> plan_grounding(std::string_view prompt);

// "Lexical Definition for \"word\":\n\n" and up to six "• [part] definition (e.g. \"example\")" lines from a
// dictionary reply; nothing when it gives no line.
std::optional<std::string> dictionary_grounding(std::string_view word, std::string_view reply);

// The page title chosen from a search reply (the first of the first five
// results that is not a film, song, ... page unless the search is about media);
// nothing when the reply has no results or the first has no title.
std::optional<std::string> choose_search_title(std::string_view search_text, std::string_view reply);

// "Knowledge Grounding: {title}\n" + "*{description}*\n\n" when present + the
// extract; nothing without a non-empty extract.
std::optional<std::string> summary_grounding(std::string_view title, std::string_view reply);

// The URLs the look-up requests.
std::string dictionary_url(const EngineOptions& options, std::string_view word);
std::string search_url(const EngineOptions& options, std::string_view search_text);
std::string summary_url(const EngineOptions& options, std::string_view title);

// The grounding text for a prompt, or nothing. At most three curl runs, one at
// a time, each bounded by options.lookup_timeout. Never fails.
boost::asio::awaitable<std::optional<std::string>> web_grounding_lookup(const EngineOptions& options,
                                                                        std::string prompt);

}  // namespace tolvex::engine
