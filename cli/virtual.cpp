#include "virtual.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

// GCC says it builds with AddressSanitizer through a macro, clang through
// __has_feature.
#if defined(__SANITIZE_ADDRESS__)
#define NORBA_HAS_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define NORBA_HAS_ASAN 1
#endif
#endif
#ifndef NORBA_HAS_ASAN
#define NORBA_HAS_ASAN 0
#endif

namespace norbacli {

namespace {

// The virtual receiver's library and the environment it reads: the state
// file shared between runs, and the models plugged when that file is new.
constexpr const char *kSimLibrary = "libnorba_sim.so";
constexpr const char *kSimStateVar = "NORBA_SIM_STATE";
constexpr const char *kSimPlugVar = "NORBA_SIM_PLUG";
// Set in the re-executed process: the virtual receiver is loaded.
constexpr const char *kVirtualMarker = "NORBA_CLI_VIRTUAL";

bool is_file(const std::string &path)
{
    struct stat st {};
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string dir_of(const std::string &path)
{
    auto slash = path.rfind('/');
    return slash == std::string::npos ? "." : path.substr(0, slash);
}

// The virtual receiver is installed beside libnorba; in a build tree it
// lies in the sim/ directory next to it.
std::string find_sim_library()
{
    // Looked up rather than taken by address: the address of an imported
    // function may be the executable's own stub.
    void *fn = dlsym(RTLD_DEFAULT, "nb_lib_version");
    Dl_info info{};
    if (!fn || !dladdr(fn, &info) || !info.dli_fname)
        return {};
    std::string dir = dir_of(info.dli_fname);
    for (const std::string &candidate : {dir + "/" + kSimLibrary, dir + "/sim/" + kSimLibrary}) {
        if (is_file(candidate))
            return candidate;
    }
    return {};
}

std::string absolute(const std::string &path)
{
    if (path.empty() || path[0] == '/')
        return path;
    char *cwd = getcwd(nullptr, 0);
    if (!cwd)
        return path;
    std::string r = std::string(cwd) + "/" + path;
    std::free(cwd);
    return r;
}

}  // namespace

std::string state_dir()
{
    if (const char *xdg = std::getenv("XDG_STATE_HOME"); xdg && xdg[0] == '/')
        return std::string(xdg) + "/norba";
    if (const char *home = std::getenv("HOME"); home && *home)
        return std::string(home) + "/.local/state/norba";
    return {};
}

bool make_dirs(const std::string &dir)
{
    for (size_t pos = 1; pos <= dir.size(); ++pos) {
        if (pos != dir.size() && dir[pos] != '/')
            continue;
        std::string part = dir.substr(0, pos);
        if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST)
            return false;
    }
    return true;
}

// Letters, a number, more numbers each after a dot, and an optional variant
// of lower-case letters and digits after a dash: fw4.10, fw4.9.6, bl3.3-x1.
bool valid_model_name(const std::string &model)
{
    auto lower = [](char c) { return c >= 'a' && c <= 'z'; };
    auto digit = [](char c) { return c >= '0' && c <= '9'; };
    size_t i = 0;
    const size_t n = model.size();
    auto run_of = [&](auto is) {
        const size_t from = i;
        while (i < n && is(model[i]))
            ++i;
        return i > from;
    };
    if (!run_of(lower) || !run_of(digit))
        return false;
    while (i < n && model[i] == '.') {
        ++i;
        if (!run_of(digit))
            return false;
    }
    if (i < n && model[i] == '-') {
        ++i;
        if (!run_of([&](char c) { return lower(c) || digit(c); }))
            return false;
    }
    return i == n;
}

bool valid_model_list(const std::string &models)
{
    size_t from = 0;
    for (;;) {
        const size_t comma = models.find(',', from);
        if (!valid_model_name(models.substr(from, comma == std::string::npos ? comma : comma - from)))
            return false;
        if (comma == std::string::npos)
            return true;
        from = comma + 1;
    }
}

std::string default_state_file(const std::string &models)
{
    std::string dir = state_dir();
    if (dir.empty())
        return {};
    // A long list of models (a receiver per room) would make a name longer
    // than a file name may be, with room left for its backups' suffixes:
    // such a list is named by its first model, its length and a hash of it,
    // the same for the same list at every run.
    constexpr size_t kLongest = 160;
    if (models.size() <= kLongest)
        return dir + "/virtual-" + models + ".state";
    uint64_t hash = 14695981039346656037ull;  // FNV-1a
    for (const unsigned char c : models)
        hash = (hash ^ c) * 1099511628211ull;
    const auto count = 1 + std::count(models.begin(), models.end(), ',');
    char tail[64];
    std::snprintf(tail, sizeof tail, "-and-%ld-more-%016llx.state", static_cast<long>(count - 1),
                  static_cast<unsigned long long>(hash));
    return dir + "/virtual-" + models.substr(0, models.find(',')) + tail;
}

bool running_virtual(Session &s)
{
    const char *marker = std::getenv(kVirtualMarker);
    const char *state = std::getenv(kSimStateVar);
    if (!marker || !state)
        return false;
    s.virtual_state = state;
    return true;
}

int check_virtual_state()
{
    // Found at run time: the CLI does not link the virtual receiver.
    using StateError = const char *(*)();
    auto state_error = reinterpret_cast<StateError>(dlsym(RTLD_DEFAULT, "nbsim_state_error"));
    if (state_error) {
        if (const char *why = state_error())
            return fail(kFailed, "the virtual receiver's state file is refused and left as it is: %s", why);
    }
    // The virtual receiver has said why on standard error already.
    auto write_error = reinterpret_cast<StateError>(dlsym(RTLD_DEFAULT, "nbsim_state_write_error"));
    if (write_error && write_error())
        return fail(kFailed, "the virtual receiver did not keep what this command changed");
    return kOk;
}

int exec_virtual(Session &s, char **argv)
{
    std::string sim = find_sim_library();
    if (sim.empty())
        return fail(kFailed, "cannot find the virtual receiver (%s beside libnorba): reinstall norba", kSimLibrary);

    std::string state = s.opt.state_file;
    if (state.empty()) {
        state = default_state_file(s.opt.virtual_model);
        if (state.empty())
            return fail(kFailed, "no place for the virtual receiver's state: set HOME or pass --state FILE");
        if (!make_dirs(dir_of(state)))
            return fail(kFailed, "cannot create %s: %s", dir_of(state).c_str(), std::strerror(errno));
    } else if (access(dir_of(state).c_str(), W_OK | X_OK) != 0) {
        return fail(kFailed, "cannot keep the virtual receiver's state in %s: %s", state.c_str(),
                    std::strerror(errno));
    }
    state = absolute(state);

    std::string preload = sim;
    if (const char *old = std::getenv("LD_PRELOAD"); old && *old)
        preload += std::string(":") + old;
    setenv("LD_PRELOAD", preload.c_str(), 1);
    setenv(kSimStateVar, state.c_str(), 1);
    setenv(kSimPlugVar, s.opt.virtual_model.c_str(), 1);
    setenv(kVirtualMarker, "1", 1);
#if NORBA_HAS_ASAN
    // The preloaded library comes before the sanitizer runtime in the
    // initial library list, which the runtime refuses unless told.
    std::string asan = "verify_asan_link_order=0";
    if (const char *old = std::getenv("ASAN_OPTIONS"); old && *old)
        asan = std::string(old) + ":" + asan;
    setenv("ASAN_OPTIONS", asan.c_str(), 1);
#endif
    std::fflush(nullptr);
    execv("/proc/self/exe", argv);
    return fail(kFailed, "cannot start the virtual receiver: %s", std::strerror(errno));
}

}  // namespace norbacli
