// The OpenStreetCam side of the copy: sequence creation and closing, photo
// upload and the upload worker.
#pragma once

#include <cstdint>

#include "http/handles.hpp"

namespace quorvel {

// Creates a destination sequence and stores its id.
bool openstreetcam_new_sequence(http_handle* handle);

// Marks the destination sequence as completely uploaded.
bool openstreetcam_close_sequence(http_handle* handle);

// Uploads entry index as a photo; a duplicate counts as stored.
bool openstreetcam_upload(http_handle* handle, int32_t index);

// Upload worker; arg is ignored.
void* thread_ul(void* arg);

}  // namespace quorvel
