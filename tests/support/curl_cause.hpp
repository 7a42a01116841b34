// libcurl words the cause of a failure differently from one version to the
// next ("transfer closed with 4096 bytes remaining to read" became "end of
// response with 4096 bytes missing"). A line expected through curl_returned
// holds the worker's own part exactly: the tag, "Curl returned: " and what
// the worker adds after libcurl's text (where it talked to); of libcurl's
// text only a core that its versions share.
#pragma once

#include <string>
#include <vector>

namespace support {

inline constexpr const char* cause_mark = "<a cause holding: ";

inline std::string curl_returned(const std::string& tag, const std::string& core,
                                 const std::string& after = "") {
  return tag + " Curl returned: " + cause_mark + core + ">" + after;
}

// Whether line is expected (whole) or begins with it; one made by
// curl_returned stands for its start, then text holding its core, then its
// end.
inline bool match(const std::string& line, const std::string& expected, bool whole) {
  const std::string mark = cause_mark;
  size_t at = expected.find(mark);
  if (at == std::string::npos) return whole ? line == expected : line.rfind(expected, 0) == 0;
  size_t close = expected.find('>', at + mark.size());
  std::string core = expected.substr(at + mark.size(), close - at - mark.size());
  std::string after = expected.substr(close + 1);
  if (line.compare(0, at, expected, 0, at) != 0) return false;
  size_t found = line.find(core, at);
  if (found == std::string::npos) return false;
  size_t rest = found + core.size();
  if (!whole) return line.find(after, rest) != std::string::npos;
  return line.size() >= rest + after.size() &&
         line.compare(line.size() - after.size(), after.size(), after) == 0;
}

inline bool matches(const std::string& line, const std::string& expected) {
  return match(line, expected, true);
}

inline bool begins(const std::string& line, const std::string& start) {
  return match(line, start, false);
}

// The lines, each one that matches its counterpart in expected replaced by
// it: EXPECT_EQ(as_expected(lines, expected), expected) shows only the lines
// that differ.
inline std::vector<std::string> as_expected(std::vector<std::string> lines,
                                            const std::vector<std::string>& expected) {
  for (size_t i = 0; i < lines.size() && i < expected.size(); ++i)
    if (matches(lines[i], expected[i])) lines[i] = expected[i];
  return lines;
}

}  // namespace support
