// The runner behind each platform's entry, which hands it the command line as UTF-8.
#pragma once
#include <string>
#include <vector>

// The whole program: arguments (the program's name first), the exit status back.
int RunProgram(const std::vector<std::string>& args);
