/*
 * Gives each MeshError kind its text: a fixed message, the HTTP client error's name, or the
 * carried detail.
 */
#include "mesh/mesh_error.hpp"

#include "mesh/job_queue.hpp"

namespace tolvex::mesh {

std::string MeshError::message() const {
  switch (kind) {
    case Kind::SubmitFieldsRequired: return kSubmitFieldsRequired;
    case Kind::SeedUnreachable: return std::string(common::to_string(http));
    case Kind::InvalidReply: return "invalid HTTP response";
    case Kind::InvalidJson:
    case Kind::SandboxFailed:
    case Kind::RunFailed: return detail;
  }
  return detail;
}

}  // namespace tolvex::mesh
