// Logging macros used inside the libraries.
//
// Every line starts with "[L] <source path> <function>(<line>): ". The
// source path (for example lib/libtransport/transport) comes from NB_SRC,
// which the build defines for each source file.
#pragma once

#include <norba/log.h>

#ifndef NB_SRC
#error "NB_SRC must be defined by the build"
#endif

#define NB_LOG_AT(level, letter, fmt, ...) \
    _log(level, "[" letter "] %s %s(%d): " fmt, NB_SRC, __func__, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

#define LOGE(fmt, ...) NB_LOG_AT(1, "E", fmt __VA_OPT__(, ) __VA_ARGS__)
#define LOGW(fmt, ...) NB_LOG_AT(2, "W", fmt __VA_OPT__(, ) __VA_ARGS__)
#define LOGI(fmt, ...) NB_LOG_AT(3, "I", fmt __VA_OPT__(, ) __VA_ARGS__)
#define LOGD(fmt, ...) NB_LOG_AT(4, "D", fmt __VA_OPT__(, ) __VA_ARGS__)
#define LOGV(fmt, ...) NB_LOG_AT(5, "V", fmt __VA_OPT__(, ) __VA_ARGS__)

// Same as above with the function name given by the caller, for shared
// helpers that log on behalf of an exported front.
#define NB_LOG_FN(level, letter, fn, fmt, ...) \
    _log(level, "[" letter "] %s %s(%d): " fmt, NB_SRC, fn, __LINE__ __VA_OPT__(, ) __VA_ARGS__)

#ifdef __cplusplus
namespace norba {

// Silences the logger for commands the receiver cannot answer because it
// restarts or detaches first; the threshold is restored on every path.
class QuietSection {
public:
    QuietSection() : saved_(get_loglevel()) { set_loglevel(0); }
    ~QuietSection() { set_loglevel(saved_); }
    QuietSection(const QuietSection &) = delete;
    QuietSection &operator=(const QuietSection &) = delete;

private:
    int saved_;
};

}  // namespace norba
#endif
