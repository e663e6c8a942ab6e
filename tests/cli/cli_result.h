// What the CLI tests keep of one norba run, the small text helpers they
// share, and the fixture that gives each test a directory of its own.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace clitest {

struct Result {
    int status = -1;
    std::string out;
    std::string err;
};

inline std::string read_all(const std::filesystem::path &p)
{
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

inline bool contains(const std::string &text, const std::string &part)
{
    return text.find(part) != std::string::npos;
}

// Runs argv (its first element the program's path) in a child process
// whose HOME is home, with XDG_STATE_HOME unset so that the child keeps its
// state there; standard input reads from in, standard output and error go
// to files in home and come back in the Result.
inline Result run_child(std::vector<std::string> argv, const std::filesystem::path &home,
                        const std::filesystem::path &in = "/dev/null")
{
    std::vector<char *> av;
    for (auto &a : argv)
        av.push_back(a.data());
    av.push_back(nullptr);
    const std::filesystem::path out = home / "stdout", err = home / "stderr";
    const pid_t pid = fork();
    if (pid == 0) {
        setenv("HOME", home.c_str(), 1);
        unsetenv("XDG_STATE_HOME");
        dup2(open(in.c_str(), O_RDONLY), 0);
        dup2(open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 1);
        dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600), 2);
        execv(av[0], av.data());
        _exit(127);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    Result r;
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    r.out = read_all(out);
    r.err = read_all(err);
    return r;
}

// A test with a new temporary directory (dir_), removed after it; norba's
// runs take it as their HOME, and state files and outputs live in it.
class TempDirTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string tmpl = (std::filesystem::temp_directory_path() / "norba-test-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
    }
    void TearDown() override { std::filesystem::remove_all(dir_); }

    std::filesystem::path dir_;
};

}  // namespace clitest
