// quorvel-tasks: what every task of a working directory did, read from its
// log/, one line a task (JSON lines with --json), then the strays; or, with
// --retire DAYS, the logs of tasks that no process runs, untouched for
// DAYS days, compressed in place, so that they keep refusing their task.
// Listing changes no file.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/util.hpp"
#include "run/task_guard.hpp"
#include "tasks/task_log.hpp"

namespace {

using quorvel::task_log;
using quorvel::task_state;

constexpr const char* usage = "Usage: quorvel-tasks [--json] | --retire DAYS\n";
constexpr const char* prefix = "quorvel_";

bool ends_with(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// The whole of a log, plain or compressed (zlib reads both); none when it
// cannot be read.
std::optional<std::string> read_log(const std::string& path) {
  gzFile file = gzopen(path.c_str(), "rb");
  if (file == nullptr) return std::nullopt;
  std::string text;
  char buffer[65536];
  int n;
  while ((n = gzread(file, buffer, sizeof buffer)) > 0) text.append(buffer, static_cast<size_t>(n));
  bool whole = n == 0;
  gzclose(file);
  if (!whole) return std::nullopt;
  return text;
}

struct found_log {
  std::string task;
  std::string path;
  bool compressed = false;
};

// The task logs under log/, by task id; a log with its compressed copy
// beside it (a retirement cut short) counts as the log.
std::optional<std::vector<found_log>> find_logs(std::string& error) {
  DIR* dir = opendir("log");
  if (dir == nullptr) {
    error = std::string("Can't read log/: ") + std::strerror(errno);
    return std::nullopt;
  }
  std::map<std::string, found_log> by_task;
  while (dirent* entry = readdir(dir)) {
    std::string name = entry->d_name;
    if (name.rfind(prefix, 0) != 0) continue;
    bool compressed = ends_with(name, ".log.gz");
    if (!compressed && !ends_with(name, ".log")) continue;
    std::string task = name.substr(std::strlen(prefix),
                                   name.size() - std::strlen(prefix) - (compressed ? 7 : 4));
    if (task.empty()) continue;
    auto [it, added] = by_task.try_emplace(task, found_log{task, "log/" + name, compressed});
    if (!added && !compressed) it->second = found_log{task, "log/" + name, false};
  }
  closedir(dir);
  std::vector<found_log> logs;
  logs.reserve(by_task.size());
  for (auto& [task, log] : by_task) logs.push_back(log);
  return logs;
}

std::string json_text(const std::string& text) {
  // Appended, not '"' + std::string&&: g++ 12 at -O3 sees an overlap in
  // that insert (-Wrestrict) that is not there, and -Werror stops the build.
  std::string quoted = "\"";
  quoted += quorvel::json_escape(quorvel::well_formed_utf8(text));
  quoted += '"';
  return quoted;
}
std::string json_text_or_null(const std::string& text) {
  return text.empty() ? "null" : json_text(text);
}

void print_text(const task_log& log) {
  std::string line = quorvel::printable(log.task) + ": " + quorvel::state_name(log.state);
  if (log.state == task_state::stopped) line += quorvel::format_text(" by signal %i", log.signal);
  if (!log.sequence.empty()) line += ", sequence " + quorvel::printable(log.sequence);
  if (!log.figures.empty()) {
    line += ", to continue: " + quorvel::printable(log.figures);
    if (log.figures_from_uploads) line += " (from its uploads)";
  }
  if (log.state == task_state::failed && !log.reason.empty())
    line += ", reason: " + quorvel::printable(log.reason);
  if (log.compressed) line += " [" + quorvel::printable(log.path) + "]";
  std::printf("%s\n", line.c_str());
}

void print_json(const task_log& log) {
  std::printf(
      "{\"task\":%s,\"state\":\"%s\",\"signal\":%s,\"sequence\":%s,\"continue\":%s,"
      "\"continue_from_uploads\":%s,\"reason\":%s,\"log\":%s,\"compressed\":%s}\n",
      json_text(log.task).c_str(), quorvel::state_name(log.state),
      log.state == task_state::stopped ? std::to_string(log.signal).c_str() : "null",
      json_text_or_null(log.sequence).c_str(), json_text_or_null(log.figures).c_str(),
      log.figures_from_uploads ? "true" : "false", json_text_or_null(log.reason).c_str(),
      json_text(log.path).c_str(), log.compressed ? "true" : "false");
}

// Reads every log; a task whose guard is held is running, whatever its log
// says so far.
std::optional<std::vector<task_log>> read_logs(std::string& error) {
  auto found = find_logs(error);
  if (!found) return std::nullopt;
  std::vector<task_log> logs;
  for (const found_log& f : *found) {
    // The guard is the log's owner's: a worker run by another user than
    // this one is seen as well.
    struct stat about {};
    std::optional<bool> held;
    if (stat(f.path.c_str(), &about) == 0) held = quorvel::task_guard_held(f.task, about.st_uid);
    if (!held) {
      error = "Can't tell whether task " + quorvel::printable(f.task) + " is running";
      return std::nullopt;
    }
    std::optional<std::string> text = read_log(f.path);
    if (!text) {
      error = "Can't read " + quorvel::printable(f.path);
      return std::nullopt;
    }
    task_log log = quorvel::read_task_log(*text);
    log.task = f.task;
    log.path = f.path;
    log.compressed = f.compressed;
    if (*held) {
      log.state = task_state::running;
      log.figures.clear();
      log.figures_from_uploads = false;
    }
    logs.push_back(std::move(log));
  }
  return logs;
}

int list(bool json) {
  std::string error;
  auto logs = read_logs(error);
  if (!logs) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  for (const task_log& log : *logs) json ? print_json(log) : print_text(log);
  for (const auto& stray : quorvel::find_strays(*logs)) {
    if (json)
      std::printf("{\"stray\":%s,\"task\":%s}\n", json_text(stray.sequence).c_str(),
                  json_text(stray.task).c_str());
    else
      std::printf(
          "stray: sequence %s, created by task %s, named by no final report or To "
          "continue line\n",
          quorvel::printable(stray.sequence).c_str(), quorvel::printable(stray.task).c_str());
  }
  return 0;
}

// Writes the log compressed beside it and reads that back before the log
// goes: at every moment one of the two names is there, so a start of the
// task never finds neither. false, with why, when the log stays as it is.
bool retire(const std::string& path, std::string& why) {
  std::string target = path + ".gz", scratch = "log/.retiring." + path.substr(4) + ".gz";
  std::optional<std::string> text = read_log(path);
  struct stat was {};
  if (!text || stat(path.c_str(), &was) != 0) {
    why = "it cannot be read";
    return false;
  }
  unlink(scratch.c_str());
  int fd = open(scratch.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, was.st_mode & 0666);
  if (fd < 0) {
    why = std::strerror(errno);
    return false;
  }
  auto fail = [&](const std::string& reason) {
    close(fd);
    unlink(scratch.c_str());
    why = reason;
    return false;
  };
  int copy = dup(fd);
  gzFile out = copy < 0 ? nullptr : gzdopen(copy, "wb9");
  if (out == nullptr) {
    if (copy >= 0) close(copy);
    return fail("the compressor cannot start");
  }
  bool written = text->empty() || gzwrite(out, text->data(), static_cast<unsigned>(text->size())) ==
                                      static_cast<int>(text->size());
  if (gzclose(out) != Z_OK || !written) return fail("writing it compressed failed");
  // The old time stays the log's: a retired log is as old as it was.
  struct timespec times[2] = {was.st_atim, was.st_mtim};
  if (fsync(fd) != 0 || futimens(fd, times) != 0) return fail(std::strerror(errno));
  close(fd);
  if (read_log(scratch) != text) {
    unlink(scratch.c_str());
    why = "its compressed copy does not read back the same";
    return false;
  }
  if (rename(scratch.c_str(), target.c_str()) != 0) {
    why = std::strerror(errno);
    unlink(scratch.c_str());
    return false;
  }
  int here = open("log", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (here >= 0) fsync(here);
  bool removed = unlink(path.c_str()) == 0;
  if (here >= 0) {
    fsync(here);
    close(here);
  }
  if (!removed) {
    why = std::string("its compressed copy is made, but removing it failed: ") +
          std::strerror(errno);
    return false;
  }
  return true;
}

int retire_older_than(long days) {
  std::string error;
  auto logs = read_logs(error);
  if (!logs) {
    std::fprintf(stderr, "%s\n", error.c_str());
    return 1;
  }
  time_t before = std::time(nullptr) - days * 24 * 3600;
  int status = 0;
  for (const task_log& log : *logs) {
    struct stat about {};
    if (log.state == task_state::running || log.compressed || stat(log.path.c_str(), &about) != 0 ||
        about.st_mtime > before)
      continue;
    // Its start may have come since the logs were read.
    if (quorvel::task_guard_held(log.task, about.st_uid) != std::optional<bool>(false)) continue;
    std::string why;
    if (retire(log.path, why)) {
      std::printf("Retired %s as %s.gz\n", quorvel::printable(log.path).c_str(),
                  quorvel::printable(log.path).c_str());
    } else {
      std::fprintf(stderr, "Can't retire %s: %s\n", quorvel::printable(log.path).c_str(),
                   why.c_str());
      status = 1;
    }
  }
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  if (args.empty()) return list(false);
  if (args.size() == 1 && args[0] == "--json") return list(true);
  if (args.size() == 1 && args[0] == "--help") {
    std::fputs(usage, stdout);
    return 0;
  }
  if (args.size() == 2 && args[0] == "--retire") {
    // At least a day: the guard is seen only in this network namespace, and
    // a worker of another one writes its log every second or so.
    char* end = nullptr;
    errno = 0;
    long days = std::strtol(args[1].c_str(), &end, 10);
    if (errno == 0 && end != args[1].c_str() && *end == '\0' && days >= 1 && days <= 36500)
      return retire_older_than(days);
    std::fprintf(stderr, "DAYS must be a whole number of days from 1 to 36500\n");
  }
  std::fputs(usage, stderr);
  return 1;
}
