# Script of the install test (see CMakeLists.txt next to it).
file(REMOVE_RECURSE ${WORK_DIR})
file(MAKE_DIRECTORY ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

function(run)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err
    WORKING_DIRECTORY ${WORK_DIR})
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGV}\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

function(expect_output pattern what)
  if(NOT last_output MATCHES "${pattern}")
    message(FATAL_ERROR "${what}: unexpected output:\n${last_output}")
  endif()
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

# The headers installed are the public ones, by the one rule of
# cmake/TovInternalHeaders.cmake: every header of the source tree that is not
# internal is there, and no internal one is.
include(${SOURCE_DIR}/cmake/TovInternalHeaders.cmake)
file(GLOB_RECURSE source_headers RELATIVE ${SOURCE_DIR} ${SOURCE_DIR}/tov/*.h)
set(public_headers 0)
foreach(header IN LISTS source_headers)
  if(NOT header MATCHES "${TOV_INTERNAL_HEADER_REGEX}")
    math(EXPR public_headers "${public_headers} + 1")
    if(NOT EXISTS ${prefix}/include/${header})
      message(FATAL_ERROR "public header not installed: include/${header}")
    endif()
  endif()
endforeach()
if(public_headers EQUAL 0)
  message(FATAL_ERROR "no public header under ${SOURCE_DIR}/tov")
endif()
file(GLOB_RECURSE installed RELATIVE ${prefix}/include ${prefix}/include/*)
foreach(file IN LISTS installed)
  if(NOT file MATCHES "\\.h$")
    message(FATAL_ERROR "installed but not a header: include/${file}")
  endif()
  if(file MATCHES "${TOV_INTERNAL_HEADER_REGEX}")
    message(FATAL_ERROR "internal header installed: include/${file}")
  endif()
endforeach()

# No installed header includes one of ours that was left out, and all of
# them compile from the installed tree (one translation unit, built by the
# app below).
set(all_headers "")
foreach(file IN LISTS installed)
  file(STRINGS ${prefix}/include/${file} includes REGEX "^#include [<\"]tov/")
  foreach(line IN LISTS includes)
    string(REGEX REPLACE "^#include [<\"]([^>\"]+)[>\"].*" "\\1" included "${line}")
    if(NOT EXISTS ${prefix}/include/${included})
      message(FATAL_ERROR "include/${file} includes ${included}, which is not installed")
    endif()
  endforeach()
  string(APPEND all_headers "#include <${file}>\n")
endforeach()
file(WRITE ${WORK_DIR}/all_headers.cpp "${all_headers}")

run(${CMAKE_COMMAND} -S ${APP_SOURCE} -B ${WORK_DIR}/app -G ${GENERATOR}
  -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=${BUILD_TYPE} -DCMAKE_PREFIX_PATH=${prefix}
  -DALL_HEADERS=${WORK_DIR}/all_headers.cpp
  "-DCMAKE_CXX_FLAGS=${APP_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${APP_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/app)
run(${WORK_DIR}/app/tov_install_app ${WORK_DIR})
expect_output("ok" "tov_install_app")

# The README's C and C++ programs and its CMake lines, taken from the README
# between its snippet markers, built against the installed library and run
# on the example file that examples/make_qx5 writes.
file(READ ${README} readme)
function(snippet name out)
  set(marker "<!-- snippet: ${name} -->")
  string(FIND "${readme}" "${marker}" start)
  if(start LESS 0)
    message(FATAL_ERROR "README.md has no snippet ${name}")
  endif()
  string(SUBSTRING "${readme}" ${start} -1 rest)
  string(FIND "${rest}" "\n```" open)
  math(EXPR open "${open} + 4")
  string(SUBSTRING "${rest}" ${open} -1 rest)
  string(FIND "${rest}" "\n" line_end)  # the fence's language name
  math(EXPR line_end "${line_end} + 1")
  string(SUBSTRING "${rest}" ${line_end} -1 rest)
  string(FIND "${rest}" "```" close)
  string(SUBSTRING "${rest}" 0 ${close} code)
  set(${out} "${code}" PARENT_SCOPE)
endfunction()

set(readme_dir ${WORK_DIR}/readme)
snippet(read_qx5.c c_code)
snippet(read_qx5.cpp cpp_code)
snippet(CMakeLists.txt cmake_code)
file(WRITE ${readme_dir}/read_qx5.c "${c_code}")
file(WRITE ${readme_dir}/read_qx5.cpp "${cpp_code}")
file(WRITE ${readme_dir}/CMakeLists.txt
  "cmake_minimum_required(VERSION 3.20)\nproject(readme LANGUAGES C CXX)\n${cmake_code}"
  "add_executable(read_qx5_c read_qx5.c)\ntarget_link_libraries(read_qx5_c PRIVATE tov::tov)\n")
run(${CMAKE_COMMAND} -S ${readme_dir} -B ${WORK_DIR}/readme-build -G ${GENERATOR}
  -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_C_COMPILER=${CC} -DCMAKE_BUILD_TYPE=${BUILD_TYPE}
  -DCMAKE_PREFIX_PATH=${prefix}
  "-DCMAKE_C_FLAGS=${APP_FLAGS}" "-DCMAKE_CXX_FLAGS=${APP_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${APP_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/readme-build)
run(${MAKE_QX5} example.qx5)
run(${WORK_DIR}/readme-build/read_qx5_c)
expect_output("6 frames, loops TimeLoop x 2, ZStackLoop x 3\nframe 4: 64 x 48 pixels, 2 components of 16 bits\n"
  "README C program")
run(${WORK_DIR}/readme-build/read_qx5)
expect_output("6 frames of 64 x 48\nframe 4 at \\(1, 1\\): first sample 400\n" "README C\\+\\+ program")

# What the library exports is checked by install.exports (check_exports.py).
