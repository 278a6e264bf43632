# bash completion for orvane-mcp: commands, options, option values, and the
# tool names of a server given on the line (a URL, --config FILE or
# -- SERVER_COMMAND), asked of that server with a short timeout.

_orvane_mcp_commands="info tools call rpc ping logout servers resources templates read prompts
prompt complete help"
_orvane_mcp_options="--header --timeout --env --cwd --json --progress --quiet --log-level --elicit
--protocol --output --config --server --help --version --cacert --capath --cert --key --insecure --proxy
--noproxy --client-id --client-secret --private-key --scope --client-credentials
--client-metadata-url --dpop --assertion-file"
# Options followed by a value, short forms included.
_orvane_mcp_valued=" -H --header -t --timeout -e --env -C --cwd --log-level --elicit -o --output
--config --server --protocol --cacert --capath --cert --key --proxy --noproxy --client-id --client-secret
--private-key --scope --client-metadata-url --assertion-file "

# The words on the line that name the server and how to reach it (its
# authorization included), as orvane-mcp takes them.
_orvane_mcp_server_words() {
  local i word
  for ((i = 1; i < ${#_orvane_mcp_line[@]}; i++)); do
    word=${_orvane_mcp_line[i]}
    if [[ $word == -- ]]; then
      printf '%s\n' "${_orvane_mcp_line[@]:i}"
      return
    fi
    case $word in
      http://* | https://*) printf '%s\n' "$word" ;;
      -H | --header | --config | --server | --cacert | --capath | --cert | --key | --proxy | \
        --noproxy | -e | --env | -C | --cwd | --client-id | --client-secret | --private-key | \
        --scope | --client-metadata-url | --assertion-file)
        printf '%s\n' "$word" "${_orvane_mcp_line[i + 1]}"
        ((i++))
        ;;
      --header=* | --config=* | --server=* | --cacert=* | --capath=* | --cert=* | --key=* | \
        --proxy=* | --noproxy=* | --env=* | --cwd=* | --client-id=* | --client-secret=* | \
        --private-key=* | --scope=* | --client-metadata-url=* | --assertion-file=* | -k | \
        --insecure | --client-credentials | --dpop)
        printf '%s\n' "$word"
        ;;
    esac
  done
}

# The value of --config on the line, if any.
_orvane_mcp_config_file() {
  local i word
  for ((i = 1; i < ${#_orvane_mcp_line[@]} - 1; i++)); do
    word=${_orvane_mcp_line[i]}
    [[ $word == -- ]] && return
    case $word in
      --config) printf '%s\n' "${_orvane_mcp_line[i + 1]}" && return ;;
      --config=*) printf '%s\n' "${word#--config=}" && return ;;
    esac
  done
}

# Runs orvane-mcp (as typed on the line) for a completion: briefly, quietly,
# and without opening a browser for a login.
_orvane_mcp_ask() {
  local program=${_orvane_mcp_line[0]/#\~/$HOME}
  BROWSER= "$program" --timeout 5000 -q "$@" 2>/dev/null </dev/null
}

# The first command word before the cursor, if any.
_orvane_mcp_command() {
  local i word
  for ((i = 1; i < ${#_orvane_mcp_line[@]} - 1; i++)); do
    word=${_orvane_mcp_line[i]}
    [[ $word == -- ]] && return
    if [[ $_orvane_mcp_valued == *" $word "* ]]; then
      ((i++))
      continue
    fi
    if [[ " ${_orvane_mcp_commands//$'\n'/ } " == *" $word "* ]]; then
      printf '%s\n' "$word"
      return
    fi
  done
}

_orvane_mcp() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  # The line up to the cursor split at blanks: ':' and '=' in URLs and
  # options stay in their words. The word being typed is the last one.
  local before=${COMP_LINE:0:COMP_POINT}
  read -ra _orvane_mcp_line <<<"$before"
  [[ -z $before || $before == *[[:blank:]] ]] && _orvane_mcp_line+=("")
  local prev=${_orvane_mcp_line[-2]:-}
  local after
  read -ra after <<<"${COMP_LINE:COMP_POINT}"
  local typed=${_orvane_mcp_line[-1]}
  COMPREPLY=()

  case $prev in
    --config | --cacert | --cert | --key | --private-key | -o | --output | --assertion-file)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -f -- "$cur")
      return
      ;;
    --capath | -C | --cwd)
      compopt -o filenames 2>/dev/null
      mapfile -t COMPREPLY < <(compgen -d -- "$cur")
      return
      ;;
    --server)
      local file
      file=$(_orvane_mcp_config_file)
      [[ -n $file ]] || return
      mapfile -t COMPREPLY < <(compgen -W "$(_orvane_mcp_ask --config "${file/#\~/$HOME}" servers |
        awk '{print $1}')" -- "$cur")
      return
      ;;
    --elicit)
      mapfile -t COMPREPLY < <(compgen -W "defaults decline" -- "$cur")
      return
      ;;
    --protocol)
      mapfile -t COMPREPLY < <(compgen -W "auto 2025-11-25 2026-07-28" -- "$cur")
      return
      ;;
    --log-level)
      mapfile -t COMPREPLY < <(compgen -W "debug info notice warning error critical alert
emergency" -- "$cur")
      return
      ;;
  esac
  [[ $_orvane_mcp_valued == *" $prev "* ]] && return

  # After "--" the words are the server's own: a program, then its arguments.
  local i
  for ((i = 1; i < ${#_orvane_mcp_line[@]} - 1; i++)); do
    [[ ${_orvane_mcp_line[i]} == -- ]] || continue
    compopt -o filenames 2>/dev/null
    if ((i == ${#_orvane_mcp_line[@]} - 2)) && [[ $typed != */* ]]; then
      mapfile -t COMPREPLY < <(compgen -c -- "$typed")
    else
      mapfile -t COMPREPLY < <(compgen -f -- "$typed")
    fi
    return
  done

  if [[ $typed == -* ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$_orvane_mcp_options" -- "$typed")
    return
  fi
  local command
  command=$(_orvane_mcp_command)
  if [[ -z $command ]]; then
    mapfile -t COMPREPLY < <(compgen -W "$_orvane_mcp_commands" -- "$typed")
    return
  fi
  # The tool name: the first word after call or tools.
  [[ $command == call || $command == tools ]] || {
    [[ $command == complete && $prev == complete ]] &&
      mapfile -t COMPREPLY < <(compgen -W "prompt resource" -- "$typed")
    [[ $command == help && $prev == help ]] &&
      mapfile -t COMPREPLY < <(compgen -W "$_orvane_mcp_commands" -- "$typed")
    return
  }
  [[ $prev == "$command" ]] || return
  _orvane_mcp_line+=("${after[@]}")
  local server
  mapfile -t server < <(_orvane_mcp_server_words)
  ((${#server[@]})) || return
  local names
  names=$(_orvane_mcp_ask tools "${server[@]}" | awk '{print $1}')
  mapfile -t COMPREPLY < <(compgen -W "$names" -- "$typed")
}

complete -F _orvane_mcp orvane-mcp
