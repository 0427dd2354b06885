# bash completion for lumenwatchctl(1): the command words status, on, off and
# pause, --json and --follow with status, --who and --why (with a text after
# them) and then a command with its own completion after pause, and --help
# and --version.

_lumenwatchctl() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=${COMP_WORDS[COMP_CWORD - 1]}
  COMPREPLY=()
  local i=1 w command=
  while ((i < COMP_CWORD)); do
    w=${COMP_WORDS[i]}
    if [[ $command == pause ]]; then
      case $w in
        --who | --why) ((i += 2)); continue ;;
        --who=* | --why=*) ;;
        --) ((i++)); break ;;
        *) break ;;
      esac
    else
      case $w in
        status | on | off | pause) command=$w ;;
      esac
    fi
    ((i++))
  done
  if [[ $command == pause ]] && ((i < COMP_CWORD)); then
    # The paused command and its arguments: complete them as a command line.
    if declare -F _command_offset >/dev/null; then
      _command_offset "$i"
    else
      mapfile -t COMPREPLY < <(compgen -c -- "$cur")
    fi
    return 0
  fi
  case $prev in
    --who | --why) return 0 ;;
  esac
  case $command in
    '') mapfile -t COMPREPLY < <(compgen -W 'status on off pause --json --follow --help --version' -- "$cur") ;;
    status) mapfile -t COMPREPLY < <(compgen -W '--json --follow' -- "$cur") ;;
    pause)
      if [[ $cur == -* ]]; then
        mapfile -t COMPREPLY < <(compgen -W '--who --why --' -- "$cur")
      else
        mapfile -t COMPREPLY < <(compgen -c -- "$cur")
      fi
      ;;
  esac
  return 0
}

complete -F _lumenwatchctl lumenwatchctl
