// A child process that a test or bench starts: a server or a client tool
// found on PATH, its standard error appended to a file.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

namespace clitest {

// A child process, ended (SIGTERM, then waited for) when it goes.
struct Child {
    pid_t pid = -1;
    int out = -1;  // its standard output, when piped

    void start(std::vector<std::string> argv, const std::filesystem::path &err, bool pipe_out = false,
               std::vector<std::string> env = {})
    {
        int p[2] = {-1, -1};
        if (pipe_out && pipe2(p, O_CLOEXEC) != 0)
            return;
        pid = fork();
        if (pid == 0) {
            for (auto &e : env)
                putenv(e.data());
            std::vector<char *> av;
            for (auto &a : argv)
                av.push_back(a.data());
            av.push_back(nullptr);
            dup2(open("/dev/null", O_RDONLY), 0);
            dup2(pipe_out ? p[1] : open("/dev/null", O_WRONLY), 1);
            dup2(open(err.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600), 2);
            execvp(av[0], av.data());
            _exit(127);
        }
        if (pipe_out) {
            close(p[1]);
            out = p[0];
        }
    }
    // Waits for its end: its exit status.
    int wait()
    {
        int status = 0;
        waitpid(pid, &status, 0);
        pid = -1;
        return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    }
    void stop()
    {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
        pid = -1;
        if (out >= 0)
            close(out);
        out = -1;
    }
    ~Child() { stop(); }
};

}  // namespace clitest
