// MeshError: the one error type of the mesh's job queue and the worker's
// contributor round.
#pragma once

#include <cstdint>
#include <string>

#include "common/http_client.hpp"

namespace tolvex::mesh {

struct MeshError {
  enum class Kind : std::uint8_t {
    SubmitFieldsRequired,  // a submit lacks job_id, output or canary_output_hash
    SeedUnreachable,       // no exchange with the seed took place; http: why
    InvalidReply,          // the seed's reply has no head and body
    InvalidJson,           // detail: the JSON reader's text
    SandboxFailed,         // detail: the sandbox error's text
    RunFailed,             // detail: the engine error's text
  };
  Kind kind = Kind::InvalidReply;
  std::string detail{};
  common::HttpClientError http = common::HttpClientError::Connect;

  // kSubmitFieldsRequired / the HTTP client error's name / "invalid HTTP response" / "{detail}".
  std::string message() const;

  bool operator==(const MeshError&) const = default;
};

}  // namespace tolvex::mesh
