// The core of every stand-in service: an HTTP server on 127.0.0.1 at a port
// that the OS picks, a recorder of every request it receives, and per-route
// queues of scripted answers (a status, a body, a delay, a dropped
// connection) that take precedence over the service's normal answer.
#pragma once

#include <httplib.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace standin {

struct part {
  std::string name;
  std::string filename;
  std::string content_type;
  std::string content;
};

struct request {
  std::string method;
  std::string path;
  std::string query;  // raw, as sent
  std::string body;   // raw, as sent
  httplib::Headers headers;
  httplib::Params params;                         // query and url-encoded form fields, decoded
  std::vector<part> parts;                        // multipart parts, in the order sent
  int remote_port = 0;                            // tells one connection from another
  std::chrono::steady_clock::time_point arrived;  // when its body was in
  // Filled in once answered: the status and the first 256 bytes of the
  // service's own answer (status 0 when a scripted fault stood in for it,
  // so the service never acted), and the kind of the scripted fault that
  // shaped the reply ("" for none).
  int normal_status = 0;
  std::string normal_reply;
  std::string fault_kind;

  std::string header(const std::string& name) const;
  bool has_header(const std::string& name) const { return headers.contains(name); }
  std::string param(const std::string& name) const;
  const part* find_part(const std::string& name) const;
};

// How a scripted answer goes wrong, one kind per answer.
enum class mishap {
  none,     // answered as status and body say, or normally when status is 0
  dropped,  // the head and part of the body (the scripted one), then closed
  // The head and the first half of the body (the scripted one, or the
  // service's own once it has acted), then nothing more on an open
  // connection until the client gives up and closes it.
  stalled_mid_body,
  stalled,  // never answered (until the service stops)
  // Taken in and recorded, then unanswered until the test releases it
  // (service::release); then answered as status and body say.
  held,
  // The service acts only once the client has given up on the request and
  // closed its connection, as for a reply that comes after the client's
  // time limit; every request that arrives meanwhile waits until it has.
  acted_once_given_up,
  // The service acts on the request first, as it normally would; then
  // its reply is changed:
  lost_after_acting,  // the connection breaks after the first half of it
  truncated,          // the reply goes out whole, but only its first half
  acted_then,         // status and body go out instead
  delivered_twice,    // the request reaches the service twice; the second answer goes out
  // The service acts, then its reply goes out with its length at a steady
  // drip_bytes_per_second, in pieces a tenth of a second apart, until it
  // is out or the client has closed the connection.
  dripped,
};

// A scripted answer: a status, a body, a delay, and what goes wrong.
struct fault {
  int status = 0;
  std::string body;
  std::string content_type = "text/plain";
  std::chrono::milliseconds delay{0};
  mishap what = mishap::none;
  std::string location;  // for redirects
  // With a status: a body of this many bytes, made while it is sent and
  // never held, for replies of hundreds of megabytes: FF D8 FF, then "x"s.
  size_t generated = 0;
  std::string kind;  // what it stands for, copied into the request's record
  // With a status: the body goes out without a length, and the end of the
  // connection ends it, as an HTTP/1.0 server sends it.
  bool unsized = false;
  double drip_bytes_per_second = 0;  // for dripped

  static fault reply(int status, std::string body, std::string type = "text/plain");
  static fault generated_reply(int status, size_t size, std::string type = "image/jpeg");
  static fault unsized_reply(int status, std::string body, std::string type = "image/jpeg");
  static fault dropped();
  static fault stalled();
  static fault stalled_mid_body();
  static fault slow(std::chrono::milliseconds delay);
  static fault held();
  // The service acted, but only after the client had given up waiting.
  static fault acted_once_given_up();
  // The service acted, then the connection broke in the middle of its reply.
  static fault lost_after_acting();
  // The service acted, then sent the first half of its reply as if whole.
  static fault truncated();
  // The service acted, then answered with this instead of its own reply.
  static fault acted_then(int status, std::string body, std::string type = "text/plain");
  // A front end that passed the request on twice.
  static fault delivered_twice();
  // The service acted, then sends its reply at this rate.
  static fault dripped(double bytes_per_second);
};

// One bottleneck for each direction of a link: transfers queue behind each
// other, so all connections that cross it share its bandwidth. Several
// services given the same one stand behind one link, as the services that
// a host reaches all cross the host's own.
class bottleneck {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  bottleneck(double inbound_bytes_per_second, double outbound_bytes_per_second);
  double inbound_rate() const { return inbound_rate_; }
  double outbound_rate() const { return outbound_rate_; }
  // Reserves the time that bytes take to cross, starting no earlier than
  // after nor before the end of what was reserved last; returns its end.
  time_point reserve_inbound(size_t bytes, time_point after);
  time_point reserve_outbound(size_t bytes, time_point after);

 private:
  time_point reserve(double rate, time_point& free, size_t bytes, time_point after);
  const double inbound_rate_, outbound_rate_;  // bytes per second, 0: unlimited
  std::mutex mutex_;
  time_point inbound_free_, outbound_free_;
};

// The network between the worker and a service: a bandwidth for each
// direction, shared by all connections (0: unlimited), and a fixed latency
// that every request waits before it is answered. With shared set, its
// bandwidths stand in for the two given here.
struct link_shape {
  double inbound_bytes_per_second = 0;   // request bodies
  double outbound_bytes_per_second = 0;  // response bodies
  std::chrono::microseconds latency{0};
  std::shared_ptr<bottleneck> shared = nullptr;
  // Request bodies read off the socket no faster than this (0: at once),
  // so that the client's writes wait as they do behind a slow uplink;
  // inbound_bytes_per_second instead holds a body once it is in.
  double read_bytes_per_second = 0;
};

