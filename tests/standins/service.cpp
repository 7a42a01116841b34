/*
 * Runs an HTTP server on its own thread and can delay, distort or lose its replies on demand,
 * while it keeps a log of the requests it got. A request passes through dispatch, which logs it,
 * waits as long as the shaped link and the server time ask, takes the next scripted fault for its
 * path and lets answer run the normal handler or play the fault. One mutex guards the log, the
 * scripts and the counters of waiting requests. One condition variable wakes tests that wait for
 * requests as well as handlers that wait for a release or for shutdown. Routes are registered
 * first and start() comes last, since it returns once the server is running.
 */
#include "standins/service.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace standin {

// A missing header and an empty one give the same result.
std::string request::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

std::string request::param(const std::string& name) const {
  auto it = params.find(name);
  return it == params.end() ? std::string() : it->second;
}

// The pointer leads into this request's own parts, so it is good only while the request lives and
// its parts stay unchanged. Of several parts with one name, the first one sent is found.
const part* request::find_part(const std::string& name) const {
  for (const part& p : parts)
    if (p.name == name) return &p;
  return nullptr;
}

// A fault with a status and no mishap replaces the reply: the normal handler does not run.
fault fault::reply(int status, std::string body, std::string type) {
  fault f;
  f.status = status;
  f.body = std::move(body);
  f.content_type = std::move(type);
  return f;
}

// Only the size is kept. The body is produced piece by piece while it is sent, so a huge reply
// needs no memory of its size.
fault fault::generated_reply(int status, size_t size, std::string type) {
  fault f;
  f.status = status;
  f.generated = size;
  f.content_type = std::move(type);
  return f;
}

fault fault::unsized_reply(int status, std::string body, std::string type) {
  fault f = reply(status, std::move(body), std::move(type));
  f.unsized = true;
  return f;
}

// The status makes answer skip the normal handler. The body is the start of a JSON object that
// never ends, and the connection closes behind it.
fault fault::dropped() {
  fault f;
  f.status = 200;
  f.what = mishap::dropped;
  f.body = "{\"partial\":";
  return f;
}

fault fault::stalled() {
  fault f;
  f.what = mishap::stalled;
  return f;
}

fault fault::stalled_mid_body() {
  fault f;
  f.what = mishap::stalled_mid_body;
  return f;
}

// Sets no status, so the normal handler still runs and its own reply goes out, after the delay.
fault fault::slow(std::chrono::milliseconds delay) {
  fault f;
  f.delay = delay;
  return f;
}

fault fault::held() {
  fault f;
  f.what = mishap::held;
  return f;
}

fault fault::acted_once_given_up() {
  fault f;
  f.what = mishap::acted_once_given_up;
  return f;
}

fault fault::lost_after_acting() {
  fault f;
  f.what = mishap::lost_after_acting;
  return f;
}

fault fault::truncated() {
  fault f;
  f.what = mishap::truncated;
  return f;
}

// Unlike reply, the normal handler runs first and its effects stay; the client only sees the
// status and body given here.
fault fault::acted_then(int status, std::string body, std::string type) {
  fault f = reply(status, std::move(body), std::move(type));
  f.what = mishap::acted_then;
  return f;
}

fault fault::delivered_twice() {
  fault f;
  f.what = mishap::delivered_twice;
  return f;
}

// The rate must be above zero: answer divides by it to get the gap between two pieces.
fault fault::dripped(double bytes_per_second) {
  fault f;
  f.what = mishap::dripped;
  f.drip_bytes_per_second = bytes_per_second;
  return f;
}

httplib::Params decode_form(const std::string& body) {
  httplib::Params params;
  httplib::detail::parse_query_text(body, params);
  return params;
}

bottleneck::bottleneck(double inbound_bytes_per_second, double outbound_bytes_per_second)
    : inbound_rate_(inbound_bytes_per_second), outbound_rate_(outbound_bytes_per_second) {}

