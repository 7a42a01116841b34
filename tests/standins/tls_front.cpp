/*
 * Runs nginx as a TLS proxy for the lifetime of one object. The constructor makes a scratch
 * directory, has the openssl command write keys and certificates into it, then writes a
 * configuration and launches nginx, again on fresh ports if one was taken. Certificates come first
 * because the configuration names their files. Later calls work through that directory and the
 * child's pid: the log readers parse files there, and stop() ends and reaps the child before the
 * directory is removed.
 */
#include "standins/tls_front.hpp"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "support/spawn.hpp"
#include "support/text.hpp"

namespace standin {

namespace {

namespace fs = std::filesystem;

using support::read_file;

// Starts a program with its output appended to a file.
pid_t spawn(const std::vector<std::string>& command, const std::string& output) {
  support::process_launch launch;
  launch.argv = command;
  launch.in = support::null_device;
  // One descriptor serves both streams, so the parent closes its copy once, on success and on
  // failure alike.
  launch.out = launch.err = support::output_file(output, true);
  pid_t pid;
  try {
    pid = support::start_process(launch);
  } catch (...) {
    close(launch.out);
    throw;
  }
  close(launch.out);
  return pid;
}

// Waits for the command and throws unless it exited with status 0; death by a signal counts as
// failure too. The message quotes command[0] and command[1], so a command needs at least two
// elements.
void run(const std::vector<std::string>& command, const std::string& output) {
  pid_t pid = spawn(command, output);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(command[0] + " " + command[1] + " failed:\n" + read_file(output));
}

// Ports that were free a moment ago, all different.
std::vector<int> free_ports(size_t n) {
  std::vector<int> sockets, ports;
  for (size_t i = 0; i < n; ++i) {
    int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // The port stays zero, which asks the kernel to choose one; getsockname then tells which it
    // was.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (s < 0 || bind(s, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
        getsockname(s, reinterpret_cast<sockaddr*>(&address), &length) != 0)
      throw std::runtime_error("cannot bind a loopback port");
    sockets.push_back(s);
    ports.push_back(ntohs(address.sin_port));
  }
  // Closed only after the last port is chosen: one released inside the loop could be handed out
  // again for a later entry. From here on nothing reserves the ports.
  for (int s : sockets) close(s);
  return ports;
}

// The -extensions option picks one of these sections for each certificate. [name] is empty because
// subjects are given with -subj. The impostor's certificate uses [loopback] as well.
const char* openssl_config = R"([req]
distinguished_name = name
[name]
[authority]
basicConstraints = critical,CA:TRUE
keyUsage = critical,keyCertSign,cRLSign
subjectKeyIdentifier = hash
[loopback]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = IP:127.0.0.1
authorityKeyIdentifier = keyid
[other_name]
basicConstraints = critical,CA:FALSE
keyUsage = critical,digitalSignature
extendedKeyUsage = serverAuth
subjectAltName = DNS:other.invalid
authorityKeyIdentifier = keyid
)";

// The result is also the base name of the .pem and .key files, so it must equal the name that
// make_certificates() passes to server().
const char* name_of(certificate c) {
  switch (c) {
    case certificate::loopback:
      return "loopback";
    case certificate::impostor:
      return "impostor";
    case certificate::other_name:
      return "other_name";
  }
  return "";
}

}  // namespace

