// Programs run by tests: started with their output read through a pipe, or
// run to their end.
#pragma once

#include <string>
#include <vector>

// A child process with its standard output (and error) read through a pipe.
struct Process {
    explicit Process(const std::vector<std::string> &args);
    Process(const Process &) = delete;
    Process &operator=(const Process &) = delete;
    ~Process();
    // Output until text holds marker, the process ends or ms pass.
    std::string read_until(const std::string &marker, int ms);
    // Exit status (128 + signal when killed).
    int wait();
    void stop();

    int pid = -1;
    int out = -1;
};

// Runs a program to its end: exit status and everything it wrote.
struct Result {
    int status;
    std::string output;
};
Result run(const std::vector<std::string> &args, const std::string &input = "");