bottleneck::time_point bottleneck::reserve_inbound(size_t bytes, time_point after) {
  return reserve(inbound_rate_, inbound_free_, bytes, after);
}

bottleneck::time_point bottleneck::reserve_outbound(size_t bytes, time_point after) {
  return reserve(outbound_rate_, outbound_free_, bytes, after);
}

// Books the next free stretch of the link and returns when it ends, without waiting itself. At
// 1000 bytes per second, 500 bytes asked for at 0 s end at 0.5 s; another 500 asked for at 0.1 s
// start at 0.5 s and end at 1 s. A rate of zero or less means no limit and books nothing.
bottleneck::time_point bottleneck::reserve(double rate, time_point& free, size_t bytes,
                                           time_point after) {
  if (rate <= 0) return after;
  std::lock_guard<std::mutex> lock(mutex_);
  // Transfers on one direction queue behind each other; a piece of a
  // transfer starts where its previous piece ended, so late wake-ups do not
  // stretch it.
  auto start = std::max(free, after);
  free = start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                     std::chrono::duration<double>(static_cast<double>(bytes) / rate));
  return free;
}

namespace {
// Per thread, so that services built side by side on different threads do not pick up each other's
// setting.
thread_local size_t requested_thread_count = 0;  // 0: service::threads
size_t requested_threads() {
  return requested_thread_count > 0 ? requested_thread_count : service::threads;
}
}  // namespace

// Holds for services constructed on this thread while the object lives, since the service
// constructor reads the value. The earlier value comes back afterwards, so these can be nested.
thread_count::thread_count(size_t threads) : previous_(requested_thread_count) {
  requested_thread_count = threads;
}
thread_count::~thread_count() { requested_thread_count = previous_; }

service::service() {
  // link_.shared is never null from here on; shape() keeps it so, and the shaping code uses it
  // unchecked.
  link_.shared = std::make_shared<bottleneck>(0, 0);
  // Workers keep their connections alive; give each its own thread.
  threads_ = requested_threads();
  // The count is captured by value because httplib builds the pool only when it starts to listen,
  // when the thread_count that set it may be gone.
  server_.new_task_queue = [n = threads_] { return new httplib::ThreadPool(n); };
  server_.set_keep_alive_max_count(100000);
  server_.set_keep_alive_timeout(30);
  server_.set_payload_max_length(1ull << 31);
  // As real front ends do: without it a reply's last small write waits for
  // the client's delayed acknowledgement, 40 ms per request on a kept-alive
  // connection.
  server_.set_tcp_nodelay(true);
}

// Wakes the handlers before it stops the server: joining the thread waits for the pool, and a
// handler still held or asleep would keep it from ending. The flag is set under the mutex so that
// no waiter can miss it between its check and its sleep.
service::~service() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stopping_ = true;
  }
  changed_.notify_all();
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

namespace {
thread_local int requested_port = 0;  // 0: the OS picks
std::string listen_address = "127.0.0.1";
}  // namespace

// Applies to the whole process and takes no lock. start() and base() both read the address when
// called, so set it before the first service starts.
void listen_on(const std::string& address) { listen_address = address; }

// Must be alive when start() runs, on the same thread; the port in force before it is restored at
// the end.
fixed_port::fixed_port(int port) : previous_(requested_port) { requested_port = port; }
fixed_port::~fixed_port() { requested_port = previous_; }