tls_front::tls_front(const std::vector<site>& sites) {
  char pattern[] = "/tmp/quorvel-nginx-XXXXXX";
  if (mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = pattern;
  try {
    make_certificates(sites);
    // A port picked here may be taken by someone else before nginx binds it.
    for (int attempt = 0; attempt < 5; ++attempt)
      if (start(sites)) return;
    throw std::runtime_error("nginx found its ports taken five times:\n" + error_log());
  } catch (...) {
    // The destructor does not run when the constructor throws, so its work is done here. The
    // error_code overload keeps a failed removal from replacing the original exception.
    stop();
    std::error_code ignored;
    fs::remove_all(dir_, ignored);
    throw;
  }
}

tls_front::~tls_front() {
  stop();
  std::error_code ignored;
  fs::remove_all(dir_, ignored);
}

void tls_front::make_certificates(const std::vector<site>& sites) {
  std::string config = dir_ + "/openssl.cnf", out = dir_ + "/openssl.out";
  // The temporary stream is flushed and closed at the end of this statement, before openssl reads
  // the file.
  std::ofstream(config) << openssl_config;
  // Options that make "openssl req" create a new P-256 key beside its output. -nodes leaves the
  // key unencrypted, so neither openssl nor nginx asks for a passphrase.
  auto key_pair = [&](const std::string& name) {
    return std::vector<std::string>{"-newkey",
                                    "ec",
                                    "-pkeyopt",
                                    "ec_paramgen_curve:prime256v1",
                                    "-nodes",
                                    "-keyout",
                                    dir_ + "/" + name + ".key"};
  };
  auto authority = [&](const std::string& name, const std::string& subject) {
    std::vector<std::string> command{"openssl",     "req",
                                     "-config",     config,
                                     "-x509",       "-new",
                                     "-days",       "2",
                                     "-subj",       subject,
                                     "-extensions", "authority",
                                     "-out",        dir_ + "/" + name + ".pem"};
    auto pair = key_pair(name);
    command.insert(command.end(), pair.begin(), pair.end());
    run(command, out);
  };
  int serial = 1000;
  // Makes a key and a request, then signs the request with the signer's .pem and .key, so
  // authority() must have run for that signer. The serial is raised before use: the first
  // certificate gets 1001, the next 1002.
  auto server = [&](const std::string& name, const std::string& signer, const std::string& subject,
                    const std::string& extensions) {
    std::vector<std::string> request{"openssl", "req",  "-config",
                                     config,    "-new", "-subj",
                                     subject,   "-out", dir_ + "/" + name + ".csr"};
    auto pair = key_pair(name);
    request.insert(request.end(), pair.begin(), pair.end());
    run(request, out);
    run({"openssl", "x509", "-req", "-in", dir_ + "/" + name + ".csr", "-CA",
         dir_ + "/" + signer + ".pem", "-CAkey", dir_ + "/" + signer + ".key", "-set_serial",
         std::to_string(++serial), "-days", "2", "-extfile", config, "-extensions", extensions,
         "-out", dir_ + "/" + name + ".pem"},
        out);
  };

  authority("authority", "/CN=quorvel test authority");
  ca_file_ = dir_ + "/authority.pem";
  // Indexed by the enumerator's value, so a fourth kind of certificate needs a larger array. Sites
  // with the same kind share one pair of files.
  bool wanted[3] = {false, false, false};
  for (const site& s : sites) wanted[static_cast<int>(s.cert)] = true;
  if (wanted[static_cast<int>(certificate::loopback)])
    server("loopback", "authority", "/CN=127.0.0.1", "loopback");
  if (wanted[static_cast<int>(certificate::impostor)]) {
    // Same names as the trusted authority, so only the key tells them apart.
    authority("impostor_authority", "/CN=quorvel test authority");
    server("impostor", "impostor_authority", "/CN=127.0.0.1", "loopback");
  }
  if (wanted[static_cast<int>(certificate::other_name)])
    server("other_name", "authority", "/CN=other.invalid", "other_name");
}

// Returns true once nginx is up and false if an address was in use, after which the caller may try
// again; other failures throw. Each call replaces ports_.
bool tls_front::start(const std::vector<site>& sites) {
  ports_ = free_ports(sites.size());
  std::ostringstream conf;
  // With "daemon off" the spawned process stays the master itself, so pid_ is the right process to
  // signal and wait for, and matches the number in nginx.pid.
  conf << "daemon off;\nmaster_process on;\nworker_processes 1;\n"
       << "pid " << dir_ << "/nginx.pid;\nerror_log " << dir_ << "/error.log info;\n";
  // As root nginx would hand its workers to nobody, who cannot enter the
  // scratch directory.
  if (geteuid() == 0) {
    passwd* user = getpwuid(geteuid());
    group* grp = getgrgid(getegid());
    if (user != nullptr && grp != nullptr)
      conf << "user " << user->pw_name << " " << grp->gr_name << ";\n";
  }
  // access_log() extracts these seven fields by position, so the format and the extraction must
  // change together.
  conf << "events { worker_connections 1024; }\nhttp {\n"
       << "  log_format front '$server_port $server_protocol $ssl_protocol $connection "
          "$status $request_method $uri';\n"
       << "  access_log " << dir_ << "/access.log front;\n";
  for (const char* temp : {"client_body", "proxy", "fastcgi", "uwsgi", "scgi"})
    conf << "  " << temp << "_temp_path " << dir_ << "/" << temp << ";\n";
  // A body size of 0 lifts the limit on uploads. HTTP/1.1 with an emptied Connection header lets
  // nginx reuse its connections to the upstreams.
  conf << "  client_max_body_size 0;\n  client_body_buffer_size 16m;\n"
       << "  keepalive_requests 100000;\n  ssl_protocols TLSv1.2 TLSv1.3;\n"
       << "  proxy_http_version 1.1;\n  proxy_set_header Connection \"\";\n"
       << "  proxy_buffering off;\n";
  for (size_t i = 0; i < sites.size(); ++i) {
    std::string name = name_of(sites[i].cert);
    // The stand-ins drop connections idle for 30 s; nginx lets go first.
    conf << "  upstream site" << i << " { server 127.0.0.1:" << sites[i].upstream_port
         << "; keepalive 16; keepalive_timeout 10s; }\n"
         << "  server {\n    listen 127.0.0.1:" << ports_[i] << " ssl http2;\n"
         << "    ssl_certificate " << dir_ << "/" << name << ".pem;\n"
         << "    ssl_certificate_key " << dir_ << "/" << name << ".key;\n"
         << "    location / { proxy_pass http://site" << i << "; }\n  }\n";
  }
  conf << "}\n";
  std::string conf_path = dir_ + "/nginx.conf", pid_path = dir_ + "/nginx.pid";
  std::ofstream(conf_path) << conf.str();
  // Leftovers of an earlier attempt would mislead the loop below: an old "Address already in use"
  // would make an unrelated failure look like another taken port.
  for (const std::string& old : {pid_path, dir_ + "/nginx.out", dir_ + "/error.log"})
    fs::remove(old);

  pid_ = spawn({"nginx", "-p", dir_ + "/", "-c", conf_path}, dir_ + "/nginx.out");
  // The pid file is written once every port is bound and listening.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (std::chrono::steady_clock::now() < deadline) {
    int status = 0;
    if (waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child has been reaped, so its pid may be reused; clearing it keeps stop() from
      // signalling a stranger.
      pid_ = -1;
      std::string said = error_log();
      if (said.find("Address already in use") != std::string::npos) return false;
      throw std::runtime_error("nginx did not start:\n" + said);
    }
    // An empty file parses as 0 and a partly written number as a shorter one, 123 for 12345, so
    // neither passes for the child's pid.
    if (std::atol(read_file(pid_path).c_str()) == pid_) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  throw std::runtime_error("nginx did not start within 20 s:\n" + error_log());
}

std::string tls_front::base(size_t site) const {
  return "https://127.0.0.1:" + std::to_string(port(site));
}

// Polls for up to ten seconds after SIGTERM, then kills the master outright. Resetting pid_ at the
// end turns a second call, such as the destructor's, into a no-op.
void tls_front::stop() {
  if (pid_ <= 0) return;
  // TERM: the master ends its worker, then itself.
  kill(pid_, SIGTERM);
  int status = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (std::chrono::steady_clock::now() > deadline) {
      kill(pid_, SIGKILL);
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  pid_ = -1;
}

std::vector<access_line> tls_front::access_log() const {
  std::vector<access_line> lines;
  for (const std::string& line : support::split(read_file(dir_ + "/access.log"))) {
    std::istringstream fields(line);
    access_line a;
    fields >> a.port >> a.protocol >> a.tls >> a.connection >> a.status >> a.method >> a.uri;
    // A line with fewer than seven fields, or with text where a number belongs, is dropped. "40001
    // HTTP/2.0 TLSv1.3 7 200 GET /a" yields port 40001, connection 7 and status 200.
    if (fields) lines.push_back(a);
  }
  return lines;
}

// Joins what nginx printed with what it logged, since it can fail before it opens its configured
// log. start() searches this text for a taken port.
std::string tls_front::error_log() const {
  return read_file(dir_ + "/nginx.out") + read_file(dir_ + "/error.log");
}

}  // namespace standin
