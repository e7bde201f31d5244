/*
 * Starts test programs with posix_spawnp, with their standard output and error both joined to one
 * pipe whose read end the parent keeps. Process holds a running child: read_until polls that pipe
 * against a deadline, wait reaps the child, and stop (also run by the destructor) sends SIGTERM,
 * reaps and closes the pipe. run instead feeds optional input through a second pipe, reads the
 * output until end of file and then reaps the child. Exit codes come back as the child's status,
 * or 128 plus the signal number when a signal ended it.
 */
#include "support/child_process.h"

#include <chrono>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

// An in below zero leaves standard input inherited; out becomes both standard output and standard
// error.
pid_t spawn(const std::vector<std::string> &args, int in, int out) {
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (in >= 0) posix_spawn_file_actions_adddup2(&actions, in, STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out, STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, out, STDERR_FILENO);
    std::vector<char *> argv;
    for (const std::string &arg : args)
        argv.push_back(const_cast<char *>(arg.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    // posix_spawnp searches PATH for argv[0]; its failure is mapped to pid -1, which wait, stop
    // and run treat as no child.
    if (posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    return pid;
}

} // namespace

Process::Process(const std::vector<std::string> &args) {
    int fds[2];
    // O_CLOEXEC keeps the pipe out of other children; the dup2 action still gives this child its
    // own copy.
    if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid = spawn(args, -1, fds[1]);
    // The parent closes its write end so that the read end sees end of file once the child and its
    // descendants have closed theirs.
    close(fds[1]);
    out = fds[0];
}

Process::~Process() { stop(); }

std::string Process::read_until(const std::string &marker, int ms) {
    std::string text;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (text.find(marker) == std::string::npos) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        pollfd p{out, POLLIN, 0};
        // Stops on timeout, poll error or an expired deadline; whatever was read is returned even
        // without the marker.
        if (left.count() <= 0 || poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
        char buf[512];
        ssize_t n = read(out, buf, sizeof buf);
        if (n <= 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    return text;
}

int Process::wait() {
    int status = 0;
    if (pid < 0 || waitpid(pid, &status, 0) != pid) return -1;
    // Clearing pid keeps a later stop from signalling a process id that has already been reaped.
    pid = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

void Process::stop() {
    if (pid > 0) {
        kill(pid, SIGTERM);
        wait();
    }
    if (out >= 0) close(out);
    out = -1;
}

Result run(const std::vector<std::string> &args, const std::string &input) {
    signal(SIGPIPE, SIG_IGN); // the child may end before it reads its input
    int out[2], in[2];
    if (pipe2(out, O_CLOEXEC) != 0 || pipe2(in, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    pid_t pid = spawn(args, in[0], out[1]);
    close(in[0]);
    close(out[1]);
    // Small inputs only: they fit the pipe.
    if (!input.empty()) {
        ssize_t written = write(in[1], input.data(), input.size());
        (void)written; // a program that does not read its input sees the pipe end
    }
    close(in[1]);
    Result result{-1, ""};
    char buf[4096];
    ssize_t n;
    while ((n = read(out[0], buf, sizeof buf)) > 0)
        result.output.append(buf, static_cast<size_t>(n));
    close(out[0]);
    int status = 0;
    if (pid > 0 && waitpid(pid, &status, 0) == pid)
        result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    return result;
}
