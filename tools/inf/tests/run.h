// Runs a program to its end, optionally as another uid, with its standard
// output and error captured together.
#pragma once

#include <string>
#include <vector>

struct RunResult {
    int exitCode = -1;  // 128 + signal when killed
    std::string output;
};

RunResult runProgram(const std::string& program, const std::vector<std::string>& args, int uid = -1);

// Writes a file readable by everyone; the path.
std::string writeFile(const std::string& path, const std::string& text);
