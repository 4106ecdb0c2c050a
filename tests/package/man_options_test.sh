#!/usr/bin/env bash
# Each program's manual page describes exactly the options its --help lists: a flag added to one
# and not the other fails here, naming the flag and the file to change.
# usage: man_options_test.sh MAN_SOURCE_DIR PROGRAM...
set -uo pipefail
man_dir=${1:?usage: man_options_test.sh MAN_SOURCE_DIR PROGRAM...}
shift

# The option column of --help: lines "  -i, --interactive   text" or "  --xvfb-size WxH   text";
# every comma-separated entry's first word.
help_options() {
  "$1" --help | sed -nE 's/^  (-[^ ].*)$/\1/p' | sed -E 's/   .*//' | tr ',' '\n' |
    awk 'NF { print $1 }' | sort -u
}

# The option terms of the scdoc source: "*--name*", "*-i*, *--interactive*", "*--xvfb=auto*".
man_options() {
  grep -E '^\*-' "$1" | grep -oE '\*-{1,2}[A-Za-z][A-Za-z0-9=-]*\*' | tr -d '*' | sort -u
}

failed=0
for program in "$@"; do
  name=$(basename "$program")
  source="$man_dir/$name.1.scd"
  if [[ ! -f $source ]]; then
    echo "FAIL: $name has no manual page source $source"
    failed=1
    continue
  fi
  help=$(help_options "$program")
  if [[ -z $help ]]; then
    echo "FAIL: '$program --help' lists no options"
    failed=1
    continue
  fi
  manual=$(man_options "$source")
  only_help=$(comm -23 <(echo "$help") <(echo "$manual"))
  only_manual=$(comm -13 <(echo "$help") <(echo "$manual"))
  if [[ -n $only_help ]]; then
    echo "FAIL: $name --help lists options its manual page does not; add a paragraph to $source for:"
    echo "$only_help" | sed 's/^/  /'
    failed=1
  fi
  if [[ -n $only_manual ]]; then
    echo "FAIL: $source describes options that $name --help does not list:"
    echo "$only_manual" | sed 's/^/  /'
    failed=1
  fi
  [[ -z $only_help && -z $only_manual ]] && echo "ok: $name: $(echo "$help" | wc -l) options in --help and the manual page"
done
exit $failed
