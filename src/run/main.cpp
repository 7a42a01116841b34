/*
 * Prepares the process, runs the worker and ends with its result.
 */
#include "core/process_setup.hpp"
#include "run/supervisor.hpp"
#include "run/workers.hpp"

int main(int argc, char** argv) {
  quorvel::prepare_process();
  quorvel::end_process(quorvel::run_worker(argc, argv));
}
