// The OpenStreetCam side of the copy: sequence creation and closing, photo
// upload and the upload worker. Each operation hands its failure up; the
// caller decides what of it the run reports.
#pragma once

#include <cstdint>

#include "core/outcome.hpp"
#include "core/state.hpp"
#include "http/handles.hpp"

namespace quorvel {

// Creates a destination sequence and stores its id in the run.
outcome openstreetcam_new_sequence(run_state& run, http_handle* handle);

// Marks the destination sequence as completely uploaded.
outcome openstreetcam_close_sequence(const run_state& run, http_handle* handle);

// Uploads entry index as a photo; a duplicate counts as stored.
outcome openstreetcam_upload(run_state& run, http_handle* handle, int32_t index);

// The upload worker.
void thread_ul(run_state& run);

}  // namespace quorvel
