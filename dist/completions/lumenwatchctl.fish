# fish completion for lumenwatchctl(1): the command words, --json and
# --follow with status, --who and --why and then a command line after pause,
# and --help and --version.

function __lumenwatchctl_command_word
    for t in (commandline -opc)[2..-1]
        switch $t
            case status on off pause
                echo $t
                return 0
        end
    end
    return 1
end

# True when the command word given is $argv[1].
function __lumenwatchctl_command_is
    set -l word (__lumenwatchctl_command_word)
    and test "$word" = $argv[1]
end

# True once pause has its command: the rest is that command's own line.
function __lumenwatchctl_paused_command
    set -l tokens (commandline -opc)
    set -l seen 0
    set -l value 0
    for t in $tokens[2..-1]
        if test $seen = 0
            test $t = pause; and set seen 1
            continue
        end
        if test $value = 1
            set value 0
            continue
        end
        switch $t
            case --who --why
                set value 1
            case '--who=*' '--why=*'
            case --
                return 0
            case '*'
                return 0
        end
    end
    return 1
end

complete -c lumenwatchctl -f
complete -c lumenwatchctl -n 'not __lumenwatchctl_command_word' -a status -d "show the daemon's state"
complete -c lumenwatchctl -n 'not __lumenwatchctl_command_word' -a on -d 'switch the lights on now'
complete -c lumenwatchctl -n 'not __lumenwatchctl_command_word' -a off -d 'switch the lights off now'
complete -c lumenwatchctl -n 'not __lumenwatchctl_command_word' -a pause -d 'hold display events back while a command runs'
complete -c lumenwatchctl -n 'not __lumenwatchctl_command_word' -l help -d 'write the usage and exit'
complete -c lumenwatchctl -n 'not __lumenwatchctl_command_word' -l version -d 'print the version and exit'
complete -c lumenwatchctl -n 'not __lumenwatchctl_command_word; or __lumenwatchctl_command_is status' -l json -d 'one JSON object'
complete -c lumenwatchctl -n 'not __lumenwatchctl_command_word; or __lumenwatchctl_command_is status' -l follow -d 'a line at every change'
complete -c lumenwatchctl -n '__lumenwatchctl_command_is pause; and not __lumenwatchctl_paused_command' -l who -x -d 'who holds the pause'
complete -c lumenwatchctl -n '__lumenwatchctl_command_is pause; and not __lumenwatchctl_paused_command' -l why -x -d 'why it is held'
complete -c lumenwatchctl -n '__lumenwatchctl_command_is pause; and not __lumenwatchctl_paused_command' -a '(__fish_complete_command)'
complete -c lumenwatchctl -n __lumenwatchctl_paused_command -a '(__fish_complete_subcommand --fcs-skip=2)'
