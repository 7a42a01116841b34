// The places where the system meets an allocation, a handle or a thread
// that could not be had, and handles it. A test build may make chosen
// passes through them fail, to run the handling there; the shipped binary
// never installs a chooser, so nothing fails on purpose.
#pragma once

namespace quorvel {

enum class failure_point {
  image_table,          // the table of a listing attempt
  reply,                // growth of a reply body
  reserved_image,       // room for a photo of announced length
  upload_form,          // the multipart form of an upload
  backend_handle,       // the four handle profiles
  mapillary_handle,
  downloader_handle,
  openstreetcam_handle,
  download_thread,      // the two workers
  upload_thread,
};

// Decides for each pass through a point whether it fails.
using failure_chooser = bool (*)(failure_point);
void set_failure_chooser(failure_chooser chooser);

// True when this pass through point is to fail; false unless a test build
// installed a chooser.
bool fails_here(failure_point point);

// Moments where a test build may hold a thread, to put two threads' moves
// in an order that a loaded machine makes only now and then.
enum class held_step {
  log_file,             // the main thread, its stop signals taken, before the log file
  download_worker_end,  // the download worker, just before it clears its flag
  workers_end,          // the main thread, as it begins to end the workers
  process_exit,         // the main thread, every worker joined, just before exit()
};

using step_holder = void (*)(held_step);
void set_step_holder(step_holder holder);

// Returns at once unless a test build installed a holder.
void hold_at(held_step step);

}  // namespace quorvel
