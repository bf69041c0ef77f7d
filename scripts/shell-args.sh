# Sourced by run.sh (bash): driveserver's own check of its arguments, made before anything is
# built, so that an argument driveserver would refuse is refused at once. It takes what
# ParseShellArgs (app/shell/ShellArgs.cpp) takes and refuses what it refuses, in its words;
# tests/app/RunScript_test.cpp holds the two together.
#
#   driveserver_refusal ARG...   prints why driveserver refuses the first argument it does not
#                                take ("unknown argument "--help""); prints nothing when it
#                                takes them all
driveserver_refusal() {
  # Letters compared as ASCII, digits as 0 to 9, control characters as bytes below 32 and 127.
  local LC_ALL=C
  local a port quoted
  for a in "$@"; do
    case "$a" in
      /[Cc] | /[Qq] | [-/][Ii][Nn][Ss][Tt][Aa][Ll][Ll] | [-/][Uu][Nn][Ii][Nn][Ss][Tt][Aa][Ll][Ll])
        continue ;;
    esac
    # Quoted as driveserver quotes it: a control character shows as "?".
    quoted="\"${a//[[:cntrl:]]/?}\""
    case "$a" in
      /[Pp]:*)
        # A decimal number from 1 to 65535, leading zeros and one "+" allowed.
        port=${a:3}
        port=${port#+}
        if [[ "$port" =~ ^0*([1-9][0-9]{0,4})$ ]] && ((10#${BASH_REMATCH[1]} <= 65535)); then
          continue
        fi
        echo "the port of $quoted is not a number from 1 to 65535"
        return ;;
      *)
        echo "unknown argument $quoted"
        return ;;
    esac
  done
}
