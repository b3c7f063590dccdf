/*
 * Checks that a MeshJobRecord encodes an unset optional as JSON null and created_at as an RFC 3339
 * UTC string ending in Z.
 */
#include "mesh/mesh_job_record.hpp"

#include <gtest/gtest.h>

#include "common/json_codec.hpp"

namespace tolvex::mesh {
namespace {

TEST(MeshJobRecord, AbsentOptionalsAndTimesInItsValue) {
  MeshJobRecord mesh;
  mesh.job_id = "job-2";
  mesh.messages = {{"user", "hi"}};
  mesh.created_at = common::from_unix_seconds(1700000000);
  EXPECT_EQ(json::to_value(mesh)["assigned_to"].dump(), "null");
  EXPECT_EQ(json::to_value(mesh)["created_at"].dump(), "\"2023-11-14T22:13:20Z\"");
}

}  // namespace
}  // namespace tolvex::mesh
