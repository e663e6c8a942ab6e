#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace norbacli {

std::string read_input_file(const std::string &path, std::size_t max_bytes, std::vector<unsigned char> &data)
{
    data.clear();
    // Non-blocking, so that opening a FIFO does not wait for a writer.
    const int fd = open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return std::strerror(errno);
    struct Close {
        int fd;
        ~Close() { close(fd); }
    } closer{fd};

    struct stat st {};
    if (fstat(fd, &st) != 0)
        return std::strerror(errno);
    if (!S_ISREG(st.st_mode))
        return "not a regular file";
    auto too_large = [max_bytes](unsigned long long size) {
        return "too large (" + std::to_string(size) + " bytes, at most " + std::to_string(max_bytes) + ")";
    };
    if (static_cast<unsigned long long>(st.st_size) > max_bytes)
        return too_large(static_cast<unsigned long long>(st.st_size));

    // Read to the size the file has, with room for one byte more: a file
    // that grew meanwhile is read on, up to one byte past the bound.
    data.resize(static_cast<std::size_t>(st.st_size) + 1);
    std::size_t got = 0;
    for (;;) {
        if (got == data.size()) {
            if (data.size() > max_bytes)
                break;
            data.resize(std::min(data.size() * 2, max_bytes + 1));
        }
        const ssize_t n = read(fd, data.data() + got, data.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            const int err = errno;
            data.clear();
            return std::strerror(err);
        }
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    if (got > max_bytes) {
        data.clear();
        return too_large(got);
    }
    data.resize(got);
    return {};
}

std::string base_name(const std::string &path)
{
    const auto slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string dir_name(const std::string &path)
{
    const auto slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace norbacli
