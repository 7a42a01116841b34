#include "run/logfile.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "core/failure_points.hpp"
#include "core/log.hpp"
#include "core/system.hpp"
#include "core/util.hpp"

namespace quorvel {

namespace {

// "running": the log file is open, or the run goes on without one.
enum class logfile_outcome { running, exists, name_too_long };

// Creates the log file exclusively: of two starts of one task at the same
// moment only one gets it. A name the file system refuses as too long
// would leave a task that can be started twice, so it is refused too. A
// retired log (quorvel-tasks --retire) is the log compressed beside it,
// in place before the log goes: looked for after the log, it refuses the
// task as the log did. found names the file that refused it.
logfile_outcome open_logfile(const std::string& name, std::string& found) {
  for (const std::string& existing : {name, name + ".gz"})
    if (file_exists(existing.c_str())) {
      found = existing;
      return logfile_outcome::exists;
    }
  hold_at(held_step::log_file_absent, nullptr, name.c_str());
  int fd = open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) {
    found = name;
    if (errno == EEXIST) return logfile_outcome::exists;
    if (errno == ENAMETOOLONG) return logfile_outcome::name_too_long;
    const char* reason = std::strerror(errno);
    print_plain(priority::err, format_text("Can't open log file %s for writing: %s\r\n",
                                           printable(name).c_str(), reason));
    return logfile_outcome::running;
  }
  use_logfile(fdopen(fd, "w"));
  if (logfile == nullptr) {
    int error = errno;
    close(fd);
    print_plain(priority::err, format_text("Can't open log file %s for writing: %s\r\n",
                                           printable(name).c_str(), std::strerror(error)));
    return logfile_outcome::running;
  }
  // Unbuffered: each line reaches the file in the single write of log().
  setvbuf(logfile, nullptr, _IONBF, 0);
  return logfile_outcome::running;
}

}  // namespace

bool start_logfile(const std::string& task_id) {
  std::string logname = "log/quorvel_" + task_id + ".log";
  std::string found;
  switch (open_logfile(logname, found)) {
    case logfile_outcome::exists:
      print_plain(priority::err, format_text("File %s already exists, can't continue\r\n",
                                             printable(found).c_str()));
      return false;
    case logfile_outcome::name_too_long:
      print_plain(priority::err,
                  format_text("Task id \"%s\" is too long for a file name, can't continue\r\n",
                              printable(task_id).c_str()));
      return false;
    case logfile_outcome::running:
      break;
  }
  return true;
}

}  // namespace quorvel
