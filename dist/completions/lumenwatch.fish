# fish completion for lumenwatch(1): the options -config/--config (with a file
# name after it), -h/--help and -version/--version, then one command word. Options are read only
# before the command word, and "--" ends them.

# True while no command word has been given; "--" ends the options, and the
# word after it is the command word.
function __lumenwatch_before_command
    set -l tokens (commandline -opc)
    set -e tokens[1]
    set -l value 0
    set -l dashes 0
    for t in $tokens
        if test $dashes = 1
            return 1
        end
        if test $value = 1
            set value 0
            continue
        end
        switch $t
            case -config --config
                set value 1
            case --
                set dashes 1
            case '-*'
            case '*'
                return 1
        end
    end
    return 0
end

# True after "--", where only the command word may follow.
function __lumenwatch_after_dashes
    contains -- -- (commandline -opc)
end

complete -c lumenwatch -f
complete -c lumenwatch -n '__lumenwatch_before_command; and not __lumenwatch_after_dashes' -o config -l config -r -F -d 'path to config file'
complete -c lumenwatch -n '__lumenwatch_before_command; and not __lumenwatch_after_dashes' -s h -l help -d 'write the option listing and exit'
complete -c lumenwatch -n '__lumenwatch_before_command; and not __lumenwatch_after_dashes' -o version -l version -d 'print the version and exit'
complete -c lumenwatch -n __lumenwatch_before_command -a on -d 'switch every enabled output on once'
complete -c lumenwatch -n __lumenwatch_before_command -a off -d 'switch every enabled output off once'
complete -c lumenwatch -n __lumenwatch_before_command -a daemon -d 'follow the display and sleep'
