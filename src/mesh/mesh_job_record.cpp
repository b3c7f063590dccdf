/*
 * Gives MeshJobRecord its JSON reading and writing, mapping each member to a key of the same name.
 */
#include "mesh/mesh_job_record.hpp"

#include "common/json_codec.hpp"

namespace tolvex::mesh {
using json::field;

// These keys are the ones the worker's read_polled_job looks up in a poll reply's job (job_id,
// input_seed, prompt, budget_credits). Renaming one here would leave that field empty or defaulted
// on the worker.
TOLVEX_JSON_RECORD_IMPL(MeshJobRecord, "MeshJobRecord", field("job_id", &MeshJobRecord::job_id),
                        field("input_seed", &MeshJobRecord::input_seed), field("prompt", &MeshJobRecord::prompt),
                        field("budget_credits", &MeshJobRecord::budget_credits),
                        field("web_search", &MeshJobRecord::web_search),
                        field("image_engine", &MeshJobRecord::image_engine),
                        field("image_style", &MeshJobRecord::image_style),
                        field("aspect_ratio", &MeshJobRecord::aspect_ratio),
                        field("messages", &MeshJobRecord::messages),
                        field("assigned_to", &MeshJobRecord::assigned_to),
                        field("created_at", &MeshJobRecord::created_at),
                        field("origin_node_id", &MeshJobRecord::origin_node_id))

}  // namespace tolvex::mesh
