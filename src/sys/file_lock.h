// Runs on one file take turns: an exclusive lock on the whole file, held
// through a descriptor the tool opened itself, for as long as it rewrites
// the file in place.
#pragma once

namespace keyveil {

class FileLock {
public:
    enum class Result {
        locked,    // the lock is held: no other run (nor any program that
                   // takes a POSIX or open-file-description lock on the
                   // file) changes it until release
        unlocked,  // no lock can be had here (no fresh descriptor, or a
                   // filesystem that refuses record locks): run without
        stopped,   // a stop signal (stop_signals.h) came while waiting
    };

    FileLock() = default;
    ~FileLock() { release(); }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;

    // Opens the file `fd` is open on anew (file_behind_fd.h, with `path`) and
    // waits for an exclusive open-file-description lock on all of it. Where
    // a POSIX lock of this very process is in the way (a wrapper's, taken
    // before it exec'd the tool), the lock is a POSIX one of the process
    // instead, which waits only for other processes' locks; that one goes
    // with the first close of any descriptor of the file, so the caller
    // closes none before its run is over. The stop signals must be caught
    // already: one of them ends the wait.
    Result take(int fd, const char* path) noexcept;

    // The tool's own descriptor for the file (read-write where it could be
    // had, else write-only), kept even where no lock could be had; -1 if
    // none.
    int descriptor() const noexcept { return own_; }

    // Lets go of the lock and closes the descriptor; nothing if none.
    void release() noexcept;

private:
    int own_ = -1;
    bool locked_ = false;
    bool posix_ = false;  // the lock is a POSIX lock of the process
};

}  // namespace keyveil
