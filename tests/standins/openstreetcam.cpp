/*
 * Answers the three POST routes that create a sequence, add photos to it and close it, and keeps a
 * model of what they stored. The id that create hands out is what upload and close look up; tests
 * can also fill the same model directly and read copies of it back. Routes and public methods
 * share the model under its mutex, except for the token, which is fixed before the service starts,
 * and the atomic hold index.
 */
#include "standins/openstreetcam.hpp"

#include <cstdlib>

#include "standins/digest.hpp"

namespace standin {

namespace {

const char* success_status =
    "{\"apiCode\":600,\"apiMessage\":\"The request has been processed without incidents\","
    "\"httpCode\":200,\"httpMessage\":\"Success\"}";

// The HTTP status is 400 whatever the code, which goes into the body only: a wrong token gives 400
// with apiCode "401".
void refuse(httplib::Response& out, const std::string& code, const std::string& message) {
  out.status = 400;
  out.set_content(openstreetcam::error_body(code, message), "application/json");
}

// A decimal index as the service takes it: digits only.
bool read_index(const std::string& text, int& index) {
  // Nine digits reach 999999999 at most, which fits an int, so atoi cannot overflow. A sign is
  // refused, so -1 stays free to mean that nothing is held.
  if (text.empty() || text.size() > 9) return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  index = std::atoi(text.c_str());
  return true;
}

// A missing part and an empty one look the same here; where the difference matters, upload calls
// find_part itself.
std::string text_of(const request& r, const char* name) {
  const part* p = r.find_part(name);
  return p == nullptr ? std::string() : p->content;
}

}  // namespace

openstreetcam::openstreetcam(std::string token) : model_(std::make_shared<model>()) {
  model_->token = std::move(token);
  auto m = model_;
  route("POST", create_path, [m](const request& r, httplib::Response& out) { create(*m, r, out); });
  // The hold comes before upload takes the mutex, so a held photo leaves the model open to other
  // requests and to the test. An unreadable index is not held and goes on to be refused.
  route("POST", photo_path, [this, m](const request& r, httplib::Response& out) {
    int index = 0;
    int held = m->hold_index.load();
    if (held >= 0 && read_index(text_of(r, "sequenceIndex"), index) && index == held)
      hold(photo_path);
    upload(*m, r, out);
  });
  route("POST", close_path, [m](const request& r, httplib::Response& out) { close(*m, r, out); });
  start();
}

void openstreetcam::release_photos() {
  // Cleared before the release, so that an upload arriving after it finds no index to be held at.
  model_->hold_index.store(-1);
  release(photo_path);
}

std::string openstreetcam::created_body(const std::string& id) {
  return std::string("{\"status\":") + success_status + ",\"osv\":{\"sequence\":{\"id\":\"" + id +
         "\",\"userId\":\"4269\",\"dateAdded\":\"2022-03-13 18:21:47\","
         "\"currentLat\":\"0.000000\",\"currentLng\":\"0.000000\",\"status\":\"active\","
         "\"imagesStatus\":\"NEW\",\"metaDataFilename\":\"\\/files\\/photo\\/2022\\/3\\/13\\/\","
         "\"processingStatus\":\"NEW\",\"countActivePhotos\":\"0\",\"address\":null,"
         "\"obdInfo\":\"0\",\"platformName\":null,\"platformVersion\":null}}}";
}

std::string openstreetcam::closed_body(const std::string& id) {
  return std::string("{\"status\":") + success_status + ",\"osv\":{\"sequenceId\":\"" + id + "\"}}";
}

// Error replies carry apiCode as a string, where success_status carries a number, so a reader of
// both has to take either type.
std::string openstreetcam::duplicate_body() {
  return "{\"status\":{\"apiCode\":\"660\",\"apiMessage\":\" You are not allowed to add a "
         "duplicate entry (sequenceIndex)\",\"httpCode\":400,\"httpMessage\":\"Bad Request\"}}";
}

std::string openstreetcam::error_body(const std::string& code, const std::string& message) {
  return "{\"status\":{\"apiCode\":\"" + code + "\",\"apiMessage\":\" " + message +
         "\",\"httpCode\":400,\"httpMessage\":\"Bad Request\"}}";
}

fault openstreetcam::outage(int status) {
  std::string title = status == 502 ? "502 Bad Gateway" : "500 Internal Server Error";
  return fault::reply(status,
                      "<html>\r\n<head><title>" + title +
                          "</title></head>\r\n<body>\r\n"
                          "<center><h1>" +
                          title + "</h1></center>\r\n</body>\r\n</html>\r\n",
                      "text/html");
}

// Expects the mutex to be held. Gives 4200017, then 4200048, 4200079 and so on.
std::string openstreetcam::next_id(model& m) {
  // Seven digits, as the real ids.
  return std::to_string(4200017 + 31 * m.next++);
}

std::string openstreetcam::add_sequence() {
  std::lock_guard<std::mutex> lock(model_->mutex);
  stored_sequence s;
  s.id = next_id(*model_);
  s.created_here = false;
  model_->order.push_back(s.id);
  std::string id = s.id;
  model_->sequences[id] = std::move(s);
  return id;
}

void openstreetcam::add_photo(const std::string& sequence_id, int index, const std::string& bytes) {
  std::lock_guard<std::mutex> lock(model_->mutex);
  stored_photo p;
  p.digest = digest_of(bytes);
  p.size = bytes.size();
  p.uploads = 1;
  // at() throws for an unknown sequence. A photo already at this index is replaced, not counted as
  // a duplicate.
  model_->sequences.at(sequence_id).photos[index] = std::move(p);
}

std::vector<stored_sequence> openstreetcam::sequences() const {
  std::lock_guard<std::mutex> lock(model_->mutex);
  std::vector<stored_sequence> all;
  // The map sorts by id text, so order supplies the sequence of creation. Both change under one
  // lock, so at() finds each id.
  for (const std::string& id : model_->order) all.push_back(model_->sequences.at(id));
  return all;
}

std::optional<stored_sequence> openstreetcam::sequence(const std::string& id) const {
  std::lock_guard<std::mutex> lock(model_->mutex);
  auto it = model_->sequences.find(id);
  if (it == model_->sequences.end()) return std::nullopt;
  return it->second;
}

void openstreetcam::create(model& m, const request& r, httplib::Response& out) {
  httplib::Params form = decode_form(r.body);
  auto value = [&](const char* name) {
    auto it = form.find(name);
    return it == form.end() ? std::string() : it->second;
  };
  if (value("access_token") != m.token) {
    refuse(out, "401", "You are not authorized");
    return;
  }
  std::lock_guard<std::mutex> lock(m.mutex);
  stored_sequence s;
  s.id = next_id(m);
  s.platform_version = value("platformVersion");
  s.projection = value("projection");
  m.order.push_back(s.id);
  out.set_content(created_body(s.id), "application/json");
  m.sequences[s.id] = std::move(s);
}

void openstreetcam::upload(model& m, const request& r, httplib::Response& out) {
  if (text_of(r, "access_token") != m.token) {
    refuse(out, "401", "You are not authorized");
    return;
  }
  const part* photo = r.find_part("photo");
  int index = 0;
  if (photo == nullptr || !read_index(text_of(r, "sequenceIndex"), index) ||
      r.find_part("coordinate") == nullptr) {
    refuse(out, "610", "Missing or invalid argument");
    return;
  }
  std::string id = text_of(r, "sequenceId");
  // Hashed before the lock is taken, so a large photo does not keep other requests waiting.
  std::string digest = digest_of(photo->content);
  std::lock_guard<std::mutex> lock(m.mutex);
  auto it = m.sequences.find(id);
  if (it == m.sequences.end()) {
    refuse(out, "612", "The requested sequence does not exist");
    return;
  }
  auto stored = it->second.photos.find(index);
  if (stored != it->second.photos.end()) {
    // The first photo at an index stays; a repeat only raises the count, whatever its bytes. Index
    // 4 sent twice leaves one photo with uploads at 2.
    ++stored->second.uploads;
    out.status = 400;
    out.set_content(duplicate_body(), "application/json");
    return;
  }
  stored_photo p;
  p.digest = std::move(digest);
  p.size = photo->content.size();
  p.filename = photo->filename;
  p.content_type = photo->content_type;
  p.coordinate = text_of(r, "coordinate");
  p.heading = text_of(r, "headers");
  // Set only when the part was sent, so an absent value stays distinct from an empty one.
  if (const part* date = r.find_part("shotDate")) p.shot_date = date->content;
  if (const part* projection = r.find_part("projection")) p.projection = projection->content;
  p.uploads = 1;

  // "1.5,2.5" gives lat "1.5" and lng "2.5". Without a comma, find returns npos, so lat takes the
  // whole text and lng stays empty.
  std::string lat = p.coordinate.substr(0, p.coordinate.find(','));
  std::string lng = p.coordinate.find(',') == std::string::npos
                        ? std::string()
                        : p.coordinate.substr(p.coordinate.find(',') + 1);
  // Counted before this photo is inserted: the first in a sequence gets 979942377, the second
  // 979942384. Other sequences count from the same start.
  std::string photo_id = std::to_string(979942370 + 7 * (it->second.photos.size() + 1));
  out.set_content(std::string("{\"status\":") + success_status + ",\"osv\":{\"photo\":{\"id\":\"" +
                      photo_id + "\",\"sequenceId\":\"" + id +
                      "\",\"dateAdded\":\"2022-03-13 18:22:03\",\"sequenceIndex\":\"" +
                      std::to_string(index) + "\",\"photoName\":\"" + p.filename + "\",\"lat\":\"" +
                      lat + "\",\"lng\":\"" + lng + "\",\"projection\":\"" +
                      (p.projection ? *p.projection : std::string("PLANE")) +
                      "\",\"visibility\":\"public\"}}}",
                  "application/json");
  // Moved last, because the reply above still reads p.
  it->second.photos[index] = std::move(p);
}

void openstreetcam::close(model& m, const request& r, httplib::Response& out) {
  httplib::Params form = decode_form(r.body);
  auto token = form.find("access_token");
  if (token == form.end() || token->second != m.token) {
    refuse(out, "401", "You are not authorized");
    return;
  }
  auto id = form.find("sequenceId");
  std::lock_guard<std::mutex> lock(m.mutex);
  // A missing sequenceId is treated like an unknown one.
  auto it = id == form.end() ? m.sequences.end() : m.sequences.find(id->second);
  if (it == m.sequences.end()) {
    refuse(out, "612", "The requested sequence does not exist");
    return;
  }
  // Closing again succeeds and is only counted. upload does not look at closings, so photos are
  // still taken afterwards.
  ++it->second.closings;
  out.set_content(closed_body(it->first), "application/json");
}

}  // namespace standin
