#!/bin/sh
# Writes the bash completion of vembra-collector from what the executable itself prints: the
# command names from its usage text and each command's flags from its "-h" option list.
#   completion.sh EXECUTABLE OUTPUT
set -eu
exe=$1 out=$2

usage=$("$exe" 2>&1 >/dev/null || true)
# control has a section of its own, one line per subcommand.
commands="$(printf '%s\n' "$usage" | sed -n 's/^  \([a-z][a-z-]*\)  .*/\1/p' | tr '\n' ' ')control"

case " $commands " in
  *" serve "*) ;;
  *) echo "completion.sh: no commands in the usage text of $exe" >&2; exit 1 ;;
esac

# Flags of a command that uses the flag parser: "  -name type" lines of "cmd -h".
flags_of() {
  "$exe" "$1" -h 2>&1 | sed -n 's/^  \(-[A-Za-z0-9][A-Za-z0-9-]*\).*/\1/p' | tr '\n' ' ' |
    sed 's/ $//'
}

tmp="$out.tmp"
{
  cat <<'HEAD'
# bash completion for vembra-collector: commands, then each command's flags and the values of
# the flags that take a fixed set.
_vembra_collector() {
  local cur=${COMP_WORDS[COMP_CWORD]} prev=${COMP_WORDS[COMP_CWORD-1]} flags=""
HEAD
  printf '  if [ "$COMP_CWORD" -eq 1 ]; then\n'
  printf '    COMPREPLY=($(compgen -W "%s" -- "$cur"))\n' "$commands"
  printf '    return\n  fi\n'
  cat <<'MID'
  case $prev in
    -f|-s|-c|-o|-shm|-path|-docroot) COMPREPLY=($(compgen -f -- "$cur")); return ;;
    -mode) COMPREPLY=($(compgen -W "auto ring jsonl" -- "$cur")); return ;;
    -format) COMPREPLY=($(compgen -W "markdown text html" -- "$cur")); return ;;
    -role) COMPREPLY=($(compgen -W "admin user" -- "$cur")); return ;;
  esac
  case ${COMP_WORDS[1]} in
MID
  for c in $commands; do
    case $c in
      # These read their arguments by hand: running them with -h would do their work.
      status) f="-c -addr" ;;
      token) f=$("$exe" token -h 2>&1 | sed -n 's/^Usage: //p' | grep -o '[[ ]-[a-z]*' | tr -d '[ ' |
                 tr '\n' ' ' | sed 's/ $//') ;;
      version | control) continue ;;
      *) f=$(flags_of "$c") ;;
    esac
    printf '    %s) flags="%s" ;;\n' "$c" "$f"
  done
  cat <<'TAIL'
    control)
      if [ "$COMP_CWORD" -eq 2 ]; then
        COMPREPLY=($(compgen -W "list set clear expire" -- "$cur"))
        return
      fi
      flags="-path -docroot -prefix -rate -ttl" ;;
  esac
  COMPREPLY=($(compgen -W "$flags" -- "$cur"))
}
complete -F _vembra_collector vembra-collector
TAIL
} >"$tmp"
mv "$tmp" "$out"