// Binds on the calling thread, so that a failure throws here and port_ is known, and only then
// listens on another thread. The closing loop matters because stopping a server that does not run
// yet would have no effect. Routes have to be registered before this call.
void service::start() {
  if (requested_port > 0) {
    // httplib also sets SO_REUSEPORT, which would let a second sandbox
    // share the port silently; a fixed port must fail when it is taken.
    server_.set_socket_options([](socket_t sock) {
      int yes = 1;
      setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
    });
    if (!server_.bind_to_port(listen_address, requested_port))
      throw std::runtime_error("stand-in cannot bind port " + std::to_string(requested_port));
    port_ = requested_port;
  } else {
    // Gives a negative number on failure, which the check below turns into an exception.
    port_ = server_.bind_to_any_port(listen_address);
  }
  if (port_ <= 0) throw std::runtime_error("stand-in cannot bind a port");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

std::string service::base() const {
  return "http://" + listen_address + ":" + std::to_string(port_);
}

// Appends copies of the fault, one to be used up by each later request for the path, in the order
// scripted. With times at zero or less nothing is added.
void service::script(const std::string& path, const fault& answer, int times) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (int i = 0; i < times; ++i) scripts_[path].push_back(answer);
}

// A fault that a request has already taken was copied out of the queue and still plays to its end.
void service::clear_script() {
  std::lock_guard<std::mutex> lock(mutex_);
  scripts_.clear();
}

// When several services are given the same shared bottleneck they compete for one link, and its
// rates count rather than the two in the argument. Otherwise the service gets a new bottleneck of
// its own, with nothing queued. Replies already under way keep the old one.
void service::shape(link_shape link) {
  if (!link.shared)
    link.shared = std::make_shared<bottleneck>(link.inbound_bytes_per_second,
                                               link.outbound_bytes_per_second);
  std::lock_guard<std::mutex> lock(mutex_);
  link_ = link;
}

void service::forget_part_contents(bool forget) {
  std::lock_guard<std::mutex> lock(mutex_);
  forget_part_contents_ = forget;
}

// A known prefix gets the new time but keeps its place. The place matters because take_server_time
// lets the last matching prefix win, so a longer prefix has to be added after the shorter one it
// refines.
void service::set_server_time(const std::string& prefix, std::chrono::microseconds time) {
  std::lock_guard<std::mutex> lock(mutex_);
  for (auto& [known, t] : server_times_)
    if (known == prefix) {
      t = time;
      return;
    }
  server_times_.emplace_back(prefix, time);
}

// Returns a copy, so the caller can read it while requests keep coming. An entry is logged before
// it is answered, so its fault and normal reply may not be filled in yet.
std::vector<request> service::requests() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return log_;
}

std::vector<request> service::requests(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<request> matching;
  for (const request& r : log_)
    if (r.path == path) matching.push_back(r);
  return matching;
}

size_t service::count(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  size_t n = 0;
  for (const request& r : log_)
    if (r.path == path) ++n;
  return n;
}

// Counts from the start of the log, so requests that came before the call count too. True means
// that they arrived, not that they were answered; false means that the time ran out.
bool service::wait_for(const std::string& path, size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    size_t seen = 0;
    for (const request& r : log_)
      if (r.path == path) ++seen;
    return seen >= n;
  });
}

// Counts the requests that have ever reached the hold for this path, including those released
// since.
bool service::wait_held(const std::string& path, size_t n,
                        std::chrono::milliseconds timeout) const {
  std::unique_lock<std::mutex> lock(mutex_);
  return changed_.wait_for(lock, timeout, [&] {
    auto it = held_.find(path);
    return it != held_.end() && it->second >= n;
  });
}

void service::release(const std::string& path) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Releases the tickets handed out so far and no later ones. With three requests held this
    // becomes 3; a fourth gets ticket 4 and waits for the next release.
    released_[path] = held_[path];
  }
  changed_.notify_all();
}

size_t service::held(const std::string& path) const {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = held_.find(path);
  return it == held_.end() ? 0 : it->second;
}

// Tickets are numbered from 1 for each path. While it waits the request counts as parked, so that
// wait_quiet does not take its open connection for unfinished work. Shutdown lets it go as well.
void service::hold(const std::string& path) {
  std::unique_lock<std::mutex> lock(mutex_);
  size_t ticket = ++held_[path];
  ++parked_;
  changed_.notify_all();
  changed_.wait(lock, [&] { return stopping_ || released_[path] >= ticket; });
  --parked_;
}

