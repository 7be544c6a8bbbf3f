# asio (standalone) and nlohmann/json are header-only: this finds their folders and hands them
# to the compiler through zorulua_flags.
#
# Both are looked for with find_path in the toolchain's own prefixes first (a native build:
# the system prefixes, e.g. MSYS2's /mingw64/include from mingw-w64-x86_64-asio and
# mingw-w64-x86_64-nlohmann-json; a cross build: CMAKE_FIND_ROOT_PATH) and in
# ZORULUA_HEADER_PATHS. A folder the compiler searches anyway adds nothing.
#
# A cross build may take them from the build machine instead (Debian's /usr/include, from
# libasio-dev and nlohmann-json3-dev, for mingw-w64). That folder also holds the build
# machine's C library, which must never meet the target's (even searched last, the C++
# library's #include_next reaches it), so only the two libraries' own entries are copied
# into the build folder and that copy is searched.
set(ZORULUA_HEADER_PATHS "" CACHE PATH "Extra folders holding asio.hpp and nlohmann/json.hpp")
set(ZORULUA_BUILD_MACHINE_HEADERS /usr/include CACHE PATH
    "Cross builds: the build machine's folder to take asio and nlohmann/json from")

function(zorulua_header_only_dependency var header)
  # ARGN: the entries of the folder that make up the library
  find_path(${var} ${header} PATHS ${ZORULUA_HEADER_PATHS})
  if(NOT ${var} AND CMAKE_CROSSCOMPILING)
    find_path(${var} ${header} PATHS ${ZORULUA_BUILD_MACHINE_HEADERS}
              NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH)
  endif()
  if(NOT ${var})
    message(FATAL_ERROR "${header} not found: install asio and nlohmann/json (see README) "
                        "or name their folder in ZORULUA_HEADER_PATHS")
  endif()
  set(dir ${${var}})
  set(from_build_machine OFF)
  if(CMAKE_CROSSCOMPILING)
    cmake_path(IS_PREFIX ZORULUA_BUILD_MACHINE_HEADERS "${dir}" NORMALIZE from_build_machine)
  endif()
  if(dir IN_LIST CMAKE_CXX_IMPLICIT_INCLUDE_DIRECTORIES)
    message(STATUS "${header}: ${dir} (the compiler's own)")
  elseif(from_build_machine)
    set(copy ${CMAKE_BINARY_DIR}/build-machine-include)
    foreach(entry IN LISTS ARGN)
      file(COPY ${dir}/${entry} DESTINATION ${copy})
    endforeach()
    message(STATUS "${header}: ${dir} (build machine; its ${ARGN} copied to ${copy})")
    target_include_directories(zorulua_flags SYSTEM INTERFACE ${copy})
  else()
    message(STATUS "${header}: ${dir}")
    target_include_directories(zorulua_flags SYSTEM INTERFACE ${dir})
  endif()
endfunction()

zorulua_header_only_dependency(ZORULUA_ASIO_INCLUDE_DIR asio.hpp asio.hpp asio)
zorulua_header_only_dependency(ZORULUA_NLOHMANN_INCLUDE_DIR nlohmann/json.hpp nlohmann)
