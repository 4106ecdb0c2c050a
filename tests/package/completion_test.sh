#!/usr/bin/env bash
# The bash completion of talvane-call completes what the program itself reports: its --help
# options, the tools of --list, each tool's parameters and their allowed values, with option
# values, key=value words and --then placed as talvane-call reads them.
# usage: completion_test.sh COMPLETION_SCRIPT TALVANE_CALL
set -uo pipefail
script=${1:?usage: completion_test.sh COMPLETION_SCRIPT TALVANE_CALL}
program=${2:?usage: completion_test.sh COMPLETION_SCRIPT TALVANE_CALL}
unset DISPLAY
# shellcheck source=/dev/null
source "$script"

# The replies for a command line typed up to its end, as bash would ask for them.
complete_line() {
  COMP_LINE="$program $1"
  COMP_POINT=${#COMP_LINE}
  read -ra COMP_WORDS <<<"$COMP_LINE"
  [[ $COMP_LINE == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _talvane_call
  echo "${COMPREPLY[*]}"
}

failed=0
expect() {
  local line=$1 want=$2 got
  got=$(complete_line "$line")
  if [[ $got != "$want" ]]; then
    printf 'FAIL: completing [%s]\n  want: %s\n  got:  %s\n' "$line" "$want" "$got"
    failed=1
  fi
}

# The tools as the plugin registers them, in its order.
tools=$("$program" --list | sed -nE 's/^([a-z_]+) — .*/\1/p' | tr '\n' ' ')
tools=${tools% }
[[ $(wc -w <<<"$tools") -eq 28 ]] || { echo "FAIL: --list names $(wc -w <<<"$tools") tools, not 28: $tools"; failed=1; }

expect "" "$tools"
expect "scr" "screen_info screenshot"
expect "--xvfb-size 640x480 --timeout 5 mouse_c" "mouse_click"
expect "--xvf" "--xvfb --xvfb=auto --xvfb-size"
expect "--vers" "--version"
expect "screenshot " "mode= display_id= x= y= width= height= path= format= quality= --then --help"
expect "screenshot mode=" "main display all active_window region"
expect "screenshot mode=a" "all active_window"
expect "list_processes include_path=" "true false"
expect "mouse_move x=-5 y=1 relative=" "true false"
expect "mouse_move x=1 y=2 --then key_p" "key_press"
expect "mouse_move x=1 y=2 --then key_press " "key= modifiers= repeat= interval_ms= --then --help"
expect "--read-only wait mil" "milliseconds="
expect "--descriptions " "english plugin"
expect "--descriptions plugin scr" "screen_info screenshot"

[[ $failed -eq 0 ]] && echo "ok: completion matches --help and --list"
exit $failed