namespace {
// Whether fd is a socket, told by its name in /proc rather than by fstat:
// the descriptor may be another thread's, just opened or closed, and
// ThreadSanitizer takes fstat for a use of it.
bool is_socket(const dirent* entry, int dir_fd) {
  // Skips the entries . and .. and the descriptor used to read the directory itself.
  if (entry->d_name[0] == '.' || std::atoi(entry->d_name) == dir_fd) return false;
  char target[64];
  // readlinkat adds no terminating zero, so the string below is built from the returned length.
  ssize_t length = readlinkat(dir_fd, entry->d_name, target, sizeof target - 1);
  return length > 0 && std::string(target, static_cast<size_t>(length)).rfind("socket:", 0) == 0;
}

// The port of this end, or of the far end if peer is set. The result is -1 for anything but IPv4
// and, with peer, for a socket that is not connected; wait_quiet tells the listening socket by
// that.
int local_port_of(int fd, bool peer) {
  sockaddr_in address{};
  socklen_t length = sizeof address;
  int got = peer ? getpeername(fd, reinterpret_cast<sockaddr*>(&address), &length)
                 : getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length);
  if (got != 0 || address.sin_family != AF_INET) return -1;
  return ntohs(address.sin_port);
}

// The descriptor of this process's end of the connection from remote_port
// to local_port, or -1. httplib reads nothing more from it while a handler
// runs, so it stays open until the answer has gone.
int connection_socket(int local_port, int remote_port) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return -1;
  int found = -1;
  while (dirent* entry = readdir(dir)) {
    if (!is_socket(entry, dirfd(dir))) continue;
    int fd = std::atoi(entry->d_name);
    // Both ports are compared because a client in this same process owns a socket of the same
    // connection, with the two ports the other way round.
    if (local_port_of(fd, false) == local_port && local_port_of(fd, true) == remote_port) {
      found = fd;
      break;
    }
  }
  closedir(dir);
  return found;
}
}  // namespace

// Quiet means that no connection waits to be accepted and that those still open are no more than
// the parked requests. It looks again every 2 ms, at least once even with a timeout of zero. It
// returns false when the time runs out or the descriptors cannot be listed.
bool service::wait_quiet(std::chrono::milliseconds timeout) const {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    int open = 0, waiting = 0;
    DIR* dir = opendir("/proc/self/fd");
    if (dir == nullptr) return false;
    while (dirent* entry = readdir(dir)) {
      if (!is_socket(entry, dirfd(dir))) continue;
      int fd = std::atoi(entry->d_name);
      // Client sockets in this process have another local port and are left out here, so a
      // connection is not counted twice.
      if (local_port_of(fd, false) != port_) continue;
      if (local_port_of(fd, true) >= 0) {
        ++open;
        continue;
      }
      // The listening socket: its unacknowledged count is the queue of
      // connections not yet accepted.
      tcp_info tcp{};
      socklen_t length = sizeof tcp;
      if (getsockopt(fd, IPPROTO_TCP, TCP_INFO, &tcp, &length) == 0)
        waiting += static_cast<int>(tcp.tcpi_unacked);
    }
    closedir(dir);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (waiting == 0 && open <= parked_) return true;
    }
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

// Returns once the client has closed its end or at least its sending side. Only the hang-up is
// watched, so unread data does not end the wait. The 20 ms limit on each poll is there to notice
// shutdown, which poll cannot see. Without a matching socket it returns at once.
void service::wait_given_up(int remote_port) {
  int fd = connection_socket(port_, remote_port);
  while (fd >= 0) {
    pollfd watched{fd, POLLRDHUP, 0};
    if (poll(&watched, 1, 20) != 0) break;  // closed, or the descriptor failed
    std::lock_guard<std::mutex> lock(mutex_);
    if (stopping_) break;
  }
}

