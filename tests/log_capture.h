// Captures what the library logs (all levels) into a string for a test.
#pragma once

#include <norba/log.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace nbtest {

// Points every log level's stream at one memory buffer for the object's lifetime and sets the
// threshold, then puts both back on destruction. Captures may be nested, but must end in reverse
// order, as each restores what it found.
class LogCapture {
public:
    explicit LogCapture(int level = 5) : saved_level_(get_loglevel())
    {
        stream_ = open_memstream(&buf_, &size_);
        for (int i = 0; i < NB_LOG_LEVELS; ++i) {
            saved_[i] = logfds[i];
            logfds[i] = stream_;
        }
        set_loglevel(level);
    }
    ~LogCapture()
    {
        for (int i = 0; i < NB_LOG_LEVELS; ++i)
            logfds[i] = saved_[i];
        set_loglevel(saved_level_);
        // Closing still writes to the buffer, so it is freed only afterwards.
        std::fclose(stream_);
        std::free(buf_);
    }
    LogCapture(const LogCapture &) = delete;
    LogCapture &operator=(const LogCapture &) = delete;

    std::string text()
    {
        // A memory stream updates buf_ and size_ only on a flush or close.
        std::fflush(stream_);
        return std::string(buf_, size_);
    }
    bool contains(const std::string &needle) { return text().find(needle) != std::string::npos; }

private:
    int saved_level_;
    FILE *saved_[NB_LOG_LEVELS] = {};
    FILE *stream_ = nullptr;
    char *buf_ = nullptr;
    size_t size_ = 0;
};

}  // namespace nbtest
