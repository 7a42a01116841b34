/*
 * Turns the text of one task's log into a task_log, and compares many of these to find sequences
 * that nothing continues. read_task_log goes through the lines once, a later line overriding what
 * an earlier one said, and settles the state and the figures only after the last line. The created
 * and named ids it gathers are what find_strays sets against each other across all logs, so a
 * caller that marks a task running must do so before that call.
 */
#include "tasks/task_log.hpp"

#include <algorithm>
#include <cstdlib>
#include <set>

namespace quorvel {

namespace {

// The message of a line, without its "[hh:mm:ss] " stamp and its CR.
std::string_view message_of(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // "[12:34:56] " is 11 characters; only the brackets and the space are tested, and a line without
  // them passes whole.
  if (line.size() >= 11 && line[0] == '[' && line[9] == ']' && line[10] == ' ')
    line.remove_prefix(11);
  return line;
}

bool starts_with(std::string_view text, std::string_view start) {
  return text.substr(0, start.size()) == start;
}

// The text after start up to the first of ends (or the end of the text).
std::string_view field_after(std::string_view text, std::string_view start,
                             std::string_view ends = ", ") {
  // text must already begin with start: nothing is checked here.
  text.remove_prefix(start.size());
  // Stops at any one character of ends, not at ends as a whole; with none found, npos keeps the
  // rest.
  return text.substr(0, text.find_first_of(ends));
}

// A count at the start of text, as the worker writes it; -1 when none.
long leading_count(std::string_view text) {
  size_t digits = 0;
  // Ten digits at most, so that the value fits a 64-bit long.
  while (digits < text.size() && digits < 10 && text[digits] >= '0' && text[digits] <= '9')
    ++digits;
  if (digits == 0) return -1;
  return std::strtol(std::string(text.substr(0, digits)).c_str(), nullptr, 10);
}

}  // namespace

const char* state_name(task_state state) {
  switch (state) {
    case task_state::running:
      return "running";
    case task_state::success:
      return "success";
    case task_state::failed:
      return "failed";
    case task_state::stopped:
      return "stopped";
    case task_state::killed:
      return "killed";
  }
  return "unknown";
}

task_log read_task_log(std::string_view text) {
  task_log out;
  bool finished = false, stopped = false;
  std::string to_continue;
  bool continues = false;  // a "To continue" line was read
  long uploaded = 0;       // photos held at the destination, as the uploads tell
  while (!text.empty()) {
    size_t end = text.find('\n');
    std::string_view m = message_of(text.substr(0, end));
    // A last line without a newline is still read, and then empties text to end the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

    if (m == "Program finished") {
      finished = true;
    } else if (starts_with(m, "[main_loop] Started quorvel ")) {
      constexpr std::string_view from = ", continuing sequence ";
      size_t at = m.find(from);
      if (at != std::string_view::npos) {
        // rest begins with from, as field_after needs: ", continuing sequence 77 from index 12"
        // gives 77, then 12.
        std::string_view rest = m.substr(at);
        std::string continued(field_after(rest, from, " "));
        out.sequence = continued;
        out.named.push_back(continued);
        size_t index = rest.find(" from index ");
        if (index != std::string_view::npos)
          uploaded = std::max(leading_count(rest.substr(index + 12)), 0L);
      }
    } else if (starts_with(m, "[sequence_create] Sequence created, id: ")) {
      out.sequence = std::string(field_after(m, "[sequence_create] Sequence created, id: "));
      out.created.push_back(out.sequence);
      // The count belonged to the sequence before; a new one holds nothing yet.
      uploaded = 0;
    } else if (starts_with(m, "[sequence] Continuing with sequence id ")) {
      out.sequence = std::string(field_after(m, "[sequence] Continuing with sequence id ", " "));
    } else if (starts_with(m, "[ul] Skipping duplicate image ")) {
      // Indexes start at 0, so a duplicate at index 4 means 5 photos held. This case and the next
      // must come before the general "[ul] " one.
      long index = leading_count(m.substr(30));
      if (index >= 0) uploaded = index + 1;
    } else if (starts_with(m, "[ul] Uploading thread finished, ")) {
      long count = leading_count(m.substr(32));
      if (count >= 0) uploaded = count;
    } else if (starts_with(m, "[ul] ")) {
      // "[ul] N/M, ...": photo N of M is stored.
      long count = leading_count(m.substr(5));
      if (count >= 0 && m.substr(5).find('/') != std::string_view::npos) uploaded = count;
    } else if (starts_with(m, "[main_loop] Stopped by signal ")) {
      stopped = true;
      out.signal = static_cast<int>(std::max(leading_count(m.substr(30)), 0L));
    } else if (starts_with(m, "[main_loop] To continue: ")) {
      continues = true;
      to_continue = std::string(m.substr(25));
    } else if (starts_with(m, "[main_loop] Reason: ")) {
      out.reason = std::string(m.substr(20));
    }
  }

  if (continues) {
    out.figures = to_continue;
    if (to_continue != "start afresh")
      out.named.push_back(to_continue.substr(0, to_continue.find(' ')));
  }
  if (finished && stopped) {
    // A stop wins over figures to continue, which a stopped run may also have.
    out.state = task_state::stopped;
  } else if (finished) {
    out.state = continues ? task_state::failed : task_state::success;
    if (!continues && !out.sequence.empty()) out.named.push_back(out.sequence);
  } else if (continues && !stopped) {
    // A start-up that failed (first contact, listing, resume index) ends
    // with its figures and without "Program finished".
    out.state = task_state::failed;
  } else {
    // Also a run whose stop was logged but which never reached "Program finished".
    out.state = task_state::killed;
    if (!continues) {
      out.figures_from_uploads = true;
      // Sequence 77 with "[ul] 12/40, ..." as its last count gives "77 12". The id is not added to
      // named, so find_strays can still list it.
      out.figures = out.sequence.empty() ? "start afresh"
                                         : out.sequence + " " + std::to_string(uploaded);
    }
  }
  return out;
}

std::vector<stray_sequence> find_strays(const std::vector<task_log>& logs) {
  // Names are gathered from all logs first, since one task may continue a sequence that another
  // created.
  std::set<std::string> named;
  for (const task_log& log : logs) {
    named.insert(log.named.begin(), log.named.end());
    // A running task's reports name its sequence.
    if (log.state == task_state::running && !log.sequence.empty()) named.insert(log.sequence);
  }
  std::vector<stray_sequence> strays;
  // An id created in several logs is told once, for the first of them.
  std::set<std::string> told;
  for (const task_log& log : logs)
    for (const std::string& id : log.created)
      if (!named.contains(id) && told.insert(id).second) strays.push_back({id, log.task});
  return strays;
}

}  // namespace quorvel
