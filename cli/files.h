// Files the user names on the command line (configurations, firmware
// images, code files): read whole, and only when they can be.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace norbacli {

// Reads the whole file at path into data. The file must be a regular file
// of at most max_bytes: a directory, a device such as /dev/zero or a FIFO
// nobody writes would otherwise fail late, never end or block. Returns an
// empty string, or why the file was not read, for "cannot read FILE: ...":
// the system's error text, "not a regular file" or "too large (...)".
std::string read_input_file(const std::string &path, std::size_t max_bytes, std::vector<unsigned char> &data);

// A path's last name, and the directory it is in ("." for a bare name, "/"
// for one right under the root).
std::string base_name(const std::string &path);
std::string dir_name(const std::string &path);

}  // namespace norbacli
