/*
 * Turns a launch description into a running child. The parent resolves the program and builds the
 * argument and environment arrays, then forks and returns the pid at once, leaving the caller to
 * reap it. The child arranges descriptors 0 to 2, then its directory, and executes; its failures
 * show only as exit statuses.
 */
#include "support/spawn.hpp"

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

extern char** environ;

namespace support {

pid_t start_process(const process_launch& launch) {
  std::vector<std::string> argv_text(launch.argv);
  if (argv_text.empty()) throw std::invalid_argument("no program to start");
  if (argv_text[0].find('/') == std::string::npos) argv_text[0] = find_program(argv_text[0]);
  std::vector<char*> argv, envp;
  // These pointers aim into argv_text, which must not change from here on.
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> env_text;
  if (launch.environment) env_text = *launch.environment;
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // A list that is set but empty gives the child an empty environment, not this one.
  char* const* env = launch.environment ? envp.data() : environ;
  const int wanted[3] = {launch.in, launch.out, launch.err};

  pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid > 0) return pid;
  // The stand-ins' server ignores SIGPIPE, and an ignored signal stays
  // ignored across exec; the child starts as a shell would start it.
  signal(SIGPIPE, SIG_DFL);
  for (int fd = 0; fd < 3; ++fd) {
    if (wanted[fd] >= 0) {
      dup2(wanted[fd], fd);
    } else if (wanted[fd] == null_device) {
      int null = open("/dev/null", fd == 0 ? O_RDONLY : O_WRONLY);
      // With fd 0 closed, open may return 0 itself; closing that would undo it.
      if (null >= 0 && null != fd) {
        dup2(null, fd);
        close(null);
      }
    } else if (wanted[fd] == closed) {
      close(fd);
    }
  }
  // Comes after the dup2 calls, whose sources may lie above 2.
  if (launch.close_others) close_range(3, ~0U, 0);
  if (!launch.cwd.empty() && chdir(launch.cwd.c_str()) != 0) _exit(126);
  // A relative path is resolved here, after chdir, so against cwd.
  execve(argv[0], argv.data(), env);
  _exit(127);
}

std::string find_program(const std::string& name) {
  std::string dirs = getenv("PATH") != nullptr ? getenv("PATH") : "";
  dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::istringstream in(dirs);
  for (std::string dir; std::getline(in, dir, ':');) {
    // An empty entry, as in "/bin::/sbin", is skipped rather than read as the current directory.
    if (dir.empty()) continue;
    std::string path = dir + "/" + name;
    if (::access(path.c_str(), X_OK) == 0) return path;
  }
  throw std::runtime_error(name + " not found; scripts/install-deps installs it");
}

int output_file(const std::string& path, bool append) {
  int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC | (append ? O_APPEND : O_TRUNC), 0644);
  if (fd < 0) throw std::runtime_error("cannot open " + path);
  return fd;
}

}  // namespace support
