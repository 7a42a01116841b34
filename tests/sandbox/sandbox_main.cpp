// The sandbox: the four services that the worker talks to, on fixed
// loopback ports, with one generated sequence to copy. The demo builds the
// worker against these ports and runs one whole copy; it can also be
// started by hand to try the worker:
//
//   quorvel_sandbox [--port-base N] [--images N] [--download-rate B] [--upload-rate B]
//
// Ports: N the coordinating service, N+1 Mapillary, N+2 the image host,
// N+3 OpenStreetCam, N+4 the sandbox's own status page. The rates, in
// bytes per second, slow the image host's replies and the photos sent to
// OpenStreetCam, so that a copy lasts long enough to be broken on purpose.
// The status page shows every destination sequence and the figures of the
// last report that the coordinating service acknowledged; /reports lists
// every report received and /figures prints the two arguments to continue
// from. It runs until it receives SIGINT or SIGTERM.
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

// Below the system's ephemeral ports, which any connection or OS-picked
// listener may hold for a while.
constexpr int default_port_base = 27310;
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
  sandbox(int port_base, int count, double download_rate, double upload_rate)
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
    standin::link_shape down, up;
    down.outbound_bytes_per_second = download_rate;
    up.inbound_bytes_per_second = upload_rate;
    host->shape(down);
    osc->shape(up);
    page = listening_at<status_page>(port_base + 4, *this);
  }

  std::string expected(size_t i) const {
    return host->expected(standin::path_of(api->address_of(images[i])));
  }

  // How many of the source's photos the sequence holds byte for byte.
  size_t identical_photos(const standin::stored_sequence& s) const {
    size_t identical = 0;
    for (size_t i = 0; i < images.size(); ++i) {
      auto it = s.photos.find(static_cast<int>(i));
      identical += it != s.photos.end() && it->second.bytes == expected(i);
    }
    return identical;
  }

  // The two arguments that continue the task of the last acknowledged
  // report: its sequence id and its upload count; none while no sequence is
  // known, for then the task starts afresh.
  std::string figures() const {
    auto acknowledged = backend->acknowledged();
    if (acknowledged.empty() || !acknowledged.back().progress.is_object()) return "";
    const nlohmann::json& p = acknowledged.back().progress;
    std::string id = p.value("osc_sequence_id", "");
    if (id.empty()) return "";
    return id + " " + std::to_string(p.value("images_uploaded", 0));
  }

  // One line per report received, oldest first.
  std::string report_record() const {
    std::string text;
    for (const standin::report& r : backend->reports())
      text += "task=" + r.task_id + " finished=" + std::to_string(r.finished) +
              " success=" + std::to_string(r.success) + " progress=" + r.progress_text + "\n";
    return text;
  }

  // Every destination sequence: how many of the source's photos it holds,
  // whether they are byte for byte what the image host served, and how
  // many were sent again and refused as duplicates.
  std::string destination() const {
    std::string text;
    for (const standin::stored_sequence& s : osc->sequences()) {
      size_t identical = identical_photos(s), again = 0;
      for (const auto& [index, photo] : s.photos)
        if (photo.uploads > 1) again += static_cast<size_t>(photo.uploads - 1);
      char line[256];
      std::snprintf(line, sizeof line,
                    "  sequence %s: %zu of %zu photos, %s, %s, %zu duplicates refused\n",
                    s.id.c_str(), s.photos.size(), images.size(),
                    identical == images.size() && s.photos.size() == images.size()
                        ? "complete and byte-identical"
                        : "incomplete",
                    s.closings > 0 ? "closed" : "not closed", again);
      text += line;
    }
    return text.empty() ? "  (none)\n" : text;
  }

  // The last acknowledged report, as lumicart would hold it.
  std::string last_acknowledged() const {
    auto acknowledged = backend->acknowledged();
    if (acknowledged.empty()) return "last acknowledged report: none\n";
    const standin::report& r = acknowledged.back();
    const nlohmann::json& p = r.progress;
    if (!p.is_object()) return "last acknowledged report: unreadable\n";
    char text[1024];
    std::snprintf(text, sizeof text,
                  "last acknowledged report (%zu received, every one at /reports):\n"
                  "  task_id:              %s\n"
                  "  finished, success:    %i, %i\n"
                  "  osc_sequence_id:      %s\n"
                  "  images_uploaded:      %i of %i\n"
                  "  errstr:               %s\n"
                  "continue from (/figures): %s\n",
                  backend->count(standin::backend::path), r.task_id.c_str(), r.finished,
                  r.success, p.value("osc_sequence_id", "").c_str(),
                  p.value("images_uploaded", 0), p.value("images_discovered", 0),
                  p.value("errstr", "").c_str(),
                  figures().empty() ? "(no sequence yet: start afresh)" : figures().c_str());
    return text;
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
      identical = identical_photos(*stored);
      for (const auto& [index, photo] : stored->photos)
        if (index >= 0 && static_cast<size_t>(index) < images.size())
          bytes += static_cast<long long>(photo.bytes.size());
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
    return text + last_acknowledged() + "destination sequences:\n" + destination();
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
  route("GET", "/reports", [&box](const standin::request&, httplib::Response& out) {
    out.set_content(box.report_record(), "text/plain");
  });
  route("GET", "/figures", [&box](const standin::request&, httplib::Response& out) {
    out.set_content(box.figures() + "\n", "text/plain");
  });
  start();
}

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
  long port_base = default_port_base, count = default_images, download_rate = 0, upload_rate = 0;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--port-base") == 0) {
      port_base = number_after(argc, argv, i);
    } else if (std::strcmp(argv[i], "--images") == 0) {
      count = number_after(argc, argv, i);
    } else if (std::strcmp(argv[i], "--download-rate") == 0) {
      download_rate = number_after(argc, argv, i);
    } else if (std::strcmp(argv[i], "--upload-rate") == 0) {
      upload_rate = number_after(argc, argv, i);
    } else {
      std::fprintf(stderr,
                   "usage: %s [--port-base N] [--images N] [--download-rate B] [--upload-rate B]\n"
                   "  rates in bytes per second; 0, the default, does not slow\n",
                   argv[0]);
      return 2;
    }
  }
  if (port_base <= 0 || port_base > 65530 || count <= 0 || count > 100000 ||
      download_rate < 0 || upload_rate < 0) {
    std::fprintf(stderr,
                 "port base must lie in 1..65530, images in 1..100000, rates not below 0\n");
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
    box = std::make_unique<sandbox>(static_cast<int>(port_base), static_cast<int>(count),
                                    static_cast<double>(download_rate),
                                    static_cast<double>(upload_rate));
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
      base + 4, sequence_key, count, panoramas, image_size, rate_text(download_rate).c_str(),
      rate_text(upload_rate).c_str(), b.c_str(), base + 1, b.c_str(), base + 3, b.c_str(), base,
      sequence_key, osc_token);
  std::fflush(stdout);

  int received = 0;
  sigwait(&stop, &received);
  std::printf("sandbox stopping (%s)\n", received == SIGINT ? "SIGINT" : "SIGTERM");
  return 0;
}
