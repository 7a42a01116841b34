// The places where the system meets an allocation, a handle or a thread
// that could not be had, and handles it. The test build may make chosen
// passes through them fail, to run the handling there (core/test_hooks.hpp);
// the shipped binary never installs a chooser, so nothing fails on purpose.
#pragma once

#include <cstddef>

namespace quorvel {

// Their values run from 0 without a gap.
enum class failure_point {
  image_table,     // the table of a listing attempt
  reply,           // growth of a reply body
  reserved_image,  // room for a photo of announced length
  upload_form,     // the multipart form of an upload
  backend_handle,  // the four handle profiles
  mapillary_handle,
  downloader_handle,
  openstreetcam_handle,
  download_thread,  // the two workers
  upload_thread,
  guard_diagnostics,  // the kernel's socket diagnostics, asked whose a guard is
};

// The name by which the test build calls a point; null for a value that
// names none. The switch names every point (a point left out does not
// build, -Wswitch), so names and points cannot fall out of step.
constexpr const char* failure_point_name(failure_point point) {
  switch (point) {
    case failure_point::image_table:
      return "image_table";
    case failure_point::reply:
      return "reply";
    case failure_point::reserved_image:
      return "reserved_image";
    case failure_point::upload_form:
      return "upload_form";
    case failure_point::backend_handle:
      return "backend_handle";
    case failure_point::mapillary_handle:
      return "mapillary_handle";
    case failure_point::downloader_handle:
      return "downloader_handle";
    case failure_point::openstreetcam_handle:
      return "openstreetcam_handle";
    case failure_point::download_thread:
      return "download_thread";
    case failure_point::upload_thread:
      return "upload_thread";
    case failure_point::guard_diagnostics:
      return "guard_diagnostics";
  }
  return nullptr;
}

// How many points there are.
inline constexpr size_t failure_point_count = [] {
  size_t n = 0;
  while (failure_point_name(static_cast<failure_point>(n)) != nullptr) ++n;
  return n;
}();

// True when this pass through point is to fail; false unless the test
// build installed a chooser.
bool fails_here(failure_point point);

// Moments where the test build may hold a thread, or act, to put two
// threads' (or two starts') moves in an order that a loaded machine makes
// only now and then.
enum class held_step {
  log_file,             // the main thread, its stop signals taken, before the log file
  log_file_absent,      // the log file looked for and not found, before it is made
  download_worker_end,  // the download worker, just before it clears its flag
  upload_worker_end,    // the upload worker, just before it clears its flag
  upload_look,          // the upload worker, between its two reads of a look for an image
  supervisor_look,      // the main thread, before each look at the workers' flags
  workers_end,          // the main thread, as it begins to end the workers
  process_exit,         // the main thread, every worker joined, just before exit()
};

struct run_state;

// Returns at once unless the test build installed a holder; run is the run
// that the step belongs to (null at held_step::log_file_absent and
// held_step::process_exit); path names the log file at
// held_step::log_file_absent.
void hold_at(held_step step, const run_state* run = nullptr, const char* path = nullptr);

}  // namespace quorvel
