// An owned POSIX descriptor.
#pragma once

#include <unistd.h>

namespace keyveil {

// Closes a descriptor left open on a failure path. The success path closes
// by hand, so that a failing close can be reported.
class Descriptor {
public:
    explicit Descriptor(int fd) noexcept : fd_(fd) {}
    ~Descriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }

    // Gives the descriptor up to the caller, who then closes it.
    int release() noexcept
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }

    // Closes now and reports whether the kernel accepted it; never retried,
    // since Linux releases the descriptor even when close fails.
    bool close() noexcept
    {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

}  // namespace keyveil
