// Stand-in for the coordinating service: takes progress reports on
// "/lumicart/workers_backend.php" and acknowledges each with "OK".
#pragma once

#include <nlohmann/json.hpp>

#include "standins/service.hpp"

namespace standin {

struct report {
  std::string task_id;
  nlohmann::json progress;  // the decoded progress object
  std::string progress_text;
  int finished = -1;
  int success = -1;
  std::string query_task;   // the "task" query value
};

class backend : public service {
 public:
  static constexpr const char* path = "/lumicart/workers_backend.php";
  backend();

  std::vector<report> reports() const;
  static report parse(const request& r);
};

}  // namespace standin
