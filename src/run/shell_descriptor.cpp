/*
 * Recognises a descriptor's path by its spelling alone, then asks the kernel how that descriptor
 * is open, and duplicates it on request. A number of 0 or more with usable false makes open_named
 * fail rather than open the path.
 */
#include "shell_descriptor.h"

#include <cstring>
#include <fcntl.h>

namespace keyveil {

namespace {

// Decimal digits only, no sign and no leading zero (the kernel's own
// /proc/self/fd lookup takes no other spelling), and small enough for an int.
int parse_number(const char* digits) noexcept
{
    const std::size_t length = std::strlen(digits);
    // Nine digits reach at most 999999999, so the sum below cannot overflow an int; "07" and an
    // empty rest give -1.
    if (length == 0 || length > 9 || (digits[0] == '0' && length > 1))
        return -1;
    int n = 0;
    for (const char* p = digits; *p != '\0'; ++p) {
        if (*p < '0' || *p > '9')
            return -1;
        n = n * 10 + (*p - '0');
    }
    return n;
}

const char* after_prefix(const char* path, const char* prefix) noexcept
{
    const std::size_t length = std::strlen(prefix);
    return std::strncmp(path, prefix, length) == 0 ? path + length : nullptr;
}

}  // namespace

int named_descriptor(const char* path) noexcept
{
    if (std::strcmp(path, "/dev/stdin") == 0)
        return 0;
    if (std::strcmp(path, "/dev/stdout") == 0)
        return 1;
    if (std::strcmp(path, "/dev/stderr") == 0)
        return 2;
    static const char* const prefixes[] = {"/dev/fd/", "/proc/self/fd/"};
    for (const char* prefix : prefixes)
        if (const char* rest = after_prefix(path, prefix))
            return parse_number(rest);
    return -1;
}

ShellDescriptor look_up_descriptor(const char* path, bool for_writing) noexcept
{
    ShellDescriptor found;
    found.number = named_descriptor(path);
    if (found.number < 0)
        return found;
    const int flags = ::fcntl(found.number, F_GETFL);
    // An O_PATH descriptor answers F_GETFL too, but its access bits are zero, which would pass for
    // O_RDONLY although it cannot be read.
    if (flags < 0 || (flags & O_PATH) != 0)
        return found;
    const int access = flags & O_ACCMODE;
    found.usable = access == O_RDWR || access == (for_writing ? O_WRONLY : O_RDONLY);
    return found;
}

int reuse_descriptor(const ShellDescriptor& found) noexcept
{
    // The 3 keeps the duplicate off numbers 0 to 2 even where one is closed; closing it leaves the
    // shell's own descriptor open.
    return found.usable ? ::fcntl(found.number, F_DUPFD_CLOEXEC, 3) : -1;
}

}  // namespace keyveil
