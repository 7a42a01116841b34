/*
 * Serves JPEG-like bytes for a GET of any path: the stored entry if put() made one, else bytes
 * generated from the path. The route and expected() do the same lookup with the same fallback, and
 * must stay alike for tests to predict a body.
 */
#include "standins/image_host.hpp"

namespace standin {

uint64_t seed_of(const std::string& text) {
  uint64_t hash = 14695981039346656037ull;
  // The unsigned type keeps bytes above 127 from being sign-extended into the high bits of the
  // hash.
  for (unsigned char c : text) {
    hash ^= c;
    hash *= 1099511628211ull;
  }
  return hash;
}

std::string make_jpeg(size_t size, uint64_t seed) {
  // Five bytes are the three of the head plus the two of the tail, so the marker writes below
  // cannot overlap.
  if (size < 5) size = 5;
  std::string bytes(size, '\0');
  // splitmix64: fast, and the same sequence everywhere.
  uint64_t state = seed;
  for (size_t at = 0; at < size; at += 8) {
    uint64_t z = (state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    z ^= z >> 31;
    // Lowest byte first, whatever the machine's byte order. The second bound cuts the last word
    // short: with size 13, the round at 8 writes five bytes.
    for (size_t b = 0; b < 8 && at + b < size; ++b) bytes[at + b] = static_cast<char>(z >> (8 * b));
  }
  bytes[0] = '\xFF';
  bytes[1] = '\xD8';
  bytes[2] = '\xFF';
  bytes[size - 2] = '\xFF';
  bytes[size - 1] = '\xD9';
  return bytes;
}

image_host::image_host(size_t image_size) : content_(std::make_shared<content>()) {
  content_->image_size = image_size;
  route_prefix("GET", "/", [held = content_](const request& r, httplib::Response& out) {
    {
      std::lock_guard<std::mutex> lock(held->mutex);
      auto it = held->by_path.find(r.path);
      if (it != held->by_path.end()) {
        out.status = it->second.status;
        out.set_content(it->second.bytes, it->second.type);
        return;
      }
    }
    out.set_content(make_jpeg(held->image_size, seed_of(r.path)), "image/jpeg");
  });
  start();
}

void image_host::put(const std::string& path, std::string bytes, int status, std::string type) {
  std::lock_guard<std::mutex> lock(content_->mutex);
  content_->by_path[path] = stored{status, std::move(type), std::move(bytes)};
}

std::string image_host::expected(const std::string& path) const {
  {
    std::lock_guard<std::mutex> lock(content_->mutex);
    auto it = content_->by_path.find(path);
    if (it != content_->by_path.end()) return it->second.bytes;
  }
  return make_jpeg(content_->image_size, seed_of(path));
}

}  // namespace standin
