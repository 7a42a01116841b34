// Stand-in for the servers named by the download addresses: answers a GET
// of any path with JPEG bytes.
//
//   standin::image_host host;                  // 32 KiB per image by default
//   host.put("/a.jpg", std::string("\xFF\xD8\xFF", 3));
//   host.script("/b.jpg", standin::fault::reply(503, "busy"));  // core faults
//   host.expected("/c.jpg")                    // the bytes GET /c.jpg returns
//
// A path that was not put is served with bytes made from the path alone
// (make_jpeg with the host's size and a seed taken from the path), so a
// test can compute what an image must hold without asking the host. The
// query of the address plays no part; scripts and records use the path.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "standins/service.hpp"

namespace standin {

// Synthetic JPEG bytes: FF D8 FF, then bytes that depend only on seed, then
// FF D9; size at least 5.
std::string make_jpeg(size_t size, uint64_t seed);

// A seed derived from a text (FNV-1a), stable across runs and builds.
// The worker's guard hashes its names the same way; a stand-in takes
// nothing of the worker's code, so that a fault there cannot hide in a
// stand-in that shares it.
uint64_t seed_of(const std::string& text);

class image_host : public service {
 public:
  explicit image_host(size_t image_size = 32 * 1024);

  // Serves exactly these bytes (with this status and type) for path.
  void put(const std::string& path, std::string bytes, int status = 200,
           std::string type = "image/jpeg");

  // The body that a GET of path returns when no fault is scripted.
  std::string expected(const std::string& path) const;

  size_t image_size() const { return content_->image_size; }

  // The time the host takes for each file before its bytes go out.
  void set_file_time(std::chrono::microseconds time) { set_server_time("/", time); }

 private:
  struct stored {
    int status;
    std::string type;
    std::string bytes;
  };
  // Held by the route too, so a request still in flight while the host is
  // torn down finds it alive.
  struct content {
    size_t image_size;
    std::mutex mutex;
    std::map<std::string, stored> by_path;
  };
  std::shared_ptr<content> content_;
};

}  // namespace standin
