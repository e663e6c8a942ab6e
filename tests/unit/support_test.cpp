// Whole-file buffers, timing, date text, ssprintf and the bit-reversal table.
#include <norba/file_opts.h>
#include <norba/log.h>
#include <norba/timelib.h>
#include <norba/util.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

namespace {

// Collects the E lines of the logger while alive.
class ErrorLog {
public:
    // The old stream and level are saved before the body replaces them, so the destructor can put
    // them back.
    ErrorLog() : saved_stream_(logfds[1]), saved_level_(get_loglevel())
    {
        stream_ = open_memstream(&text_, &len_);
        logfds[1] = stream_;
        set_loglevel(1);
    }
    // The logger gets its own stream back before this one is closed. The buffer is freed last,
    // because fclose may still update text_.
    ~ErrorLog()
    {
        logfds[1] = saved_stream_;
        set_loglevel(saved_level_);
        fclose(stream_);
        free(text_);
    }
    ErrorLog(const ErrorLog &) = delete;
    ErrorLog &operator=(const ErrorLog &) = delete;

    std::string text()
    {
        // open_memstream brings text_ and len_ up to date on a flush or close, so reading them
        // without this could miss output.
        fflush(stream_);
        return std::string(text_, len_);
    }
    // True when the log holds one E line carrying message after its prefix.
    bool has(const std::string &message)
    {
        const std::string t = text();
        // The size check keeps the subtraction below from wrapping. The first "): " must end
        // exactly where message begins, so a second logged line or extra words before the message
        // make this false.
        return t.rfind("[E] ", 0) == 0 && t.size() > message.size() &&
               t.compare(t.size() - message.size(), message.size(), message) == 0 &&
               t.find("): ") + 3 == t.size() - message.size();
    }

private:
    FILE *saved_stream_;
    int saved_level_;
    FILE *stream_ = nullptr;
    char *text_ = nullptr;
    size_t len_ = 0;
};

class FileBuffers : public testing::Test {
protected:
    void SetUp() override
    {
        // mkdtemp writes the final name over the X characters, so this has to be an array.
        char tmpl[] = "/tmp/norba_file_XXXXXX";
        ASSERT_NE(mkdtemp(tmpl), nullptr);
        dir_ = tmpl;
    }
    // rmdir removes just an empty directory, so the files go first. unlink simply fails for names
    // that were never created.
    void TearDown() override
    {
        for (const auto &f : created_)
            unlink(f.c_str());
        rmdir(dir_.c_str());
    }
    // Registers the name for removal without creating the file, so tests should get the names of
    // files they write from here.
    std::string path(const char *name)
    {
        created_.push_back(dir_ + "/" + name);
        return created_.back();
    }
    static bool exists(const std::string &p)
    {
        struct stat st;
        return stat(p.c_str(), &st) == 0;
    }

