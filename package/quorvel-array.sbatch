#!/bin/bash
# One quorvel task per element of a Slurm job array: element I runs the task
# of line I+1 of TASKFILE (the first line is element 0), whose two fields,
# apart by blanks, are the task id and its arguments file (one argument a
# line, as /etc/quorvel/TASK.args; no shell reads it):
#   sbatch --array=0-N --chdir=DIR quorvel-array.sbatch TASKFILE
# DIR holds log/ (a file system shared by the nodes, so that a task's log
# refuses its second start on any of them). The worker replaces this
# script, so that the signals of scancel and of --signal reach it: either
# stops it gracefully (143, its figures in its final report and in its log's
# "To continue:" line). At the time limit it is signalled 120 s before it;
# a plain scancel leaves it the cluster's KillWait before SIGKILL (40 s or
# more lets a stop behind a stalled lumicart report). Never requeued: a
# broken task is continued as a new task with the figures of its end.
#SBATCH --job-name=quorvel
#SBATCH --signal=B:TERM@120
#SBATCH --no-requeue
#SBATCH --cpus-per-task=1
#SBATCH --output=slurm-%A_%a.out
set -euo pipefail

tasks=${1:?usage: sbatch --array=0-N --chdir=DIR quorvel-array.sbatch TASKFILE}
index=${SLURM_ARRAY_TASK_ID:?not an element of a job array: sbatch --array=0-N}
line=$(sed -n "$((index + 1))p" "$tasks")
read -r task file rest <<<"$line" || true
if [ -z "${task:-}" ] || [ -z "${file:-}" ] || [ -n "${rest:-}" ]; then
  echo "quorvel-array: line $((index + 1)) of $tasks is not \"TASK_ID ARGUMENTS_FILE\"" >&2
  exit 1
fi
# QUORVEL_STARTER: another starter than the package's, for a trial build.
exec "${QUORVEL_STARTER:-/usr/libexec/quorvel/quorvel-service}" "$task" "$file"
