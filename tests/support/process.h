// Runs a program with arguments and a given standard input, and collects
// its standard output, standard error and exit status.
#pragma once

#include <string>
#include <vector>

namespace guest {

struct Finished {
    int status;  // exit status, or 128 + signal
    std::string out, err;
};

Finished run_process(const std::string& program, const std::vector<std::string>& args,
                     const std::string& input = "", const std::string& cwd = "");

}  // namespace guest