    std::string dir_;
    std::vector<std::string> created_;
};

TEST_F(FileBuffers, RoundTrip)
{
    const std::string p = path("image.bin");
    // Since 31 is odd, i * 31 modulo 256 runs through all byte values every 256 steps. Zero and
    // newline bytes are therefore included, which text handling would damage.
    std::vector<unsigned char> data(1000);
    for (size_t i = 0; i < data.size(); ++i)
        data[i] = static_cast<unsigned char>(i * 31);
    ASSERT_EQ(buf_to_file(p.c_str(), data.data(), data.size(), "wb"), 1000);

    unsigned char *read = nullptr;
    ASSERT_EQ(file_to_buf(p.c_str(), &read, "rb"), 1000);
    ASSERT_NE(read, nullptr);
    EXPECT_EQ(memcmp(read, data.data(), data.size()), 0);
    free(read);
}

TEST_F(FileBuffers, EmptyFileGivesLengthZeroAndABuffer)
{
    const std::string p = path("empty");
    const unsigned char none = 0;
    ASSERT_EQ(buf_to_file(p.c_str(), &none, 0, "wb"), 0);
    unsigned char *read = nullptr;
    // A length of 0 is a success here, and the caller still has a buffer to free.
    EXPECT_EQ(file_to_buf(p.c_str(), &read, "rb"), 0);
    EXPECT_NE(read, nullptr);
    free(read);
}

TEST_F(FileBuffers, ReadFailures)
{
    const std::string missing = dir_ + "/missing";
    int pipe_fds[2];
    ASSERT_EQ(pipe(pipe_fds), 0);
    // Gives the open pipe a path, which works as long as the descriptor stays open, hence the late
    // close calls.
    const std::string pipe_path = "/proc/self/fd/" + std::to_string(pipe_fds[0]);
    struct Case {
        const char *loc;
        const char *ops;
        ssize_t rc;
        std::string message;
    };
    const Case cases[] = {
        {nullptr, "rb", -14, "invalid file\n"},
        {"x", nullptr, -14, "invalid file\n"},
        {missing.c_str(), "rb", -14, "file " + missing + " not found\n\n"},
        // Only a regular file has contents to read whole: a directory (once
        // an attempt to allocate 2^63 bytes) and a pipe are refused.
        {pipe_path.c_str(), "rb", -14, pipe_path + ": not a regular file\n"},
        {dir_.c_str(), "rb", -14, dir_ + ": not a regular file\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        ErrorLog log;
        // Starts as a non-null address that is never read through, so the null check below proves
        // that the function resets the pointer on failure.
        unsigned char *read = reinterpret_cast<unsigned char *>(&log);
        EXPECT_EQ(file_to_buf(c.loc, &read, c.ops), c.rc);
        EXPECT_EQ(read, nullptr);
        EXPECT_TRUE(log.has(c.message)) << log.text();
    }
    close(pipe_fds[0]);
    close(pipe_fds[1]);
    // Captures whatever the null output pointer causes to be logged; just the return code is
    // checked.
    ErrorLog log;
    EXPECT_EQ(file_to_buf("x", nullptr, "rb"), -14);
}

TEST_F(FileBuffers, WriteFailures)
{
    const std::string p = path("never");
    const std::string unopenable = dir_ + "/no/such/dir";
    const unsigned char data[4] = {1, 2, 3, 4};
    struct Case {
        const char *loc;
        const unsigned char *buf;
        const char *ops;
        std::string message;
    };
    const Case cases[] = {
        {nullptr, data, "wb", "file (NULL) could not be opened\n"},
        {p.c_str(), nullptr, "wb", "invalid buffer\n"},
        {p.c_str(), data, nullptr, "invalid file operations\n"},
        {unopenable.c_str(), data, "wb", "file " + unopenable + " could not be opened\n"},
        // The buffered bytes fail only when the stream is closed.
        {"/dev/full", data, "wb", "file could not be saved\n"},
    };
    for (const auto &c : cases) {
        SCOPED_TRACE(c.message);
        ErrorLog log;
        EXPECT_EQ(buf_to_file(c.loc, c.buf, sizeof data, c.ops), -9);
        EXPECT_TRUE(log.has(c.message)) << log.text();
    }
    // Rows with a null buffer or null operations use this path, so arguments must be checked
    // before the file is opened and created.
    EXPECT_FALSE(exists(p));
}

TEST(Timing, ElapsedFromAPastStart)
{
    struct timeval start;
    gettimeofday(&start, nullptr);
    // Moving the start back 1000 seconds gives at least 1000000000 microseconds without sleeping.
    // The larger limit is 100000 seconds, far beyond what the test can take.
    start.tv_sec -= 1000;
    EXPECT_GE(time_elapsed_us(&start), 1000000000u);
    EXPECT_EQ(time_has_elapsed_us(&start, 1000000000u), 1);
    EXPECT_EQ(time_has_elapsed_us(&start, 100000000000u), 0);
    EXPECT_EQ(time_has_elapsed_us(&start, 0), 1);
}

TEST(Timing, TimestampIsTimeOfHour)
{
    const float t = get_tstamp();
    EXPECT_GE(t, 0.0f);
    EXPECT_LT(t, 6000.0f);
    // The value reads as minutes times 100 plus seconds. For 5942.5 the integer steps give 5900,
    // leaving 42.5 seconds, which must be below 60.
    EXPECT_LT(t - static_cast<float>(static_cast<int>(t) / 100 * 100), 60.0f);
}

class DateText : public testing::Test {
protected:
    void SetUp() override
    {
        // The value is copied into a string because setenv may invalidate the pointer from getenv.
        // had_tz_ keeps an unset TZ apart from an empty one.
        const char *tz = getenv("TZ");
        had_tz_ = tz != nullptr;
        if (tz)
            saved_tz_ = tz;
        setenv("TZ", "UTC0", 1);
        // Makes the C library take up the new zone, so the expected texts do not depend on the
        // machine.
        tzset();
    }
    void TearDown() override
    {
        if (had_tz_)
            setenv("TZ", saved_tz_.c_str(), 1);
        else
            unsetenv("TZ");
        tzset();
    }

private:
    bool had_tz_ = false;
    std::string saved_tz_;
};

TEST_F(DateText, Formats)
{
    char date[30];
    epoch_to_date(1614953220u, date, sizeof date);
    EXPECT_STREQ(date, "Mar 05 14:07 2021");
    // The largest 32-bit value lands in 2106; read as a signed number it would be -1, just before
    // 1970.
    epoch_to_date(0xFFFFFFFFu, date, sizeof date);
    EXPECT_STREQ(date, "Feb 07 06:28 2106");
}

TEST_F(DateText, RejectsBadBuffers)
{
    char date[30];
    memset(date, 'x', sizeof date);
    {
        ErrorLog log;
        // One byte short of the 30 that the Formats test uses successfully. The buffer must stay
        // untouched, as the 'x' check shows.
        epoch_to_date(0, date, 29);
        EXPECT_TRUE(log.has("date string not large enough\n")) << log.text();
    }
    EXPECT_EQ(date[0], 'x');
    ErrorLog log;
    epoch_to_date(0, nullptr, 30);
    EXPECT_TRUE(log.has("pointer to string invalid\n")) << log.text();
}

TEST(Ssprintf, TruncatesAndTerminates)
{
    char out[16];
    memset(out, 'x', sizeof out);
    // The size includes the terminator, so 8 leaves room for 7 characters and out[8] keeps its
    // 'x'.
    ssprintf(out, 8, "%s", "abcdefghijklmnopqrst");
    EXPECT_STREQ(out, "abcdefg");
    EXPECT_EQ(out[8], 'x');

    ssprintf(out, sizeof out, "%d-%02x", 42, 10);
    EXPECT_STREQ(out, "42-0a");

    // With size 1 there is room for the terminator alone, and with size 0 nothing may be written
    // at all.
    ssprintf(out, 1, "%s", "abc");
    EXPECT_EQ(out[0], '\0');

    out[0] = 'y';
    ssprintf(out, 0, "%s", "abc");
    EXPECT_EQ(out[0], 'y');
}

TEST(BitReversal, Table)
{
    EXPECT_EQ(lookup[0x00], 0x00);
    EXPECT_EQ(lookup[0x01], 0x80);
    EXPECT_EQ(lookup[0x02], 0x40);
    EXPECT_EQ(lookup[0xF0], 0x0F);
    EXPECT_EQ(lookup[0xFF], 0xFF);
    // Reversing the bits twice restores the byte, which checks all 256 entries without a second
    // table: 0x01 gives 0x80, and 0x80 must give 0x01.
    for (unsigned i = 0; i < 256; ++i)
        EXPECT_EQ(lookup[lookup[i]], i);
}

}  // namespace
