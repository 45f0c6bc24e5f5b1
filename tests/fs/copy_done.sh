# Sourced by tests/fs/filesystems.sh and bench/swap_trials.sh (POSIX sh).

# copy_done PID FILE: waits until process PID holds an unnamed copy in
# FILE's directory (in /proc/PID/fd as "DIR/#N (deleted)") as large as FILE,
# which is when rewriting FILE in place has written its whole copy; false if
# PID ends first.
copy_done() {
    copy_size=$(stat -c %s "$2")
    copy_dir=$(dirname "$2")
    while kill -0 "$1" 2>/dev/null; do
        for copy_fd in /proc/"$1"/fd/*; do
            case $(readlink "$copy_fd" 2>/dev/null) in
            "$copy_dir"/*" (deleted)") [ "$(stat -Lc %s "$copy_fd" 2>/dev/null)" = "$copy_size" ] && return 0 ;;
            esac
        done
    done
    return 1
}