// httplib matches paths as regular expressions, so special characters are escaped: /v1.0 becomes
// /v1\.0 and does not match /v1x0. A method other than GET is registered as POST.
void service::route(const std::string& method, const std::string& path, const handler& normal) {
  std::string pattern;
  for (char c : path) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) pattern += '\\';
    pattern += c;
  }
  auto h = [this, normal](const httplib::Request& in, httplib::Response& out) {
    dispatch(in, out, normal);
  };
  if (method == "GET") server_.Get(pattern, h);
  else server_.Post(pattern, post_handler(normal));
}

// httplib tries handlers in the order they were registered, so an exact route under this prefix
// has to be added before it to be reached.
void service::route_prefix(const std::string& method, const std::string& prefix,
                           const handler& normal) {
  std::string pattern;
  for (char c : prefix) {
    if (std::string("\\^$.|?*+()[]{}").find(c) != std::string::npos) pattern += '\\';
    pattern += c;
  }
  pattern += ".*";
  auto h = [this, normal](const httplib::Request& in, httplib::Response& out) {
    dispatch(in, out, normal);
  };
  if (method == "GET") server_.Get(pattern, h);
  else server_.Post(pattern, post_handler(normal));
}

bool service::take_fault(const std::string& path, fault& out) {
  std::lock_guard<std::mutex> lock(mutex_);
  auto it = scripts_.find(path);
  if (it == scripts_.end() || it->second.empty()) return false;
  out = it->second.front();
  it->second.pop_front();
  // Counted under the same lock that takes the fault, so that no request can slip by between the
  // two. answer counts down once the handler has run.
  if (out.what == mishap::acted_once_given_up) ++acting_late_;
  return true;
}

// Other notifications only make it check again; nothing but shutdown cuts the sleep short.
void service::sleep_cancellable(std::chrono::microseconds delay) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_for(lock, delay, [this] { return stopping_; });
}

httplib::Server::HandlerWithContentReader service::post_handler(const handler& normal) {
  // Read through a content reader, multipart parts arrive in the order
  // sent; httplib's own table of them is sorted by name.
  return [this, normal](const httplib::Request& in, httplib::Response& out,
                        const httplib::ContentReader& content) {
    received body;
    double rate;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      rate = link_.read_bytes_per_second;
    }
    size_t read = 0;
    // Delays reading so that the total read so far fits the rate: at 1000 bytes per second, the
    // 500th byte is passed no earlier than 0.5 s after the start. Going by the total keeps late
    // wake-ups from adding up. The client feels it once the socket buffers are full.
    auto pace = [&](size_t length) {
      read += length;
      if (rate > 0)
        wait_until(body.started + std::chrono::microseconds(static_cast<int64_t>(
                                      static_cast<double>(read) * 1e6 / rate)));
    };
    bool whole;
    if (in.is_multipart_form_data()) {
      whole = content(
          [&](const httplib::MultipartFormData& item) {
            body.parts.push_back(part{item.name, item.filename, item.content_type, {}});
            return true;
          },
          [&](const char* data, size_t length) {
            body.parts.back().content.append(data, length);
            pace(length);
            return true;
          });
    } else {
      whole = content([&](const char* data, size_t length) {
        body.text.append(data, length);
        pace(length);
        return true;
      });
    }
    // A body cut short by a client that went away never reaches the
    // service, as with a real front end.
    if (!whole) {
      // Returning before dispatch means that such a request is not logged and uses up no scripted
      // fault.
      out.status = 400;
      return;
    }
    dispatch(in, out, normal, &body);
  };
}

