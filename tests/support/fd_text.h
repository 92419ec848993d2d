// Everything a descriptor (a pipe from a child, a file) gives until its end, as text.
#pragma once
#include <unistd.h>

#include <string>

// Reads until end of file or an error; the caller keeps and closes `fd`.
inline std::string read_to_end(int fd) {
    std::string text;
    char buf[4096];
    ssize_t n;
    while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
    return text;
}
