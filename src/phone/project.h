// A script and the modules of its own that it requires: what a Run takes along so that the
// phone, which keeps one uploaded file, runs the project as Lua runs it from its folder.
//
// Found: every `require` whose argument is one literal string, in the script and, in turn,
// in each module found, resolved against the script's folder with "?.lua" and then
// "?/init.lua" (dots are folder separators). A name with no file there is the phone's own
// (its built-in modules) and is left to it; a computed argument is left alone too.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace zorulua {

inline constexpr std::size_t kMaxProjectBytes = 16u << 20;  // the script and its modules
inline constexpr std::size_t kMaxProjectModules = 256;

struct ProjectModule {
  std::string path;                // beside the script, "/"-separated: "ui/button.lua"
  std::vector<std::string> names;  // the names that require it by: "ui.button"
  std::string text;                // the file's bytes
};

struct Project {
  std::vector<ProjectModule> modules;  // in the order they were found
  std::string error;                   // the output line of a project that cannot travel
};

// The literal names that a Lua text passes to require, in order, each once: require "a",
// require 'a', require [[a]], require [==[a]==], require("a"); not in comments or strings,
// not a field or method called require.
std::vector<std::string> FindRequires(std::string_view source);

// The modules that the script at scriptPath (its bytes already read) requires from its own
// folder, to any depth, each once. A module that cannot be read, one whose file lies outside
// the folder (through a symbolic link), and a project beyond the bounds above give an error.
Project ReadProject(const std::string& scriptPath, std::string_view scriptBytes);

// The line that says what travels: "模块: helper.lua, ui/button.lua".
std::string ModulesLine(const std::vector<ProjectModule>& modules);
// The line of a Run whose upload leaves the modules behind ("错误回传=0").
std::string ModulesStayLine(const std::vector<ProjectModule>& modules);
// The module paths joined by "\n", as the last Run's modules are kept for the output window.
std::string ModulePathList(const std::vector<ProjectModule>& modules);

// Lua text, to run after the log prelude and before the script, that compiles each module
// under its own chunk name ("@ui/button.lua") and registers it in package.preload under each
// of its names, so that the phone's require finds it first and caches it as usual. Empty for
// no modules.
std::string PreloadSection(const std::vector<ProjectModule>& modules);

}  // namespace zorulua
