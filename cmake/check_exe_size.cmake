# cmake -DLIMIT=<bytes> -DFILES="a.exe;b.exe" -P check_exe_size.cmake
# Fails, naming the file and its size, when any of FILES is larger than LIMIT bytes: the
# release archive is not packed around a program that outgrew its bound.
foreach(file IN LISTS FILES)
  file(SIZE "${file}" size)
  if(size GREATER LIMIT)
    message(FATAL_ERROR "${file} is ${size} bytes, larger than the release archive's bound of "
                        "${LIMIT} bytes: not packed")
  endif()
  message(STATUS "${file}: ${size} bytes (bound ${LIMIT})")
endforeach()
