#include "standins/sandbox.hpp"

#include <algorithm>
#include <cstdio>
#include <utility>

#include "standins/digest.hpp"

namespace standin {

namespace {

// A stand-in that listens on the given port (0: one the OS picks).
template <class T, class... Args>
std::unique_ptr<T> listening_at(const sandbox_settings& s, int port, Args&&... args) {
  fixed_port fixed(port);
  thread_count answering(2 * static_cast<size_t>(std::max(s.workers, 1)));
  return std::make_unique<T>(std::forward<Args>(args)...);
}

int port_at(const sandbox_settings& s, int offset) {
  return s.port_base > 0 ? s.port_base + offset : 0;
}

// The tasks in the order of their first report.
std::vector<std::string> tasks_of(const std::vector<report>& reports) {
  std::vector<std::string> tasks;
  for (const report& r : reports) {
    bool known = false;
    for (const std::string& t : tasks) known = known || t == r.task_id;
    if (!known) tasks.push_back(r.task_id);
  }
  return tasks;
}

const report* last_of(const std::vector<report>& reports, const std::string& task,
                      bool final_only = false) {
  const report* last = nullptr;
  for (const report& r : reports)
    if (r.task_id == task && (!final_only || r.finished == 1)) last = &r;
  return last;
}

// "1234 17", or "" when the report names no sequence: then the task
// starts afresh.
std::string figures_of(const report* r) {
  if (!r || !r->progress.is_object()) return "";
  std::string id = r->progress.value("osc_sequence_id", "");
  if (id.empty()) return "";
  return id + " " + std::to_string(r->progress.value("images_uploaded", 0));
}

}  // namespace

sandbox::sandbox(const sandbox_settings& settings)
    : backend(listening_at<standin::backend>(settings, port_at(settings, 0))),
      host(listening_at<image_host>(settings, port_at(settings, 2), settings.image_size)),
      api(listening_at<mapillary>(settings, port_at(settings, 1), host->base())),
      osc(listening_at<openstreetcam>(settings, port_at(settings, 3), osc_token)),
      images(make_images(settings.images, 2024)) {
  // Every seventh image, from the sixth on, is a panorama.
  for (size_t i = 5; i < images.size(); i += 7) {
    images[i].width = 5376;
    images[i].height = 2688;
  }
  api->add_sequence(sequence_key, images);
  for (size_t i = 0; i < images.size(); ++i) expected_digests_.push_back(digest_of(expected(i)));
  link_shape down, up;
  down.outbound_bytes_per_second = settings.download_rate;
  up.inbound_bytes_per_second = settings.upload_rate;
  host->shape(down);
  osc->shape(up);
  // What is stored is kept as digests; the request log need not hold the
  // photos either, or a long rehearsal grows without end.
  osc->forget_part_contents(true);
  if (settings.hold_photo >= 0) osc->hold_photo(settings.hold_photo);
  page = listening_at<sandbox_page>(settings, port_at(settings, 4), *this);
}

sandbox::~sandbox() = default;

std::string sandbox::expected(size_t i) const {
  return host->expected(path_of(api->address_of(images[i])));
}

// How many of the source's photos the sequence holds byte for byte.
size_t sandbox::identical_photos(const stored_sequence& s) const {
  size_t identical = 0;
  for (size_t i = 0; i < images.size(); ++i) {
    auto it = s.photos.find(static_cast<int>(i));
    identical += it != s.photos.end() && it->second.digest == expected_digests_[i];
  }
  return identical;
}

std::optional<std::string> sandbox::figures(const std::string& task) const {
  auto acknowledged = backend->acknowledged();
  const report* last = task.empty() ? (acknowledged.empty() ? nullptr : &acknowledged.back())
                                    : last_of(acknowledged, task);
  if (last == nullptr) return std::nullopt;
  return figures_of(last);
}

// One line per report received, oldest first.
std::string sandbox::report_record() const {
  std::string text;
  for (const report& r : backend->reports())
    text += "task=" + r.task_id + " finished=" + std::to_string(r.finished) +
            " success=" + std::to_string(r.success) + " progress=" + r.progress_text + "\n";
  return text;
}

// Every destination sequence: how many of the source's photos it holds,
// whether they are byte for byte what the image host served, and how many
// were sent again and refused as duplicates.
std::string sandbox::destination() const {
  std::string text;
  for (const stored_sequence& s : osc->sequences()) {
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

// One task as lumicart would hold it: its last acknowledged report, the
// verdict of its final report, what the sequence it names holds, and the
// figures to continue it from. verified: the final report says success
// and the sequence holds every photo, byte for byte, and was closed.
std::string sandbox::task_status(const std::string& task, const std::vector<report>& acknowledged,
                                 size_t received, bool& verified) const {
  const report* last = last_of(acknowledged, task);
  const report* final = last_of(acknowledged, task, true);
  bool readable = last->progress.is_object();
  std::string id = readable ? last->progress.value("osc_sequence_id", "") : "";
  std::string verdict = "no final report (killed, or still running)";
  if (final)
    verdict = final->success == 1 ? "success"
                                  : "failure: " + (final->progress.is_object()
                                                       ? final->progress.value("errstr", "")
                                                       : std::string("(unreadable report)"));
  auto stored = osc->sequence(id);
  size_t photos = 0, identical = 0;
  long long bytes = 0;
  if (stored) {
    photos = stored->photos.size();
    identical = identical_photos(*stored);
    for (const auto& [index, photo] : stored->photos)
      if (index >= 0 && static_cast<size_t>(index) < images.size())
        bytes += static_cast<long long>(photo.size);
  }
  bool closed = stored && stored->closings > 0;
  verified = final && final->success == 1 && closed && identical == images.size() &&
             photos == images.size();
  std::string figures = figures_of(last);
  char text[2048];
  std::snprintf(text, sizeof text,
                "task %s (%zu reports received):\n"
                "  images copied:        %zu of %zu\n"
                "  bytes stored:         %lld (reported as uploaded: %lld)\n"
                "  destination sequence: %s%s\n"
                "  verdict:              %s\n"
                "  byte-identical:       %s\n"
                "  last acknowledged:    finished %i, success %i, %i of %i uploaded\n"
                "  errstr:               %s\n"
                "  continue from (/figures?task=%s): %s\n",
                task.c_str(), received, photos, images.size(), bytes,
                readable ? last->progress.value("bytes_uploaded", 0LL) : 0LL,
                id.empty() ? "(none)" : id.c_str(),
                id.empty() ? ""
                : closed   ? " (closed)"
                           : " (not closed)",
                verdict.c_str(), stored && identical == images.size() ? "every photo" : "NO",
                last->finished, last->success,
                readable ? last->progress.value("images_uploaded", 0) : 0,
                readable ? last->progress.value("images_discovered", 0) : 0,
                readable ? last->progress.value("errstr", "").c_str() : "(unreadable report)",
                task.c_str(),
                figures.empty() ? "(no sequence yet: start afresh)" : figures.c_str());
  return text;
}

std::string sandbox::status(bool& verified) const {
  auto received = backend->reports();
  auto acknowledged = backend->acknowledged();
  std::vector<std::string> tasks = tasks_of(acknowledged);
  std::string text = "tasks: " + std::to_string(tasks.size()) +
                     " (reports received: " + std::to_string(received.size()) +
                     ", every one at /reports)\n";
  if (tasks.empty()) text += "  (no acknowledged report yet)\n";
  verified = false;
  for (const std::string& task : tasks) {
    size_t of_task = 0;
    for (const report& r : received) of_task += r.task_id == task;
    bool done = false;
    text += task_status(task, acknowledged, of_task, done);
    // The page is green for the task that reported last.
    if (task == acknowledged.back().task_id) verified = done;
  }
  return text + "destination sequences:\n" + destination();
}

sandbox_page::sandbox_page(const sandbox& box) {
  route("GET", "/status", [&box](const request&, httplib::Response& out) {
    bool verified = false;
    out.set_content(box.status(verified), "text/plain");
    out.status = verified ? 200 : 409;
  });
  route("GET", "/reports", [&box](const request&, httplib::Response& out) {
    out.set_content(box.report_record(), "text/plain");
  });
  route("GET", "/figures", [&box](const request& in, httplib::Response& out) {
    // A task never heard of is no fresh start: an empty answer would make
    // "$(curl ...)" start one and orphan the task's sequence.
    std::string task = in.param("task");
    auto figures = box.figures(task);
    if (!figures) {
      out.status = 404;
      out.set_content(task.empty() ? "no report acknowledged yet\n"
                                   : "no report of task " + task + " acknowledged\n",
                      "text/plain");
      return;
    }
    out.set_content(*figures + "\n", "text/plain");
  });
  route("GET", "/held", [&box](const request&, httplib::Response& out) {
    out.set_content(std::to_string(box.osc->held_photos()) + "\n", "text/plain");
  });
  route("POST", "/release", [&box](const request&, httplib::Response& out) {
    box.osc->release_photos();
    out.set_content("released\n", "text/plain");
  });
  start();
}

}  // namespace standin
