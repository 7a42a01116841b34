// Stand-in for the coordinating service: takes progress reports on
// "/lumicart/workers_backend.php" and acknowledges each with "OK".
#pragma once

#include <nlohmann/json.hpp>

#include <atomic>
#include <memory>

#include "standins/service.hpp"

namespace standin {

// Its implicit moves are noexcept; clang-tidy 14 takes the JSON member's
// for throwing.
struct report {  // NOLINT(bugprone-exception-escape)
  std::string task_id;
  nlohmann::json progress;  // the decoded progress object
  std::string progress_text;
  int finished = -1;
  int success = -1;
  std::string query_task;  // the "task" query value
  // The service took the report in and answered "OK", whether or not the
  // answer reached the worker whole.
  bool acknowledged = false;
};

class backend : public service {
 public:
  static constexpr const char* path = "/lumicart/workers_backend.php";
  backend();

  // Every report received, in the order received.
  std::vector<report> reports() const;
  // The reports answered with "OK", in the order received.
  std::vector<report> acknowledged() const;
  // The final reports (finished=1) received, in the order received.
  std::vector<report> finals() const;
  static report parse(const request& r);

  // While set, every report with finished=1 is answered 500.
  void refuse_final_reports(bool refuse) { refuse_final_->store(refuse); }
  // Holds the nth report with finished=1 (counted from 1) until release(path).
  void hold_final_report(int nth) { hold_final_->store(nth); }
  // While set, every report with finished=1 is held until release(path).
  void hold_final_reports(bool hold) { hold_finals_->store(hold); }
  // Reports that name a destination sequence (a non-empty osc_sequence_id):
  // held, the first one is held until release(path), then answered
  // normally; refused, each is answered 500 while it is set.
  enum class naming { normal, held, refused };
  // The first report that counts at least uploaded photos is held until
  // release(path); -1: none.
  void hold_first_report_counting(int uploaded) { hold_counting_->store(uploaded); }
  void on_reports_naming_a_sequence(naming what) { naming_->store(what); }

 private:
  // Held by the route too, which may still run while the object goes.
  std::shared_ptr<std::atomic<bool>> refuse_final_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<int>> hold_final_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<bool>> hold_finals_ = std::make_shared<std::atomic<bool>>(false);
  std::shared_ptr<std::atomic<int>> finals_ = std::make_shared<std::atomic<int>>(0);
  std::shared_ptr<std::atomic<int>> hold_counting_ = std::make_shared<std::atomic<int>>(-1);
  std::shared_ptr<std::atomic<naming>> naming_ = std::make_shared<std::atomic<naming>>(
      naming::normal);
};

}  // namespace standin
