// The sandbox: the four services that the worker talks to, on fixed
// loopback ports, with one generated sequence to copy. The demo builds the
// worker against these ports and runs one whole copy; it can also be
// started by hand to try the worker:
//
//   quorvel_sandbox [--port-base N] [--images N]
//
// Ports: N the coordinating service, N+1 Mapillary, N+2 the image host,
// N+3 OpenStreetCam, N+4 the sandbox's own status page. It runs until it
// receives SIGINT or SIGTERM.
#include <signal.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "standins/backend.hpp"
#include "standins/image_host.hpp"
#include "standins/mapillary.hpp"
#include "standins/openstreetcam.hpp"

namespace {

constexpr int default_port_base = 47310;
constexpr int default_images = 40;
constexpr size_t image_size = 256 * 1024;
const char* const sequence_key = "LMlIPUNhaj24h_q9v4ArNw";
const char* const osc_token = "osc-sandbox-token";

struct sandbox;

// The status page: what the worker copied, and whether the destination
// holds every photo exactly as the image host served it.
class status_page : public standin::service {
 public:
  explicit status_page(const sandbox& box);
};

// A stand-in that listens on the given port.
template <class T, class... Args>
std::unique_ptr<T> listening_at(int port, Args&&... args) {
  standin::fixed_port fixed(port);
  return std::make_unique<T>(std::forward<Args>(args)...);
}

struct sandbox {
  sandbox(int port_base, int count)
      : backend(listening_at<standin::backend>(port_base)),
        host(listening_at<standin::image_host>(port_base + 2, image_size)),
        api(listening_at<standin::mapillary>(port_base + 1, host->base())),
        osc(listening_at<standin::openstreetcam>(port_base + 3, osc_token)),
        images(standin::make_images(count, 2024)) {
    // Every seventh image, from the sixth on, is a panorama.
    for (size_t i = 5; i < images.size(); i += 7) {
      images[i].width = 5376;
      images[i].height = 2688;
    }
    api->add_sequence(sequence_key, images);
    page = listening_at<status_page>(port_base + 4, *this);
  }

  std::string expected(size_t i) const {
    return host->expected(standin::path_of(api->address_of(images[i])));
  }

  // "verified" when the sequence named by the last final report holds
  // every image, byte for byte, and was closed.
  std::string summary(bool& verified) const {
    std::string id, verdict = "no final report yet";
    long long reported_bytes = 0;
    for (const standin::report& r : backend->reports()) {
      if (r.finished != 1 || !r.progress.is_object()) continue;
      id = r.progress.value("osc_sequence_id", "");
      reported_bytes = r.progress.value("bytes_uploaded", 0LL);
      verdict = r.success == 1 ? "success" : "failure: " + r.progress.value("errstr", "");
    }
    auto stored = osc->sequence(id);
    size_t photos = 0, identical = 0;
    long long bytes = 0;
    if (stored) {
      photos = stored->photos.size();
      for (size_t i = 0; i < images.size(); ++i) {
        auto it = stored->photos.find(static_cast<int>(i));
        if (it == stored->photos.end()) continue;
        bytes += static_cast<long long>(it->second.bytes.size());
        identical += it->second.bytes == expected(i);
      }
    }
    bool closed = stored && stored->closings > 0;
    verified = verdict == "success" && closed && identical == images.size() &&
               photos == images.size();
    char text[1024];
    std::snprintf(text, sizeof text,
                  "images copied:        %zu of %zu\n"
                  "bytes stored:         %lld (reported as uploaded: %lld)\n"
                  "destination sequence: %s%s\n"
                  "verdict:              %s\n"
                  "byte-identical:       %s\n",
                  photos, images.size(), bytes, reported_bytes,
                  id.empty() ? "(none)" : id.c_str(), closed ? " (closed)" : " (not closed)",
                  verdict.c_str(), identical == images.size() ? "every photo" : "NO");
    return text;
  }

  std::unique_ptr<standin::backend> backend;
  std::unique_ptr<standin::image_host> host;
  std::unique_ptr<standin::mapillary> api;
  std::unique_ptr<standin::openstreetcam> osc;
  std::vector<standin::image> images;
  std::unique_ptr<status_page> page;
};

status_page::status_page(const sandbox& box) {
  route("GET", "/status", [&box](const standin::request&, httplib::Response& out) {
    bool verified = false;
    out.set_content(box.summary(verified), "text/plain");
    out.status = verified ? 200 : 409;
  });
  start();
}

int number_after(int argc, char** argv, int& i) {
  if (i + 1 >= argc) {
    std::fprintf(stderr, "%s needs a number\n", argv[i]);
    std::exit(2);
  }
  return std::atoi(argv[++i]);
}

}  // namespace

int main(int argc, char** argv) {
  int port_base = default_port_base, count = default_images;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port-base") == 0) {
      port_base = number_after(argc, argv, i);
    } else if (std::strcmp(argv[i], "--images") == 0) {
      count = number_after(argc, argv, i);
    } else {
      std::fprintf(stderr, "usage: %s [--port-base N] [--images N]\n", argv[0]);
      return 2;
    }
  }
  if (port_base <= 0 || port_base > 65530 || count <= 0) {
    std::fprintf(stderr, "port base must lie in 1..65530 and images be at least 1\n");
    return 2;
  }

  // Signals are taken by sigwait below, not by whichever thread runs.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  std::unique_ptr<sandbox> box;
  try {
    box = std::make_unique<sandbox>(port_base, count);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "sandbox: %s (is another sandbox running?)\n", e.what());
    return 1;
  }
  int panoramas = 0;
  for (const auto& img : box->images) panoramas += img.width == 2 * img.height;
  std::string b = "http://127.0.0.1:";
  std::printf(
      "quorvel sandbox\n"
      "  coordinating service  %s%d\n"
      "  Mapillary             %s%d\n"
      "  image host            %s%d\n"
      "  OpenStreetCam         %s%d\n"
      "  status                %s%d/status\n"
      "sequence %s: %d images (%d panoramas), %zu bytes each\n"
      "build the worker against it:\n"
      "  cmake -S . -B build/demo -DMAPILLARY_API_BASE=%s%d -DOPENSTREETCAM_API_BASE=%s%d "
      "-DBACKEND_BASE=%s%d\n"
      "  cmake --build build/demo --target quorvel\n"
      "then copy, from a directory that holds log/:\n"
      "  quorvel sandbox-client sandbox-token %s %s my-task\n"
      "ready\n",
      b.c_str(), port_base, b.c_str(), port_base + 1, b.c_str(), port_base + 2, b.c_str(),
      port_base + 3, b.c_str(), port_base + 4, sequence_key, count, panoramas, image_size,
      b.c_str(), port_base + 1, b.c_str(), port_base + 3, b.c_str(), port_base, sequence_key,
      osc_token);
  std::fflush(stdout);

  int received = 0;
  sigwait(&stop, &received);
  std::printf("sandbox stopping (%s)\n", received == SIGINT ? "SIGINT" : "SIGTERM");
  return 0;
}