// The order is part of the behaviour: the request is logged and announced before any delay, so
// wait_for sees it while it is still being answered. The fault is taken only after the link and
// server time have passed, so faults go to requests in the order they get that far. body is null
// for GET.
void service::dispatch(const httplib::Request& in, httplib::Response& out, const handler& normal,
                       const received* body) {
  request r;
  r.method = in.method;
  r.path = in.path;
  auto q = in.target.find('?');
  if (q != std::string::npos) r.query = in.target.substr(q + 1);
  r.body = in.body;
  r.headers = in.headers;
  r.params = in.params;
  r.remote_port = in.remote_port;
  r.arrived = std::chrono::steady_clock::now();
  if (body != nullptr) {
    r.body = body->text;
    r.parts = body->parts;
    // Form fields join the parameters from the query, so param() finds both.
    if (in.get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0)
      httplib::detail::parse_query_text(r.body, r.params);
  }
  size_t logged;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Remembers the index rather than a reference, since other requests may grow the log and move
    // its entries before this one is answered.
    logged = log_.size();
    log_.push_back(r);
    // Only the logged copy is emptied; the handler still gets the contents through r. Swapping
    // with a new string gives the memory back, which clear() need not do.
    if (forget_part_contents_)
      for (part& p : log_.back().parts) std::string().swap(p.content);
  }
  changed_.notify_all();

  take_server_time(r.path, shape_inbound(r, body != nullptr ? body->started : r.arrived));
  fault f;
  bool scripted = take_fault(r.path, f);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    log_[logged].fault_kind = f.kind;
  }
  request acted;
  answer(r, out, normal, scripted ? &f : nullptr, acted);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    log_[logged].normal_status = acted.normal_status;
    log_[logged].normal_reply = std::move(acted.normal_reply);
  }
  shape_outbound(out);
}

namespace {
// httplib sends an answer whose status was left unset as 200.
int status_of(const httplib::Response& out) { return out.status == -1 ? 200 : out.status; }
}  // namespace

