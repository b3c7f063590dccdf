// Pieces of reading one HTTP/1.1 request, as pure functions over the bytes
// received so far; the connection task drives them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "server/http_types.hpp"

namespace tolvex::server {

inline constexpr std::size_t kReadChunk = 4096;
inline constexpr std::size_t kMaxHeadBytes = 65536;
inline constexpr std::uint64_t kMaxBodyBytes = 16777216;
// How far the memory of a body's buffer may run ahead of the bytes the body
// budget has charged it for.
inline constexpr std::size_t kBodyGrowthStep = 65536;
// Pages of a body's buffer are handed back in runs of at least this much
// (a buffer grown out of, or the part of one past its charged bytes and the
// step).
inline constexpr std::size_t kLargeBodyBuffer = std::size_t{1} << 20;
// The largest body buffer the server keeps, once its request is done, for the
// next body to be read into (one for the whole server).
inline constexpr std::size_t kSpareBodyBuffer = std::size_t{2} << 20;

struct HeadEnd {
  std::size_t head_size;   // bytes of head text (before the terminator)
  std::size_t body_start;  // index just past the terminator
};

// The first "\r\n\r\n" anywhere in `buffer` wins; only without one the first
// "\n\n" counts. `scanned` is how many leading bytes an earlier call already
// searched in vain (the search restarts a few bytes earlier to catch a split
// terminator).
std::optional<HeadEnd> find_head_end(std::string_view buffer, std::size_t scanned = 0);

// The content length announced by the head: every line starting (case-blind)
// with "content-length:" overwrites it with the value between its first and
// second ":" (trimmed, unsigned decimal, optional "+"). None when no line sets
// it or the last one is unreadable (a length of 0 for the limits; the body is
// then what came with the head).
std::optional<std::uint64_t> announced_content_length(std::string_view head_text);

// ASCII lower-casing: the header names searched for are ASCII, and no other
// character lower-cases into a match for them.
std::string lower_ascii(std::string_view text);

// Key/value pairs split at "&" and the first "="; pieces without "=" are
// skipped, nothing is decoded, the last duplicate wins.
QueryMap parse_query_string(std::string_view query_text);

// Builds the request once the head end is known. `buffer` holds the request
// and nothing after it: the head and the bytes of its body (at most the
// announced length; the reader leaves out anything that follows).
ParsedRequest parse_request(std::string_view buffer, const HeadEnd& end, PeerAddress peer);
// The same, reusing the buffer's memory for the body (no copy of it is made).
ParsedRequest parse_request(std::string&& buffer, const HeadEnd& end, PeerAddress peer);

}  // namespace tolvex::server