class service {
 public:
  service();
  virtual ~service();
  service(const service&) = delete;
  service& operator=(const service&) = delete;

  int port() const { return port_; }
  std::string base() const;  // "http://127.0.0.1:PORT" (see listen_on)

  // Queues answers for a path; each request to it takes the next one.
  void script(const std::string& path, const fault& answer, int times = 1);
  void clear_script();

  // Shapes every request from now on; the default shape changes nothing.
  void shape(link_shape link);

  // The log keeps the parts of a multipart body without their contents,
  // for runs that move more than the memory should hold twice; what the
  // service stores is not affected.
  void forget_part_contents(bool forget);

  // The threads that answer; each kept-alive connection holds one. Enough
  // for 32 workers at once, each with a connection to every service, and
  // for connections that are replaced meanwhile: two a worker. A
  // thread_count changes it for the services made while it lives.
  static constexpr size_t threads = 64;
  size_t answering_threads() const { return threads_; }

  std::vector<request> requests() const;
  std::vector<request> requests(const std::string& path) const;
  size_t count(const std::string& path) const;

  // Waits until at least n requests for path have arrived.
  bool wait_for(const std::string& path, size_t n,
                std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;

  // Waits until n requests for path have reached a held fault.
  bool wait_held(const std::string& path, size_t n = 1,
                 std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;
  // Lets every request held on path so far go on.
  void release(const std::string& path);
  // How many requests for path have reached a hold so far.
  size_t held(const std::string& path) const;

  // Once its clients have ended: waits until the service has taken up and
  // answered every request they sent it, so that none comes in later. No
  // connection may then wait to be accepted, and every open one must carry
  // a request that is held or never answered.
  bool wait_quiet(std::chrono::milliseconds timeout = std::chrono::seconds(60)) const;

 protected:
  using handler = std::function<void(const request&, httplib::Response&)>;
  // Routes a method and exact path to the service's normal answer.
  void route(const std::string& method, const std::string& path, const handler& normal);
  // Routes every path under a prefix.
  void route_prefix(const std::string& method, const std::string& prefix, const handler& normal);
  // Must be called by the derived constructor once its routes are in place.
  void start();
  // Holds the request under way on path as a held fault does, for a
  // service that holds by what a request carries.
  void hold(const std::string& path);
  // The time the service itself takes for each request whose path starts
  // with prefix, once its body is in and before it answers (0: none).
  void set_server_time(const std::string& prefix, std::chrono::microseconds time);

  httplib::Server server_;

 private:
  // What a POST carried, read in the order sent.
  struct received {
    std::string text;         // the body, unless it is multipart
    std::vector<part> parts;  // the multipart parts
    // When its head was in, before the body was read.
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
  };
  httplib::Server::HandlerWithContentReader post_handler(const handler& normal);
  void dispatch(const httplib::Request& in, httplib::Response& out, const handler& normal,
                const received* body = nullptr);
  // Answers r, as scripted when a fault is given; records in acted what
  // the service itself answered.
  void answer(const request& r, httplib::Response& out, const handler& normal,
              const fault* scripted, request& acted);
  // Returns when the body had crossed the link, or was in if that was later.
  std::chrono::steady_clock::time_point shape_inbound(
      const request& r, std::chrono::steady_clock::time_point started);
  void shape_outbound(httplib::Response& out);
  void take_server_time(const std::string& path, std::chrono::steady_clock::time_point from);
  // Waits until a reserved crossing of the link is over.
  void wait_until(std::chrono::steady_clock::time_point done);
  bool take_fault(const std::string& path, fault& out);
  void sleep_cancellable(std::chrono::microseconds delay);
  // Returns once the client on remote_port has closed its connection.
  void wait_given_up(int remote_port);

  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<request> log_;
  std::map<std::string, std::deque<fault>> scripts_;
  bool stopping_ = false;
  std::map<std::string, size_t> held_, released_;
  int acting_late_ = 0;  // requests waiting for their client to give up
  int parked_ = 0;       // requests held or never answered
  link_shape link_;      // its shared bottleneck is always set
  std::vector<std::pair<std::string, std::chrono::microseconds>> server_times_;
  bool forget_part_contents_ = false;
  size_t threads_ = threads;
};

// While one lives, the services constructed on its thread listen on port
// instead of one that the OS picks: for the sandbox, whose ports are fixed
// when the worker is built. Tests never use it.
class fixed_port {
 public:
  explicit fixed_port(int port);
  ~fixed_port();
  fixed_port(const fixed_port&) = delete;
  fixed_port& operator=(const fixed_port&) = delete;

 private:
  int previous_;
};

// While one lives, the services constructed on its thread answer with
// this many threads instead of service::threads: for the sandbox of many
// workers at once.
class thread_count {
 public:
  explicit thread_count(size_t threads);
  ~thread_count();
  thread_count(const thread_count&) = delete;
  thread_count& operator=(const thread_count&) = delete;

 private:
  size_t previous_;
};

// The address that every stand-in made afterwards listens on and names in
// its base(), 127.0.0.1 unless a network of namespaces puts the worker
// elsewhere (bench, the network-fault campaign). Set before any is made.
void listen_on(const std::string& address);

// Decodes an application/x-www-form-urlencoded text into its fields.
httplib::Params decode_form(const std::string& body);

}  // namespace standin