// Plays one fault, or the normal reply if there is none. What the normal handler answered goes
// into acted even when the client gets something else, so the log shows both. Content providers
// set here run after this function has returned, so they capture copies or shared pointers and no
// references to r or out.
void service::answer(const request& r, httplib::Response& out, const handler& normal,
                     const fault* scripted, request& acted) {
  auto act = [&] {
    normal(r, out);
    acted.normal_status = status_of(out);
    acted.normal_reply = out.body.substr(0, 256);
  };
  // A request that itself acts late must not wait here: it is part of the count and would wait for
  // itself.
  if (scripted == nullptr || scripted->what != mishap::acted_once_given_up) {
    // Behind a request that the service acts on late, as one server would
    // take them in turn.
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [this] { return stopping_ || acting_late_ == 0; });
  }
  if (scripted == nullptr) {
    act();
    return;
  }
  const fault& f = *scripted;
  // Held before the handler runs, so nothing has been acted on until the release.
  if (f.what == mishap::held) hold(r.path);
  if (f.what == mishap::acted_once_given_up) {
    wait_given_up(r.remote_port);
    act();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --acting_late_;
    }
    changed_.notify_all();
    return;
  }
  if (f.what == mishap::stalled) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      ++parked_;
    }
    // An hour stands for no answer at all. The wait does not watch the client, so in practice it
    // ends with shutdown.
    sleep_cancellable(std::chrono::hours(1));
    {
      std::lock_guard<std::mutex> lock(mutex_);
      --parked_;
    }
    out.status = 503;
    return;
  }
  if (f.delay.count() > 0) sleep_cancellable(f.delay);
  if (f.what == mishap::delivered_twice) {
    // The handler acts twice on the same request; the first reply is dropped, and the second is
    // sent and logged.
    httplib::Response first;
    normal(r, first);
    act();
    return;
  }
  bool acts_first = f.what == mishap::lost_after_acting || f.what == mishap::truncated ||
                    f.what == mishap::acted_then || f.what == mishap::stalled_mid_body ||
                    f.what == mishap::dripped;
  // Without a status of its own the fault changes only the timing, and the normal reply goes out
  // as it is. The mishaps in acts_first need the handler's effects or its reply before they
  // distort it.
  if (f.status == 0 || acts_first) {
    act();
    if (!acts_first) return;
  }
  // Cut before httplib works out the length, so the client gets a well-formed reply with half the
  // content: 10 bytes become 5.
  if (f.what == mishap::truncated) out.body.resize(out.body.size() / 2);
  if (f.status != 0) {
    out.status = f.status;
    out.set_content(f.body, f.content_type);
  }
  if (!f.location.empty()) out.set_header("Location", f.location);
  if (f.what == mishap::dropped || f.what == mishap::lost_after_acting) {
    // A reply lost after acting is the service's own, cut after its first half.
    std::string head = f.status == 0 ? out.body.substr(0, out.body.size() / 2) : out.body;
    std::string type = out.get_header_value("Content-Type");
    out.body.clear();
    // set_content_provider adds a Content-Type of its own, and the header would otherwise be sent
    // twice.
    out.headers.erase("Content-Type");
    // Announces 4096 bytes more than it sends, so the client can tell that the body was cut. The
    // body of fault::dropped has 11 bytes, so 4107 are announced.
    out.set_content_provider(head.size() + 4096, type,
                             [head](size_t, size_t, httplib::DataSink& sink) {
                               sink.write(head.data(), head.size());
                               return false;  // closes the connection mid-body
                             });
  } else if (f.what == mishap::stalled_mid_body) {
    std::string head = out.body.substr(0, out.body.size() / 2);
    std::string type = out.get_header_value("Content-Type");
    out.body.clear();
    out.headers.erase("Content-Type");
    int client = r.remote_port;
    // The extra byte keeps the announced length above what is sent even for an empty body. A body
    // of 100 bytes sends 50 and announces 101, then waits for the client to leave.
    out.set_content_provider(head.size() * 2 + 1, type,
                             [this, head, client](size_t, size_t, httplib::DataSink& sink) {
                               sink.write(head.data(), head.size());
                               {
                                 std::lock_guard<std::mutex> lock(mutex_);
                                 ++parked_;
                               }
                               wait_given_up(client);
                               {
                                 std::lock_guard<std::mutex> lock(mutex_);
                                 --parked_;
                               }
                               return false;
                             });
  } else if (f.what == mishap::dripped) {
    auto body = std::make_shared<std::string>(std::move(out.body));
    std::string type = out.get_header_value("Content-Type");
    out.body.clear();
    out.headers.erase("Content-Type");
    double rate = f.drip_bytes_per_second;
    // About ten pieces a second, but never less than a byte: 5000 bytes per second gives 500 bytes
    // every 0.1 s, and 4 bytes per second gives one byte every 0.25 s.
    auto piece = static_cast<size_t>(std::max(1.0, rate / 10));
    auto gap = std::chrono::microseconds(
        static_cast<long long>(1e6 * static_cast<double>(piece) / rate));
    auto next = std::make_shared<std::chrono::steady_clock::time_point>(
        std::chrono::steady_clock::now());
    out.set_content_provider(body->size(), type,
                             [this, body, piece, gap, next](size_t offset, size_t length,
                                                            httplib::DataSink& sink) {
                               // Paced from the start, not from each wake-up,
                               // so that a late one does not slow the drip.
                               wait_until(*next);
                               *next += gap;
                               return sink.write(body->data() + offset, std::min(length, piece));
                             });
  } else if (f.unsized) {
    auto body = std::make_shared<std::string>(std::move(out.body));
    std::string type = out.get_header_value("Content-Type");
    out.body.clear();
    out.headers.erase("Content-Type");
    // The end of the connection ends the body, at once: the server's
    // keep-alive would otherwise hold it open for as long as a client's
    // stall limit, and which of the two came first would decide the test.
    int local = port_, remote = r.remote_port;
    // Given no length, httplib sends no Content-Length, and the client can only tell the end by
    // the connection.
    out.set_content_provider(type, [body, local, remote](size_t, httplib::DataSink& sink) {
      sink.write(body->data(), body->size());
      sink.done();
      int fd = connection_socket(local, remote);
      // Shut down rather than closed, because the descriptor still belongs to httplib, which
      // closes it later.
      if (fd >= 0) shutdown(fd, SHUT_WR);
      return true;
    });
  } else if (f.generated > 0) {
    out.body.clear();
    out.headers.erase("Content-Type");
    out.set_content_provider(f.generated, f.content_type,
                             [](size_t offset, size_t length, httplib::DataSink& sink) {
                               static const std::string filler(64 * 1024, 'x');
                               static const std::string head = "\xFF\xD8\xFF" + filler.substr(3);
                               const std::string& piece = offset == 0 ? head : filler;
                               // httplib calls again with a higher offset until the whole size is
                               // sent: 100000 bytes go out as 65536 and 34464. The two static
                               // strings are shared by all such replies.
                               return sink.write(piece.data(), std::min(length, piece.size()));
                             });
  }
}

