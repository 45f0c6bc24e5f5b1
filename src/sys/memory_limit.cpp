/*
 * Compares a length with a tenth of the smaller of physical memory and the cgroup limits.
 * large_beside_memory gets the machine's size from sysconf, then cgroup_memory_limit parses the
 * cgroup list and has number_in read one number from each limit file it names. kNoLimit is the
 * largest 64-bit value, so std::min drops it against a real limit, and a file that is absent or
 * holds no number lowers nothing.
 */
#include "memory_limit.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <unistd.h>

namespace keyveil {

namespace {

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
        // An empty key compares zero characters and so matches the first line, which is how
        // memory.max is read.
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

}  // namespace

std::uint64_t cgroup_memory_limit(const char* cgroups, const char* root) noexcept
{
    std::FILE* f = std::fopen(cgroups, "re");
    if (f == nullptr)
        return kNoLimit;
    std::uint64_t limit = kNoLimit;
    char line[4096];
    char path[4096 + 4096 + 64];
    while (std::fgets(line, sizeof line, f) != nullptr) {
        line[std::strcspn(line, "\n")] = '\0';
        // A line has the form ID:controllers:group, so "4:cpu,memory:/a" splits into "4",
        // "cpu,memory" and "/a". A group with ".." in it is skipped, as it would lead out of root.
        char* controllers = std::strchr(line, ':');
        char* group = controllers == nullptr ? nullptr : std::strchr(controllers + 1, ':');
        if (group == nullptr || std::strstr(group, "..") != nullptr)
            continue;
        *group++ = '\0';
        *controllers++ = '\0';  // line is now the hierarchy ID alone
        if (*controllers == '\0' && std::strcmp(line, "0") == 0) {
            // v2: from the group up to the root, whose own file is absent.
            for (std::size_t end = std::strlen(group); end > 0;) {
                // For group "/a/b", end goes 4, 2, 0: this reads /a/b/memory.max, then
                // /a/memory.max.
                std::snprintf(path, sizeof path, "%s%.*s/memory.max", root, static_cast<int>(end),
                              group);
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
            // The name ends at a comma, not a null, so the length is checked too; a longer name
            // that begins with "memory" does not match.
            if (length == 6 && std::strncmp(name, "memory", 6) == 0) {
                std::snprintf(path, sizeof path, "%s/memory%s/memory.stat", root, group);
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

bool large_beside_memory(std::uint64_t length) noexcept
{
    const long pages = ::sysconf(_SC_PHYS_PAGES);
    const long page = ::sysconf(_SC_PAGESIZE);
    std::uint64_t memory =
        pages > 0 && page > 0 ? static_cast<std::uint64_t>(pages) * static_cast<std::uint64_t>(page)
                              : kNoLimit;
    memory = std::min(memory, cgroup_memory_limit("/proc/self/cgroup", "/sys/fs/cgroup"));
    // The division rounds down: with 1005 bytes of memory, 100 is not large and 101 is.
    return memory != kNoLimit && length > memory / 10;
}

}  // namespace keyveil
