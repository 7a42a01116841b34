// Stand-in for the OpenStreetCam API 1.0: sequence creation, photo upload
// and closing, answering in the shapes of the real service (a status
// object, "osv" on success, errors as 400 with a status object). Besides
// the requests that the core records, it keeps a model of what it stores,
// so that a test can check that every photo arrived exactly once at its
// index and byte for byte (by digest).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "standins/service.hpp"

namespace standin {

struct stored_photo {
  // What was stored, as its digest (standin::digest_of) and its length:
  // the bytes themselves are not kept.
  std::string digest;
  size_t size = 0;
  std::string filename;
  std::string content_type;
  std::string coordinate;
  std::string heading;
  std::optional<std::string> shot_date;   // absent when not sent
  std::optional<std::string> projection;  // absent when not sent
  int uploads = 0;                        // stores plus duplicates refused
};

struct stored_sequence {
  std::string id;
  std::string platform_version;
  std::string projection;  // "" or the value sent at creation
  std::map<int, stored_photo> photos;
  int closings = 0;
  bool created_here = true;  // false for one added with add_sequence
};

class openstreetcam : public service {
 public:
  static constexpr const char* create_path = "/1.0/sequence/";
  static constexpr const char* photo_path = "/1.0/photo/";
  static constexpr const char* close_path = "/1.0/sequence/finished-uploading/";

  // Only this access token is accepted; any other is refused as the real
  // service does (401 inside a 400).
  explicit openstreetcam(std::string token = "osc-token");

  // A sequence that exists before the run, as one created by an earlier run.
  std::string add_sequence();
  // Stores a photo into a sequence directly, as an earlier run would have.
  void add_photo(const std::string& sequence_id, int index, const std::string& bytes);

  // The time the service takes to store and index each photo before it
  // answers; creation and closing take none.
  void set_photo_time(std::chrono::microseconds time) { set_server_time(photo_path, time); }

  // Holds every upload of the photo at this index, in any sequence, before
  // the service acts on it, until release_photos: a worker can then be
  // stopped at a known point of its copy. A client that gives up leaves
  // its request held; once released, the service stores it as it would.
  void hold_photo(int index) { model_->hold_index.store(index); }
  // Lets the held uploads go on and holds no more.
  void release_photos();
  size_t held_photos() const { return held(photo_path); }

  std::vector<stored_sequence> sequences() const;
  std::optional<stored_sequence> sequence(const std::string& id) const;

  // The replies of the real service, for scripting.
  static std::string created_body(const std::string& id);
  static std::string closed_body(const std::string& id);
  static std::string duplicate_body();
  static std::string error_body(const std::string& code, const std::string& message);
  // The plain page of an overloaded front end: 500 or 502.
  static fault outage(int status);

 private:
  // Held by the routes too, so a request still in flight while the
  // stand-in is torn down finds it alive.
  struct model {
    std::string token;
    std::mutex mutex;
    std::map<std::string, stored_sequence> sequences;
    std::vector<std::string> order;  // ids in the order of creation
    int next = 0;
    std::atomic<int> hold_index{-1};
  };
  static void create(model& m, const request& r, httplib::Response& out);
  static void upload(model& m, const request& r, httplib::Response& out);
  static void close(model& m, const request& r, httplib::Response& out);
  static std::string next_id(model& m);

  std::shared_ptr<model> model_;
};

}  // namespace standin
