#include "write_behind.h"

#include "helper_thread.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

namespace keyveil {

namespace {

constexpr std::uint64_t kNoLimit = ~std::uint64_t{0};

// How far the writer gets before the follower is woken again.
constexpr std::uint64_t kStep = 4 * 1024 * 1024;

// The first number after `key` at the start of a line of the small file
// at `path`, or kNoLimit (also for a value such as "max").
std::uint64_t number_in(const char* path, const char* key) noexcept
{
    std::FILE* f = std::fopen(path, "re");
    if (f == nullptr)
        return kNoLimit;
    char line[256];
    std::uint64_t value = kNoLimit;
    const std::size_t key_length = std::strlen(key);
    while (std::fgets(line, sizeof line, f) != nullptr) {
        if (std::strncmp(line, key, key_length) != 0)
            continue;
        char* end = nullptr;
        const unsigned long long v = std::strtoull(line + key_length, &end, 10);
        if (end != line + key_length)
            value = static_cast<std::uint64_t>(v);
        break;
    }
    std::fclose(f);
    return value;
}

// The lowest memory limit over this process's cgroup and its parents:
// cgroup v2 has one memory.max per level; v1 reports the limit in force,
// its parents' included, as memory.stat's hierarchical_memory_limit.
// Plain C strings: the binary links nothing but libc.
std::uint64_t cgroup_limit() noexcept
{
    std::FILE* f = std::fopen("/proc/self/cgroup", "re");
    if (f == nullptr)
        return kNoLimit;
    std::uint64_t limit = kNoLimit;
    char line[4096];
    char path[4096 + 64];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        line[std::strcspn(line, "\n")] = '\0';
        char* controllers = std::strchr(line, ':');
        char* group = controllers == nullptr ? nullptr : std::strchr(controllers + 1, ':');
        if (group == nullptr || std::strstr(group, "..") != nullptr)
            continue;
        *group++ = '\0';
        ++controllers;
        if (*controllers == '\0' && std::strcmp(line, "0") == 0) {
            // v2: from the group up to the root, whose own file is absent.
            for (std::size_t end = std::strlen(group); end > 0;) {
                std::snprintf(path, sizeof path, "/sys/fs/cgroup%.*s/memory.max", static_cast<int>(end), group);
                limit = std::min(limit, number_in(path, ""));
                while (end > 0 && group[end - 1] != '/')
                    --end;
                if (end > 0)
                    --end;  // past the '/'
            }
            continue;
        }
        for (char* name = controllers; *name != '\0';) {
            const std::size_t length = std::strcspn(name, ",");
            if (length == 6 && std::strncmp(name, "memory", 6) == 0) {
                std::snprintf(path, sizeof path, "/sys/fs/cgroup/memory%s/memory.stat", group);
                limit = std::min(limit, number_in(path, "hierarchical_memory_limit "));
            }
            name += length;
            if (*name == ',')
                ++name;
        }
    }
    std::fclose(f);
    return limit;
}

}  // namespace

bool large_beside_memory(std::uint64_t length) noexcept
{
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    std::uint64_t memory = pages > 0 && page > 0
                               ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page)
                               : kNoLimit;
    memory = std::min(memory, cgroup_limit());
    return memory != kNoLimit && length > memory / 10;
}

WriteBehind::WriteBehind(int fd, std::uint64_t from) noexcept
    : fd_(fd), started_(from), dropped_(from), end_(from), followed_(from)
{
    follower_ = usable_cores() > 1 && start_helper_thread(id_, follow, this);
}

WriteBehind::~WriteBehind()
{
    if (!follower_)
        return;
    pthread_mutex_lock(&lock_);
    over_ = true;
    pthread_cond_signal(&moved_);
    pthread_mutex_unlock(&lock_);
    ::pthread_join(id_, nullptr);
}

void WriteBehind::wrote(std::uint64_t end) noexcept
{
    if (!follower_) {
        catch_up(end);
        return;
    }
    pthread_mutex_lock(&lock_);
    end_ = end;
    // Woken a few blocks at a time, the follower costs few switches.
    if (waiting_ && end >= followed_ + kStep)
        pthread_cond_signal(&moved_);
    pthread_mutex_unlock(&lock_);
}

void* WriteBehind::follow(void* self) noexcept
{
    auto& w = *static_cast<WriteBehind*>(self);
    pthread_mutex_lock(&w.lock_);
    while (!w.over_) {
        const std::uint64_t end = w.end_;
        if (end < w.followed_ + kStep) {
            w.waiting_ = true;
            pthread_cond_wait(&w.moved_, &w.lock_);
            w.waiting_ = false;
            continue;
        }
        pthread_mutex_unlock(&w.lock_);
        w.catch_up(end);
        pthread_mutex_lock(&w.lock_);
        w.followed_ = end;
    }
    // What the writer wrote since the last wake is followed as well, so
    // that no more than the two windows stay behind.
    const std::uint64_t end = w.end_;
    pthread_mutex_unlock(&w.lock_);
    w.catch_up(end);
    return nullptr;
}

void WriteBehind::catch_up(std::uint64_t end) noexcept
{
    if (end > started_ + kWindow) {
        const std::uint64_t to = end - kWindow;
        (void)::sync_file_range(fd_, static_cast<off_t>(started_), static_cast<off_t>(to - started_),
                                SYNC_FILE_RANGE_WRITE);
        started_ = to;
    }
    if (end > dropped_ + 2 * kWindow) {
        // Its write-back started a window ago: waiting is short, and only
        // clean pages can be let go.
        const std::uint64_t to = end - 2 * kWindow;
        const auto at = static_cast<off_t>(dropped_);
        const auto length = static_cast<off_t>(to - dropped_);
        (void)::sync_file_range(fd_, at, length,
                                SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER);
        (void)::posix_fadvise(fd_, at, length, POSIX_FADV_DONTNEED);
        dropped_ = to;
    }
}

}  // namespace keyveil
