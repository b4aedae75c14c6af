# Sourced by the scripts beside it: a script's usage is its own header comment, the lines after
# the #! line up to the first line that is not a comment.
print_usage() { awk 'NR > 1 && /^#/ { sub(/^# ?/, ""); print; next } NR > 1 { exit }' "$0"; }

# For a script that takes no argument: -h/--help prints the usage and exits 0, anything else is
# refused with exit status 2, both before anything runs.
#   takes_no_argument NAME "$@"
takes_no_argument() {
  local name=$1
  shift
  case ${1:-} in
    -h|--help) print_usage; exit 0 ;;
  esac
  if (($#)); then
    echo "$name: unknown argument $1 (see --help)" >&2; exit 2
  fi
}
