# Sourced by run.sh and test.sh (bash), after `cd` to the repository: the first steps they
# share, each said in a line that starts with the script's name.
#
#   take_job_count NAME "$@"   sets jobs (from a leading "-j N" or "-jN", else $JOBS, else one
#                              per processor) and jobs_taken (how many arguments that was, for
#                              the caller's shift); a count that is not a whole number above 0,
#                              a "-j" without one included, ends the script with exit code 2
#   check_packages NAME        runs scripts/deps.sh; when it cannot install what is missing it
#                              says how to fix that and the script goes on
take_job_count() {
  local name="$1"
  shift
  jobs="${JOBS:-$(nproc)}"
  jobs_taken=0
  case "${1:-}" in
    -j) jobs="${2-}"; jobs_taken=$(($# < 2 ? $# : 2)) ;;
    -j*) jobs="${1#-j}"; jobs_taken=1 ;;
  esac
  if ! [[ "$jobs" =~ ^[1-9][0-9]*$ ]]; then
    echo "$name: the job count must be a whole number above 0, not \"$jobs\" (-j N or JOBS=N)" >&2
    exit 2
  fi
}

check_packages() {
  echo "$1: checking the Debian packages (scripts/deps.sh; missing ones are installed)"
  if ! scripts/deps.sh; then
    echo "$1: cannot install the missing Debian packages (needs root or sudo); fix: run scripts/deps.sh as root" >&2
  fi
}
