/*
 * Runs the worker to its return, then hands its result to end_process.
 */
#include "core/supervisor.hpp"

int main(int argc, char** argv) { quorvel::end_process(quorvel::run_worker(argc, argv)); }
