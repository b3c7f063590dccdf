/*
 * Decides whether a prompt gets a web look-up and turns the replies into grounding text.
 * plan_grounding trims the prompt, rejects image and long-form requests, and strips question
 * wording down to a term, from which it picks an optional dictionary word and the encyclopedia
 * search text. web_grounding_lookup tries the dictionary first. Only if that yields nothing does
 * it run an encyclopedia search, choose a title and fetch that page's summary. Each reply is read
 * by a pure parsing function, so any step after planning can end the look-up with nothing.
 */
#include "engine/web_grounding.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>

#include "common/json.hpp"
#include "common/process.hpp"
#include "common/unicode.hpp"
#include "engine/engine_state.hpp"
#include "engine/image_request.hpp"

namespace tolvex::engine {

namespace {

// Matched as substrings of the lower-cased text, so a longer word containing a phrase, such as
// "storyline" via "story", also counts as long-form.
constexpr std::array<std::string_view, 33> kLongFormPhrases = {
    "write a",        "tell a",           "tell me a",        "give a",
    "share a",        "compose a",        "narrate",          "story",
    "fable",          "tale",             "poem",             "poetry",
    "rhyme",          "joke",             "leave letter",     "leave application",
    "application for leave", "letter to teacher", "letter to class teacher", "letter to principal",
    "letter to manager", "sick leave",    "write an email",   "draft an email",
    "resignation letter", "resignation",  "write code",       "write a python",
    "write python",   "python code",      "python program",   "write a script",
    "write an essay"};

// Only the first matching prefix is removed, so the longer forms ("what is the meaning of ", "what
// is a ") must come before "what is ".
constexpr std::array<std::string_view, 13> kQuestionPrefixes = {
    "what is the meaning of ", "what does ", "what is a ",      "what is an ", "what is ",
    "what was ",               "who is ",    "who was ",        "where is ",   "tell me about ",
    "define ",                 "meaning of ", "explain "};

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

void erase_all(std::string& text, std::string_view part) {
  // Removes every occurrence, including ones inside longer words; "meantime" loses "mean", for
  // example.
  for (auto at = text.find(part); at != std::string::npos; at = text.find(part, at)) text.erase(at, part.size());
}

// Returns the member only when it is present with the given kind, so callers treat a wrong-typed
// field as absent.
const json::Value* member(const json::Value& v, std::string_view key, json::Kind kind) {
  const json::Value* m = v.find(key);
  return m != nullptr && m->kind() == kind ? m : nullptr;
}

const std::string* text_member(const json::Value& v, std::string_view key) {
  const json::Value* m = member(v, key, json::Kind::String);
  return m != nullptr ? &m->as_string() : nullptr;
}

}  // namespace

// Keeps the original UTF-8 bytes of each alphabetic code point and drops digits, punctuation and
// spaces; "don't!" gives "dont".
std::string keep_alphabetic_chars(std::string_view text) {
  std::string out;
  for (std::size_t pos = 0; pos < text.size();) {
    const std::size_t start = pos;
    const char32_t c = common::next_code_point(text, pos);
    if (common::is_alphabetic(c)) out.append(text.substr(start, pos - start));
  }
  return out;
}

// Works byte by byte, so a multi-byte character becomes one %XX per byte; a space becomes "%20".
std::string percent_encode(std::string_view text) {
  std::string out;
  for (unsigned char c : text) {
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                      c == '.' || c == '_' || c == '~';
    if (keep)
      out.push_back(static_cast<char>(c));
    else
      out += fmt::format("%{:02X}", c);
  }
  return out;
}

bool is_long_form_request(std::string_view text) {
  // Image requests are checked on the original text; phrase matching then runs on a lower-cased
  // copy.
  if (extract_image_subject(text)) return true;
  const std::string lower = common::to_lower(text);
  return std::ranges::any_of(kLongFormPhrases, [&](std::string_view p) { return contains(lower, p); });
}

std::optional<GroundingPlan> plan_grounding(std::string_view prompt) {
  std::string_view q = common::trim(prompt);
  while (!q.empty() && (q.back() == '?' || q.back() == '.' || q.back() == '!')) q.remove_suffix(1);
  q = common::trim(q);
  if (q.empty() || is_long_form_request(q)) return std::nullopt;
  GroundingPlan plan;
  plan.query = std::string(q);
  const std::string lower = common::to_lower(q);
  // A dictionary phrase makes the last remaining word the candidate; otherwise only a one-word
  // term is looked up. "What is a cat?" gives term "cat", dictionary "cat" and search text "cat",
  // while "Who is Ada Lovelace" gives the two-word term "ada lovelace" and no dictionary word.
  const bool dictionary_phrase = contains(lower, "means") || contains(lower, "meaning") ||
                                 contains(lower, "define") || contains(lower, "definition") ||
                                 lower.starts_with("what is a ") || lower.starts_with("what is an ");
  std::string term = lower;
  for (std::string_view prefix : kQuestionPrefixes) {
    if (term.starts_with(prefix)) {
      term.erase(0, prefix.size());
      break;
    }
  }
  // "means" is erased before "mean" so that no stray "s" is left behind.
  erase_all(term, "means");
  erase_all(term, "mean");
  erase_all(term, "definition");
  term = std::string(common::trim(term));

  const auto words = common::split_white_space(term);
  std::optional<std::string> candidate;
  if (dictionary_phrase)
    candidate = words.empty() ? std::string() : std::string(words.back());
  else if (words.size() == 1)
    candidate = std::string(words.front());
  if (candidate) {
    std::string word = keep_alphabetic_chars(*candidate);
    // The length counts bytes, so a single two-byte letter passes while a single ASCII letter does
    // not; an empty term gives no dictionary word.
    if (word.size() >= 2) plan.dictionary = std::move(word);
  }
  // Falls back to the trimmed query, in its original case, when stripping left nothing: "means"
  // gives term "" and search text "means".
  plan.search_text = term.empty() ? plan.query : term;
  return plan;
}

std::optional<std::string> dictionary_grounding(std::string_view word, std::string_view reply) {
  auto doc = json::parse(reply);
  // Only the first array entry is read; a parse failure, a non-array or an empty array gives
  // nothing.
  if (!doc || !doc->is_array() || doc->as_array().empty()) return std::nullopt;
  const json::Value& entry = doc->as_array().front();
  std::vector<std::string> lines;
  if (const json::Value* meanings = member(entry, "meanings", json::Kind::Array)) {
    const auto& list = meanings->as_array();
    // At most three meanings with two definitions each, so six lines at most. A missing
    // partOfSpeech shows as "general", and a definition without text is skipped.
    for (std::size_t m = 0; m < std::min<std::size_t>(list.size(), 3); ++m) {
      const json::Value& meaning = list[m];
      const std::string* pos = text_member(meaning, "partOfSpeech");
      const std::string part = pos != nullptr ? *pos : "general";
      const json::Value* defs = member(meaning, "definitions", json::Kind::Array);
      if (defs == nullptr) continue;
      const auto& dl = defs->as_array();
      for (std::size_t d = 0; d < std::min<std::size_t>(dl.size(), 2); ++d) {
        const std::string* definition = text_member(dl[d], "definition");
        if (definition == nullptr) continue;
        const std::string* example = text_member(dl[d], "example");
        lines.push_back(fmt::format("\u2022 [{}] {}{}", part, *definition,
                                    example != nullptr ? fmt::format(" (e.g. \"{}\")", *example) : std::string()));
      }
    }
  }
  if (lines.empty()) return std::nullopt;
  // The heading is followed by a blank line, then the lines joined by single line feeds with no
  // trailing line feed.
  std::string out = fmt::format("Lexical Definition for \"{}\":\n\n", word);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

std::optional<std::string> choose_search_title(std::string_view search_text, std::string_view reply) {
  auto doc = json::parse(reply);
  if (!doc) return std::nullopt;
  const json::Value* query = member(*doc, "query", json::Kind::Object);
  const json::Value* search = query != nullptr ? member(*query, "search", json::Kind::Array) : nullptr;
  if (search == nullptr || search->as_array().empty()) return std::nullopt;
  const auto& results = search->as_array();
  // A first result without a title ends the choice with nothing, even when later results have
  // titles.
  const std::string* first = text_member(results.front(), "title");
  if (first == nullptr) return std::nullopt;
  const std::string lower_search = common::to_lower(search_text);
  // media is true when the search text itself mentions films, songs and the like; in that case the
  // first titled result among the first five is returned as is.
  const bool media = std::ranges::any_of(std::array<std::string_view, 6>{"movie", "film", "song", "album", "actor",
                                                                         "cinema"},
                                         [&](std::string_view w) { return contains(lower_search, w); });
  for (std::size_t i = 0; i < std::min<std::size_t>(results.size(), 5); ++i) {
    const std::string* title = text_member(results[i], "title");
    if (title == nullptr) continue;
    const std::string lower_title = common::to_lower(*title);
    const bool media_page =
        std::ranges::any_of(std::array<std::string_view, 7>{"(film)", "(song)", "(album)", "(tv series)", "(series)",
                                                            "(band)", "disambiguation"},
                            [&](std::string_view w) { return contains(lower_title, w); });
    // Outside media searches, media and disambiguation pages are skipped, and so is a result whose
    // snippet reads like a film description; a result without a snippet is accepted. For the
    // search "mercury" with results "Mercury (film)" and then "Mercury (planet)", the second is
    // returned if its snippet lacks those phrases.
    if (media_page && !media) continue;
    const std::string* snippet = text_member(results[i], "snippet");
    if (snippet == nullptr || media) return *title;
    const std::string lower_snippet = common::to_lower(*snippet);
    if (!contains(lower_snippet, "drama film") && !contains(lower_snippet, "american drama") &&
        !contains(lower_snippet, "directed by"))
      return *title;
  }
  // When none of the first five results qualifies, the first title is used anyway.
  return *first;
}

std::optional<std::string> summary_grounding(std::string_view title, std::string_view reply) {
  auto doc = json::parse(reply);
  if (!doc) return std::nullopt;
  const std::string* extract = text_member(*doc, "extract");
  if (extract == nullptr || extract->empty()) return std::nullopt;
  const std::string* description = text_member(*doc, "description");
  // The description line appears only when the description is present and non-empty; the extract
  // is required and follows directly.
  const std::string described =
      description != nullptr && !description->empty() ? fmt::format("*{}*\n\n", *description) : std::string();
  return fmt::format("Knowledge Grounding: {}\n{}{}", title, described, *extract);
}

std::string dictionary_url(const EngineOptions& options, std::string_view word) {
  // The word is inserted without percent-encoding; plan_grounding supplies only alphabetic
  // characters here.
  return fmt::format("https://{}/api/v2/entries/en/{}", options.dictionary_host, word);
}

std::string search_url(const EngineOptions& options, std::string_view search_text) {
  // The search text is percent-encoded here and titles in summary_url, so "Ada Lovelace" is sent
  // as "Ada%20Lovelace".
  return fmt::format("https://{}/w/api.php?action=query&list=search&srsearch={}&format=json&utf8=1&srlimit=1",
                     options.encyclopedia_host, percent_encode(search_text));
}

std::string summary_url(const EngineOptions& options, std::string_view title) {
  return fmt::format("https://{}/api/rest_v1/page/summary/{}", options.encyclopedia_host, percent_encode(title));
}

namespace {

// Curl runs without -L, so redirects are not followed. Any result that r.ok() rejects becomes
// nothing; otherwise stdout is returned unchanged.
boost::asio::awaitable<std::optional<std::string>> fetch(const EngineOptions& options, std::string url) {
  common::ProcessOptions po;
  po.timeout = options.lookup_timeout;
  // (named first: g++ 12 cannot co_await a call that takes a braced list)
  std::vector<std::string> args{"-s", "--fail", "-A", "TolvexNode/1.0", std::move(url)};
  auto r = co_await common::run_curl(std::move(args), std::move(po));
  if (!r.ok()) co_return std::nullopt;
  co_return std::move(r.out);
}

}  // namespace

boost::asio::awaitable<std::optional<std::string>> web_grounding_lookup(const EngineOptions& options,
                                                                        std::string prompt) {
  const auto plan = plan_grounding(prompt);
  if (!plan) co_return std::nullopt;
  // A failed dictionary fetch, or a reply that yields no lines, falls through to the encyclopedia
  // path, so the word can still be grounded by a page summary.
  if (plan->dictionary) {
    if (auto body = co_await fetch(options, dictionary_url(options, *plan->dictionary))) {
      if (auto text = dictionary_grounding(*plan->dictionary, *body)) co_return text;
    }
  }
  // The remaining steps run one after another because each needs the previous reply, and any empty
  // result ends the look-up with nothing.
  auto results = co_await fetch(options, search_url(options, plan->search_text));
  if (!results) co_return std::nullopt;
  auto title = choose_search_title(plan->search_text, *results);
  if (!title) co_return std::nullopt;
  auto summary = co_await fetch(options, summary_url(options, *title));
  if (!summary) co_return std::nullopt;
  co_return summary_grounding(*title, *summary);
}

}  // namespace tolvex::engine