void service::wait_until(std::chrono::steady_clock::time_point done) {
  std::unique_lock<std::mutex> lock(mutex_);
  changed_.wait_until(lock, done, [this] { return stopping_; });
}

void service::take_server_time(const std::string& path,
                               std::chrono::steady_clock::time_point from) {
  std::chrono::microseconds time{0};
  {
    std::lock_guard<std::mutex> lock(mutex_);
    // Does not stop at the first match, so the prefix added last wins.
    for (const auto& [prefix, t] : server_times_)
      if (path.rfind(prefix, 0) == 0) time = t;
  }
  // Taken side by side: the server works on every request at once. It
  // counts from when the body had crossed, so that a late wake-up from the
  // link's wait does not stretch it.
  if (time.count() > 0) wait_until(from + time);
}

// Waits until the link would have delivered the body and returns that moment, or the arrival if
// that was later. With 100 ms latency, a body of 100000 bytes at 50000 bytes per second has
// crossed 2.1 s after the start, if the link was free.
std::chrono::steady_clock::time_point service::shape_inbound(
    const request& r, std::chrono::steady_clock::time_point started) {
  link_shape link;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    link = link_;
  }
  // The body's crossing starts once its head is in and the latency has
  // passed; it came in over loopback meanwhile, and is held back until the
  // link would have carried it. A multipart body is only kept as its parts,
  // so its length comes from the header.
  auto after = started + link.latency;
  if (link.latency.count() > 0) wait_until(after);
  size_t bytes = r.body.size();
  std::string length = r.header("Content-Length");
  if (!length.empty()) bytes = std::max<size_t>(bytes, std::stoull(length));
  if (link.shared->inbound_rate() > 0 && bytes > 0) {
    after = link.shared->reserve_inbound(bytes, after);
    wait_until(after);
  }
  return std::max(after, r.arrived);
}

// Turns a finished body into one sent at the link's pace. Replies that already have a content
// provider, such as dropped or dripped ones, are left alone, as are empty ones.
void service::shape_outbound(httplib::Response& out) {
  std::shared_ptr<bottleneck> link;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    link = link_.shared;
  }
  if (link->outbound_rate() <= 0 || out.body.empty() || out.content_provider_) return;
  auto body = std::make_shared<std::string>(std::move(out.body));
  out.body.clear();
  std::string type = out.get_header_value("Content-Type");
  out.headers.erase("Content-Type");
  // Carries the end of one piece over to the next call, which starts from there and not from when
  // it woke up.
  auto last = std::make_shared<std::chrono::steady_clock::time_point>();
  out.set_content_provider(body->size(), type,
                           [this, body, last, link](size_t offset, size_t length,
                                                    httplib::DataSink& sink) {
                             // Small pieces let replies sent at the same time take turns on the
                             // link. A body of 40 KiB goes as 32 and 8 KiB; at 64 KiB per second
                             // on a free link they leave after 0.5 s and 0.625 s.
                             constexpr size_t piece = 32 * 1024;
                             size_t n = std::min(length, piece);
                             auto after = offset == 0 ? std::chrono::steady_clock::now() : *last;
                             *last = link->reserve_outbound(n, after);
                             wait_until(*last);
                             return sink.write(body->data() + offset, n);
                           });
}

}  // namespace standin
