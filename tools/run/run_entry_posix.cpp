/*
 * Passes the command line, program name included, unchanged to RunProgram.
 */
#include <string>
#include <vector>

#include "run_main.h"

int main(int argc, char** argv) { return RunProgram(std::vector<std::string>(argv, argv + argc)); }
