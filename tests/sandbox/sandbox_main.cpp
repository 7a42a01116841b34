// The sandbox: the four services that the worker talks to, on fixed
// loopback ports, with one generated sequence to copy. The demo builds the
// worker against these ports and runs one whole copy; it can also be
// started by hand to try the worker:
//
//   quorvel_sandbox [--port-base N] [--images N] [--download-rate B] [--upload-rate B]
//                   [--workers N] [--hold-photo I]
//
// Ports: N the coordinating service, N+1 Mapillary, N+2 the image host,
// N+3 OpenStreetCam, N+4 the sandbox's own status page. The rates, in
// bytes per second, slow the image host's replies and the photos sent to
// OpenStreetCam, so that a copy lasts long enough to be broken on purpose.
// --workers is how many workers it serves at once (32 by default): each
// service answers with two threads a worker. It keeps digests of what it
// is sent, not the photos, so that a long rehearsal does not grow it.
// The status page shows, for each task, its last acknowledged report, its
// verdict and the figures to continue it from, and every destination
// sequence; /reports lists every report received and /figures prints the
// two arguments to continue from (?task=ID for one task). It runs until it
// receives SIGINT or SIGTERM. --hold-photo holds every upload of photo I
// (from 0) until POST /release, so that a worker can be stopped at a known
// point of its copy rather than at a moment; GET /held counts them.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "standins/sandbox.hpp"

namespace {

// Below the system's ephemeral ports, which any connection or OS-picked
// listener may hold for a while.
constexpr int default_port_base = 27310;
constexpr int default_images = 40;

long number_after(int argc, char** argv, int& i) {
  if (i + 1 >= argc) {
    std::fprintf(stderr, "%s needs a number\n", argv[i]);
    std::exit(2);
  }
  char* end = nullptr;
  long value = std::strtol(argv[++i], &end, 10);
  if (end == argv[i] || *end != '\0') {
    std::fprintf(stderr, "%s needs a number, not %s\n", argv[i - 1], argv[i]);
    std::exit(2);
  }
  return value;
}

std::string rate_text(long rate) {
  return rate > 0 ? std::to_string(rate) + " bytes/s" : "unlimited";
}

}  // namespace

int main(int argc, char** argv) {
  long port_base = default_port_base, count = default_images, download_rate = 0, upload_rate = 0,
       workers = 32, hold_photo = -1;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port-base") == 0) {
      port_base = number_after(argc, argv, i);
    } else if (std::strcmp(argv[i], "--images") == 0) {
      count = number_after(argc, argv, i);
    } else if (std::strcmp(argv[i], "--download-rate") == 0) {
      download_rate = number_after(argc, argv, i);
    } else if (std::strcmp(argv[i], "--upload-rate") == 0) {
      upload_rate = number_after(argc, argv, i);
    } else if (std::strcmp(argv[i], "--workers") == 0) {
      workers = number_after(argc, argv, i);
    } else if (std::strcmp(argv[i], "--hold-photo") == 0) {
      hold_photo = number_after(argc, argv, i);
    } else {
      std::fprintf(stderr,
                   "usage: %s [--port-base N] [--images N] [--download-rate B] [--upload-rate B]\n"
                   "       [--workers N] [--hold-photo I]\n"
                   "  rates in bytes per second; 0, the default, does not slow\n"
                   "  workers: how many at once it serves (32)\n"
                   "  I: the index of the photo whose uploads wait for POST /release\n",
                   argv[0]);
      return 2;
    }
  }
  if (port_base <= 0 || port_base > 65530 || count <= 0 || count > 100000 || download_rate < 0 ||
      upload_rate < 0 || workers <= 0 || workers > 4096 || hold_photo < -1 || hold_photo >= count) {
    std::fprintf(stderr,
                 "port base must lie in 1..65530, images in 1..100000, rates not below 0, "
                 "workers in 1..4096, the held photo among the images\n");
    return 2;
  }

  // Signals are taken by sigwait below, not by whichever thread runs.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::unique_ptr<standin::sandbox> box;
  try {
    standin::sandbox_settings settings;
    settings.port_base = static_cast<int>(port_base);
    settings.images = static_cast<int>(count);
    settings.download_rate = static_cast<double>(download_rate);
    settings.upload_rate = static_cast<double>(upload_rate);
    settings.workers = static_cast<int>(workers);
    settings.hold_photo = static_cast<int>(hold_photo);
    box = std::make_unique<standin::sandbox>(settings);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sandbox: %s (is another sandbox running?)\n", e.what());
    return 1;
  }
  int panoramas = 0;
  for (const auto& img : box->images) panoramas += img.width == 2 * img.height;
  std::string b = "http://127.0.0.1:";
  int base = static_cast<int>(port_base);
  std::printf(
      "quorvel sandbox\n"
      "  coordinating service  %s%d\n"
      "  Mapillary             %s%d\n"
      "  image host            %s%d\n"
      "  OpenStreetCam         %s%d\n"
      "  status                %s%d/status\n"
      "sequence %s: %ld images (%d panoramas), %zu bytes each\n"
      "download rate %s, upload rate %s\n"
      "build the worker against it:\n"
      "  cmake -S . -B build/demo -DMAPILLARY_API_BASE=%s%d -DOPENSTREETCAM_API_BASE=%s%d "
      "-DBACKEND_BASE=%s%d\n"
      "  cmake --build build/demo --target quorvel\n"
      "then copy, from a directory that holds log/:\n"
      "  quorvel sandbox-client sandbox-token %s %s my-task\n"
      "ready\n",
      b.c_str(), base, b.c_str(), base + 1, b.c_str(), base + 2, b.c_str(), base + 3, b.c_str(),
      base + 4, standin::sandbox::sequence_key, count, panoramas, box->host->image_size(),
      rate_text(download_rate).c_str(), rate_text(upload_rate).c_str(), b.c_str(), base + 1,
      b.c_str(), base + 3, b.c_str(), base, standin::sandbox::sequence_key,
      standin::sandbox::osc_token);
  std::fflush(stdout);

  int received = 0;
  sigwait(&stop, &received);
  std::printf("sandbox stopping (%s)\n", received == SIGINT ? "SIGINT" : "SIGTERM");
  return 0;
}
