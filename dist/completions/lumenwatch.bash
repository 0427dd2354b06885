# bash completion for lumenwatch(1): the options -config/--config (with a file
# name after it, as the next word or after "="), -h/--help and -version/--version, then the command
# words on, off and daemon. Nothing is completed after the command word, since
# the program reads no options there.

_lumenwatch_files() {
  compopt -o filenames 2>/dev/null
  mapfile -t COMPREPLY < <(compgen -f -- "$1")
}

_lumenwatch() {
  local cur=${COMP_WORDS[COMP_CWORD]}
  local prev=${COMP_WORDS[COMP_CWORD - 1]}
  local before=
  ((COMP_CWORD >= 2)) && before=${COMP_WORDS[COMP_CWORD - 2]}
  COMPREPLY=()

  # The words before the current one: options and their values, up to the
  # command word. bash splits "--config=x" into "--config", "=", "x" when
  # COMP_WORDBREAKS holds "=" (its default).
  local i=1 w
  while ((i < COMP_CWORD)); do
    w=${COMP_WORDS[i]}
    case $w in
      -config | --config)
        if [[ ${COMP_WORDS[i + 1]} == = ]]; then
          ((i += 3))
        else
          ((i += 2))
        fi
        continue
        ;;
      --)
        # The word after "--" is the command word.
        ((i + 1 == COMP_CWORD)) && mapfile -t COMPREPLY < <(compgen -W 'on off daemon' -- "$cur")
        return 0
        ;;
      -?*) ;;
      *) return 0 ;; # the command word has been given
    esac
    ((i++))
  done
  # The loop ends past the current word when that is an option's value.
  case $prev in
    -config | --config)
      # "--config=" with the cursor right after "=": the file name is empty.
      [[ $cur == = ]] && cur=
      _lumenwatch_files "$cur"
      return 0
      ;;
    =)
      if [[ $before == -config || $before == --config ]]; then
        _lumenwatch_files "$cur"
      fi
      return 0
      ;;
  esac
  case $cur in
    -config=* | --config=*)
      # COMP_WORDBREAKS without "=": the option and the file are one word.
      local opt=${cur%%=*}
      _lumenwatch_files "${cur#*=}"
      COMPREPLY=("${COMPREPLY[@]/#/$opt=}")
      ;;
    -*) mapfile -t COMPREPLY < <(compgen -W '-config --config -h --help -version --version' -- "$cur") ;;
    *) mapfile -t COMPREPLY < <(compgen -W 'on off daemon' -- "$cur") ;;
  esac
  return 0
}

complete -F _lumenwatch lumenwatch
