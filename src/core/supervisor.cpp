// The supervisor runs on the main thread. It lists the sequence, starts the
// two detached workers and then only watches their flags and counters every
// 250 ms, reporting to the coordinating service every fourth look. It never
// joins a worker: the end of the run is decided from the flags alone.
#include "core/supervisor.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/log.hpp"
#include "core/progress.hpp"
#include "core/state.hpp"
#include "destination/destination.hpp"
#include "http/handles.hpp"
#include "source/source.hpp"

namespace quorvel {

namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr int first_contact_attempts = 5;
constexpr int listing_attempts = 5;
constexpr int final_report_attempts = 60;
constexpr int upload_wait_seconds = 20;

bool running(const std::atomic<bool>& flag) { return flag.load(std::memory_order_acquire); }

// A task id becomes part of a path, so it must name one plain file.
bool task_id_is_safe(const std::string& id) {
  return !id.empty() && id.find('/') == std::string::npos;
}

// Tokens are copied out of the argument vector and then blanked there, so
// that process listings stop showing them.
void hide_argument(char* argument) { std::memset(argument, '*', std::strlen(argument)); }

// Creates the log file exclusively: of two starts of one task at the same
// moment only one gets it. Returns false when the file already exists.
bool open_logfile(const std::string& name) {
  if (file_exists(name.c_str())) return false;
  int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    if (errno == EEXIST) return false;
    std::printf("Can't open log file %s for writing\r\n", name.c_str());
    return true;
  }
  logfile = fdopen(fd, "w");
  if (logfile == nullptr) {
    close(fd);
    std::printf("Can't open log file %s for writing\r\n", name.c_str());
    return true;
  }
  // Unbuffered: each line reaches the file in the single write of log().
  setvbuf(logfile, nullptr, _IONBF, 0);
  return true;
}

bool report(http_handle* backend, bool finished, bool success) {
  std::string message = copy_last_error();
  return progress(backend, finished, success, message.c_str());
}

bool start_worker(std::atomic<bool>& flag, void* (*body)(void*), void* arg, const char* name) {
  flag.store(true, std::memory_order_release);
  pthread_t id;
  if (pthread_create_detached(&id, body, arg)) return true;
  // A worker that cannot start counts as one that ended at once.
  flag.store(false, std::memory_order_release);
  set_last_error("Failed to start %s thread", name);
  log("[main_loop] Failed to start %s thread\r\n", name);
  return false;
}

}  // namespace

int run_worker(int argc, char** argv) {
  if (argc < 6) {
    std::printf("Usage: %s mapillary_client_id mapillary_key mapillary_sequence "
                "openstreetcam_key task_id [openstreetcam_sequence [resume_from]]\r\n",
                argv[0]);
    return 1;
  }
  mapillary_client_id = argv[1];
  mapillary_key = argv[2];
  mapillary_sequence = argv[3];
  openstreetcam_key = argv[4];
  task_id = argv[5];
  hide_argument(argv[2]);
  hide_argument(argv[4]);

  if (!task_id_is_safe(task_id)) {
    std::printf("Task id \"%s\" must not be empty nor hold \"/\", can't continue\r\n",
                task_id.c_str());
    return 1;
  }
  // The token goes into a header line of its own.
  if (mapillary_key.find_first_of("\r\n") != std::string::npos) {
    std::printf("Mapillary key must not hold a line break, can't continue\r\n");
    return 1;
  }

  std::string logname = "log/quorvel_" + task_id + ".log";
  if (!open_logfile(logname)) {
    std::printf("File %s already exists, can't continue\r\n", logname.c_str());
    return 1;
  }

  if (argc > 6) {
    set_openstreetcam_sequence_id(argv[6]);
    if (argc > 7) {
      auto resume = static_cast<int32_t>(std::strtoll(argv[7], nullptr, 10));
      progress_images_downloaded.store(resume);
      progress_images_uploaded.store(resume);
      log("Skipping %i files\r\n", resume);
    }
  }

  curl_global_init(CURL_GLOBAL_ALL);
  libcurl_version = curl_version_info(CURLVERSION_FOURTH);
  http_handle_ptr backend = curl_init_backend();

  for (int attempt = 1;; ++attempt) {
    if (progress(backend.get(), false, false, nullptr)) break;
    pause_for(seconds(5));
    if (attempt == first_contact_attempts) {
      log("Initial contact with backend failed\r\n");
      return 1;
    }
  }

  http_handle_ptr mapillary = curl_init_mapillary();
  bool listing_failed = false;
  for (int attempt = 1; !get_mapillary_image_list(mapillary.get()); ++attempt) {
    listing_failed = true;
    std::string error = copy_last_error();
    progress(backend.get(), false, false,
             error.empty() ? "Failed to get image list, retrying" : error.c_str());
    pause_for(seconds(5));
    if (attempt == listing_attempts) {
      error = copy_last_error();
      progress(backend.get(), true, false,
               error.empty() ? "Failed to get image list" : error.c_str());
      return 1;
    }
    log("[sequence] Making another attempt to get sequence details...\r\n");
  }
  if (listing_failed) clear_last_error();
  report(backend.get(), false, false);

  // The resume index is only checked now that the images are counted. An
  // index equal to the count is valid: nothing is left to copy.
  int32_t resume = progress_images_uploaded.load();
  int32_t discovered = progress_images_discovered.load();
  if (resume < 0 || resume > discovered) {
    set_last_error("Failed to resume, index %i is outside the sequence of %i images", resume,
                   discovered);
    log("[main_loop] Failed to resume, index %i is outside the sequence of %i images\r\n",
        resume, discovered);
    report(backend.get(), true, false);
    return 1;
  }

  start_worker(thread_dl_running, thread_dl, mapillary.get(), "download");
  start_worker(thread_ul_running, thread_ul, nullptr, "upload");

  for (long polls = 0;;) {
    if (!running(thread_dl_running) &&
        progress_images_downloaded.load() != progress_images_discovered.load()) {
      log("[main_loop] Downloading failed\r\n");
      for (int wait = 0; wait < upload_wait_seconds && running(thread_ul_running); ++wait)
        pause_for(seconds(1));
      break;
    }
    if (!running(thread_ul_running)) {
      log("[main_loop] Uploading %s\r\n",
          progress_images_uploaded.load() == progress_images_discovered.load() ? "finished"
                                                                               : "failed");
      break;
    }
    pause_for(milliseconds(250));
    if (++polls % 4 == 0) report(backend.get(), false, false);
  }

  int32_t downloaded = progress_images_downloaded.load();
  bool success = downloaded == progress_images_discovered.load() &&
                 downloaded == progress_images_uploaded.load();
  if (!success && copy_last_error().empty()) set_last_error("Unknown error");

  for (int attempt = 1; attempt <= final_report_attempts; ++attempt) {
    if (report(backend.get(), true, success)) break;
    pause_for(seconds(5));
  }

  // A worker that still runs keeps its handle and the library; the end of
  // the process ends it.
  backend.reset();
  if (!running(thread_dl_running))
    mapillary.reset();
  else
    (void)mapillary.release();
  if (!running(thread_dl_running) && !running(thread_ul_running)) curl_global_cleanup();
  log("Program finished\r\n");
  return 0;
}

void end_process(int status) {
  if (!running(thread_dl_running) && !running(thread_ul_running)) {
    std::fflush(stdout);
    std::exit(status);
  }
  // Held to the end: a running worker writes no half line after the flush.
  printf_mutex.lock();
  std::fflush(stdout);
  std::_Exit(status);
}

}  // namespace quorvel
