/*
 * Answers posted progress reports with "OK" unless a switch asks for a hold or a 500. The route
 * decodes each form through parse, then checks the naming, count and final-report switches in that
 * order; a refusal ends the handling. The switches are atomics shared by pointer, so they can
 * change while requests run. The queries keep no list of their own but parse the requests anew on
 * each call.
 */
#include "standins/backend.hpp"

namespace standin {

backend::backend() {
  route("POST", path,
        [this, refuse = refuse_final_, hold_at = hold_final_, finals = finals_,
         hold_all = hold_finals_, naming_mode = naming_,
         counting = hold_counting_](const request& r, httplib::Response& out) {
          report rep = parse(r);
          bool final = rep.finished == 1;
          bool names = rep.progress.is_object() &&
                       !rep.progress.value("osc_sequence_id", std::string()).empty();
          naming what = naming::normal;
          if (names) what = naming_mode->load();
          // Of several naming reports arriving together, only the one whose exchange succeeds is
          // held; the others go on as normal.
          if (what == naming::held && !naming_mode->compare_exchange_strong(what, naming::normal))
            what = naming::normal;
          // The exchange back to -1 disarms this hold, so a single report takes it.
          int at_least = counting->load();
          if (at_least >= 0 && rep.progress.is_object() &&
              rep.progress.value("images_uploaded", -1) >= at_least &&
              counting->compare_exchange_strong(at_least, -1))
            hold(path);
          if (what == naming::held) hold(path);
          if (what == naming::refused) {
            out.status = 500;
            out.set_content("<html><body>Internal Server Error</body></html>", "text/html");
            return;
          }
          // The service itself outlives every held request: its destructor
          // releases them before the routes go.
          bool nth = final && ++*finals == hold_at->load();
          // Finals refused above for naming a sequence are not counted. The count starts at 1, so
          // a hold_at of 0 matches none.
          if (nth || (final && hold_all->load())) hold(path);
          if (refuse->load() && final) {
            out.status = 500;
            out.set_content("<html><body>Internal Server Error</body></html>", "text/html");
            return;
          }
          out.set_content("OK", "text/html");
        });
  start();
}

report backend::parse(const request& r) {
  report rep;
  httplib::Params form = decode_form(r.body);
  auto value = [&](const char* name) {
    auto it = form.find(name);
    return it == form.end() ? std::string() : it->second;
  };
  rep.task_id = value("task_id");
  rep.progress_text = value("progress");
  // With exceptions off, malformed text gives a discarded value, which is no object, so the
  // route's naming and count checks pass it over.
  rep.progress = nlohmann::json::parse(rep.progress_text, nullptr, false);
  std::string finished = value("finished"), success = value("success");
  // -1 marks a field absent or empty, distinct from a sent 0.
  rep.finished = finished.empty() ? -1 : std::stoi(finished);
  rep.success = success.empty() ? -1 : std::stoi(success);
  rep.query_task = r.param("task");
  rep.acknowledged = r.normal_status == 200;
  return rep;
}

std::vector<report> backend::acknowledged() const {
  std::vector<report> taken;
  for (report& r : reports())
    if (r.acknowledged) taken.push_back(std::move(r));
  return taken;
}

std::vector<report> backend::finals() const {
  std::vector<report> found;
  for (report& r : reports())
    if (r.finished == 1) found.push_back(std::move(r));
  return found;
}

std::vector<report> backend::reports() const {
  std::vector<report> all;
  for (const request& r : requests(path)) all.push_back(parse(r));
  return all;
}

}  // namespace standin
