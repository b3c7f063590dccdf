/*
 * Turns the bytes received for one request into its parts: find_head_end locates where the head
 * stops, announced_content_length reads the body length from the head text, and parse_request
 * builds the ParsedRequest from both. The head is decoded lossily as UTF-8 and its first line
 * gives the method, target, path and query. The body is kept only when it is valid UTF-8, with
 * leading byte order marks and surrounding white space removed. The rvalue overload trims the
 * buffer in place and moves it into the body.
 */
#include "server/request_parser.hpp"

#include <charconv>

#include "common/unicode.hpp"
#include "server/fields.hpp"

namespace tolvex::server {

std::optional<HeadEnd> find_head_end(std::string_view buffer, std::size_t scanned) {
  // Backs the search up so a terminator split across two reads is still found, never below 0: with
  // scanned = 10, from(3) = 7, so a "\r\n\r\n" starting at 7, 8 or 9 is seen.
  auto from = [&](std::size_t back) { return scanned > back ? scanned - back : 0; };
  // The CRLF form is searched over the whole remaining buffer first, so it wins even when a "\n\n"
  // appears earlier.
  if (auto i = buffer.find("\r\n\r\n", from(3)); i != std::string_view::npos) return HeadEnd{i, i + 4};
  if (auto i = buffer.find("\n\n", from(1)); i != std::string_view::npos) return HeadEnd{i, i + 2};
  return std::nullopt;
}

std::string lower_ascii(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

namespace {

bool starts_with_ci(std::string_view line, std::string_view lower_prefix) {
  if (line.size() < lower_prefix.size()) return false;
  for (std::size_t i = 0; i < lower_prefix.size(); ++i) {
    char c = line[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != lower_prefix[i]) return false;
  }
  return true;
}


}  // namespace

std::optional<std::uint64_t> announced_content_length(std::string_view head_text) {
  std::optional<std::uint64_t> length;
  std::size_t pos = 0;
  // The `<=` lets an empty head, or a last line with no newline after it, still be checked; the
  // loop ends only through the break once no newline is left.
  while (pos <= head_text.size()) {
    auto nl = head_text.find('\n', pos);
    auto line = head_text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    if (starts_with_ci(line, "content-length:")) {
      auto first = line.find(':');
      auto value = line.substr(first + 1);
      value = value.substr(0, value.find(':'));
      // Each matching line overwrites the result, so an unreadable last line discards an earlier
      // readable value.
      length = parse_u64_field(std::string(common::trim(value)));
    }
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return length;
}

QueryMap parse_query_string(std::string_view query_text) {
  QueryMap out;
  std::size_t pos = 0;
  // As in the header scan: "a=1&" yields an empty last piece, which is skipped for lacking "=".
  while (pos <= query_text.size()) {
    auto amp = query_text.find('&', pos);
    auto piece = query_text.substr(pos, amp == std::string_view::npos ? std::string_view::npos : amp - pos);
    if (auto eq = piece.find('='); eq != std::string_view::npos)
      out.insert_or_assign(std::string(piece.substr(0, eq)), std::string(piece.substr(eq + 1)));
    if (amp == std::string_view::npos) break;
    pos = amp + 1;
  }
  return out;
}

namespace {

// Everything but the body.
ParsedRequest parse_head(std::string_view buffer, const HeadEnd& end, PeerAddress peer) {
  ParsedRequest r;
  r.peer = std::move(peer);
  r.head = common::utf8_lossy(buffer.substr(0, end.head_size));

  // A line feed is never part of an invalid sequence, so decoding the first
  // line alone equals taking the first line of the decoded buffer.
  std::string first_line = common::utf8_lossy(buffer.substr(0, buffer.find('\n')));
  auto tokens = common::split_white_space(first_line);
  // An empty first line falls back to "GET" and "/".
  r.method = tokens.size() > 0 ? std::string(tokens[0]) : "GET";
  r.target = tokens.size() > 1 ? std::string(tokens[1]) : "/";

  auto q = r.target.find('?');
  r.path = r.target.substr(0, q);
  // Only the first "?" splits; any later "?" stays inside query values.
  if (q != std::string::npos) r.query = parse_query_string(std::string_view(r.target).substr(q + 1));
  return r;
}

// The body text within `buffer`: empty unless valid UTF-8, leading U+FEFF and
// surrounding white space removed.
std::string_view body_text(std::string_view buffer, const HeadEnd& end) {
  std::string_view body = buffer.substr(end.body_start);
  // A single invalid sequence anywhere empties the whole body; it is not decoded lossily like the
  // head.
  if (!common::is_valid_utf8(body)) return {};
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (body.starts_with(kBom)) body.remove_prefix(kBom.size());
  return common::trim(body);
}

}  // namespace

ParsedRequest parse_request(std::string_view buffer, const HeadEnd& end, PeerAddress peer) {
  ParsedRequest r = parse_head(buffer, end, std::move(peer));
  r.body = std::string(body_text(buffer, end));
  return r;
}

ParsedRequest parse_request(std::string&& buffer, const HeadEnd& end, PeerAddress peer) {
  ParsedRequest r = parse_head(buffer, end, std::move(peer));
  const std::string_view body = body_text(buffer, end);
  // The caller's buffer is left untouched when there is no body.
  if (body.empty()) return r;
  const auto from = static_cast<std::size_t>(body.data() - buffer.data());
  const std::size_t size = body.size();
  // The tail is erased first so `from` still indexes the body: for "HEAD\n\n  {}  ", from = 8 and
  // size = 2, erase(10) then erase(0, 8) leaves "{}".
  buffer.erase(from + size);
  buffer.erase(0, from);
  r.body = std::move(buffer);
  return r;
}

}  // namespace tolvex::server
