// The sequential baseline: each image downloaded and uploaded with curl, one at a time.
#include "sequential.hpp"

#include <cstdlib>
#include <sstream>
#include <stdexcept>

#include "sampler.hpp"
#include "services.hpp"
#include "support/text.hpp"

namespace bench {

// "200 0.271503" from curl's -w; checks the status.
double curl_time(const std::string& reply, const std::string& what) {
  std::istringstream in(reply);
  int code = 0;
  double time = 0;
  in >> code >> time;
  if (code != 200) throw std::runtime_error(what + " answered " + reply);
  return time;
}

// Each image downloaded with curl into a file, then uploaded from it.
sequential_copy copy_with_curl(const std::vector<standin::image>& images,
                               const standin::mapillary& api, standin::openstreetcam& osc,
                               const std::string& osc_base, const std::string& ca_file,
                               const fs::path& dir) {
  sequential_copy copy;
  std::string sequence_id = osc.add_sequence();
  // Over TLS curl trusts the front's authority, as the worker does.
  std::vector<std::string> trust;
  if (!ca_file.empty()) trust = {"--cacert", ca_file};
  auto curl = [&](std::vector<std::string> args) {
    std::vector<std::string> command{"curl", "-s", "-S"};
    command.insert(command.end(), trust.begin(), trust.end());
    command.insert(command.end(), args.begin(), args.end());
    return capture(command);
  };
  fs::create_directories(dir);
  std::string file = (dir / "image.jpg").string();
  auto start = clock_type::now();
  for (size_t i = 0; i < images.size(); ++i) {
    const standin::image& img = images[i];
    copy.downloads.push_back(
        curl_time(curl({"-o", file, "-w", "%{http_code} %{time_total}", api.address_of(img)}),
                  "download " + std::to_string(i)));
    copy.uploads.push_back(
        curl_time(curl({"-o", "/dev/null", "-w", "%{http_code} %{time_total}", "-H",
                        "Expect:", "-F", std::string("access_token=") + osc_token, "-F",
                        "sequenceId=" + sequence_id, "-F", "sequenceIndex=" + std::to_string(i),
                        "-F", "coordinate=" + img.lat + "," + img.lon, "-F", "headers=" + img.cas,
                        "-F", "photo=@" + file + ";type=image/jpeg",
                        osc_base + standin::openstreetcam::photo_path}),
                  "upload " + std::to_string(i)));
  }
  copy.wall = seconds(clock_type::now() - start);
  return copy;
}

// The transfer times that the worker logged, in order:
// "[dl] 3/40, 1500000 bytes in 0.074s ...".
std::vector<double> logged_times(const fs::path& log, const std::string& tag) {
  std::vector<double> times;
  for (const std::string& line : support::split(read_text(log))) {
    auto at = line.find(tag);
    auto in_at = line.find(" bytes in ");
    if (at != std::string::npos && in_at != std::string::npos)
      times.push_back(std::atof(line.c_str() + in_at + 10));
  }
  return times;
}

// The shortest time in which a two-stage pipeline can move these images:
// either side's transfers back to back, plus the other side's first or last.
double pipeline_bound(const std::vector<double>& downloads, const std::vector<double>& uploads) {
  double d = 0, u = 0;
  for (double x : downloads) d += x;
  for (double x : uploads) u += x;
  return std::max(d + uploads.back(), downloads.front() + u);
}

double sum(const std::vector<double>& v) {
  double total = 0;
  for (double x : v) total += x;
  return total;
}

}  // namespace bench
