// nginx in front of stand-ins: each site is a TLS port on 127.0.0.1 that
// offers HTTP/2 and HTTP/1.1 and passes every request on to a stand-in's
// plain HTTP port. The certificates come from a throwaway authority made
// with the openssl command; nginx runs as a child process with its own
// prefix, configuration, logs and temporary paths in a scratch directory,
// on ports that the OS picked, and is stopped by its pid.
//
//   standin::mapillary api(...);
//   standin::tls_front front({{api.port()}, {host.port(), standin::certificate::impostor}});
//   front.base(0)      // "https://127.0.0.1:PORT", in front of api
//   front.ca_file()    // the authority that signed the trusted certificates
//   front.stop();      // from then on access_log() holds every request
//
// Declare it after the stand-ins it fronts, so that it stops first.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

namespace standin {

enum class certificate {
  loopback,    // for 127.0.0.1, signed by the authority of ca_file()
  impostor,    // for 127.0.0.1, signed by an authority that nobody trusts
  other_name,  // for another host name, signed by the authority of ca_file()
};

struct site {
  int upstream_port;  // the stand-in's port
  certificate cert = certificate::loopback;
};

// One line of nginx's access log: one request, written once it is answered.
struct access_line {
  int port = 0;          // the site's port
  std::string protocol;  // $server_protocol, e.g. "HTTP/2.0"
  std::string tls;       // $ssl_protocol, e.g. "TLSv1.3"
  long connection = 0;   // $connection: nginx's serial number of the connection
  int status = 0;
  std::string method;
  std::string uri;  // the path, without the query
};

class tls_front {
 public:
  explicit tls_front(const std::vector<site>& sites);
  ~tls_front();
  tls_front(const tls_front&) = delete;
  tls_front& operator=(const tls_front&) = delete;

  int port(size_t site) const { return ports_.at(site); }
  std::string base(size_t site) const;  // "https://127.0.0.1:PORT"
  const std::string& ca_file() const { return ca_file_; }

  // Stops nginx and waits for it; safe to call more than once.
  void stop();
  // The requests logged so far, in the order nginx finished them.
  std::vector<access_line> access_log() const;
  std::string error_log() const;

 private:
  void make_certificates(const std::vector<site>& sites);
  bool start(const std::vector<site>& sites);  // false: a port was taken meanwhile

  std::string dir_;
  std::string ca_file_;
  std::vector<int> ports_;
  pid_t pid_ = -1;
};

}  // namespace standin
