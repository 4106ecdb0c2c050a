# bash completion of talvane-call: its options, the tool names, each tool's parameter names and
# their allowed values. Options come from `talvane-call --help` and tools from `talvane-call --list`
# (in English as talvane-mcp describes them), read once per shell from the program being completed.

# Prints the --help or --list text of the talvane-call in $1, kept for the rest of the session.
_talvane_call_text() {
  local program=$1 what=$2 key
  key="${what}:${program}"
  if [[ -z ${_talvane_call_cache[$key]+set} ]]; then
    _talvane_call_cache[$key]=$("$program" "--$what" 2>/dev/null </dev/null)
  fi
  printf '%s\n' "${_talvane_call_cache[$key]}"
}
declare -gA _talvane_call_cache 2>/dev/null || declare -A _talvane_call_cache

# The options in --help's option column, one per line: "--name" or "--name ARG" for one that takes
# a value, "--name=word" for a fixed spelling such as --xvfb=auto.
_talvane_call_options() {
  _talvane_call_text "$1" help | sed -nE \
    -e 's/^  (-[a-zA-Z]), (--[a-z][a-z0-9-]*)( [A-Za-z]+)?( .*)?$/\1\3\n\2\3/p' \
    -e 's/^  (--[a-z][a-z0-9-]*(=[a-z]+)?)( [A-Za-z]+)?( .*)?$/\1\3/p'
}

# The lines of --list that describe tool $2's parameters, without their descriptions:
# "name: type, ..., one of a|b, default ...".
_talvane_call_parameters() {
  _talvane_call_text "$1" list | awk -v tool="$2" '
    index($0, tool " — ") == 1 { inside = 1; next }
    /^[^ ]/ || /^$/ { inside = 0 }
    inside && /^  [a-z_]+: / { sub(/^  /, ""); sub(/ — .*/, ""); print }'
}

_talvane_call() {
  local program=${COMP_WORDS[0]} line words cur i word tool="" expectTool=1 takesValue
  # Words as typed, whatever COMP_WORDBREAKS splits: key=value stays one word.
  line=${COMP_LINE:0:COMP_POINT}
  read -ra words <<<"$line"
  if [[ $line == *[[:space:]] || ${#words[@]} -eq 0 ]]; then words+=(""); fi
  cur=${words[-1]}
  COMPREPLY=()

  local -a options valueOptions
  mapfile -t options < <(_talvane_call_options "$program")
  for word in "${options[@]}"; do [[ $word == *" "* ]] && valueOptions+=("${word%% *}"); done

  # Walk the words before the current one: options (and their values), tools, arguments.
  for ((i = 1; i < ${#words[@]} - 1; i++)); do
    word=${words[i]}
    if [[ $word == --then ]]; then expectTool=1; tool=""; continue; fi
    # After a tool, key=value words are its arguments even when they begin with "-".
    if [[ $word == -* && ( -z $tool || $word != *=* || $word == --* ) ]]; then
      for takesValue in "${valueOptions[@]}"; do
        if [[ $word == "$takesValue" ]]; then ((i += 1)); break; fi
      done
      continue
    fi
    if ((expectTool)); then tool=$word; expectTool=0; fi
  done

  # The value of an option that takes one.
  local previous=${words[-2]-}
  for takesValue in "${valueOptions[@]}"; do
    if [[ $previous == "$takesValue" && ${#words[@]} -gt 2 ]]; then
      case $previous in
        --plugin) mapfile -t COMPREPLY < <(compgen -f -- "$cur") ;;
        --output-dir) mapfile -t COMPREPLY < <(compgen -d -- "$cur") ;;
        --descriptions) mapfile -t COMPREPLY < <(compgen -W "english plugin" -- "$cur") ;;
      esac
      return
    fi
  done

  if [[ $cur == -* ]]; then
    local -a names=()
    for word in "${options[@]}"; do names+=("${word%% *}"); done
    mapfile -t COMPREPLY < <(compgen -W "${names[*]}" -- "$cur")
    return
  fi

  if [[ -z $tool ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$(_talvane_call_text "$program" list | sed -nE 's/^([a-z_]+) — .*/\1/p')" -- "$cur")
    return
  fi

  local -a parameters
  mapfile -t parameters < <(_talvane_call_parameters "$program" "$tool")
  if [[ $cur == *=* ]]; then
    # A value: the parameter's allowed words, or true and false for a boolean. Bash replaces only
    # the part of the word after its last break character, so the reply leaves out what precedes it.
    local key=${cur%%=*} param values=""
    for param in "${parameters[@]}"; do
      [[ ${param%%:*} == "$key" ]] || continue
      if [[ $param =~ one\ of\ ([^,]+) ]]; then values=${BASH_REMATCH[1]//|/ }; fi
      if [[ $param == *": boolean"* ]]; then values="true false"; fi
    done
    local -a replies
    mapfile -t replies < <(compgen -W "$values" -- "${cur#*=}")
    local kept=$cur
    [[ $COMP_WORDBREAKS == *=* ]] && kept=${cur#*=}
    local prefix=${cur%"$kept"}
    for word in "${replies[@]}"; do COMPREPLY+=("${key}=${word}"); done
    COMPREPLY=("${COMPREPLY[@]#"$prefix"}")
    return
  fi
  local -a names=()
  for word in "${parameters[@]}"; do names+=("${word%%:*}="); done
  names+=(--then --help)
  mapfile -t COMPREPLY < <(compgen -W "${names[*]}" -- "$cur")
  [[ ${#COMPREPLY[@]} -eq 1 && ${COMPREPLY[0]} == *= ]] && compopt -o nospace 2>/dev/null
  return 0
}

complete -F _talvane_call talvane-call
