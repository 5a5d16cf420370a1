# Script of configure.python_choice (see CMakeLists.txt next to it). PYTHON is
# an interpreter with numpy; the stand-in without numpy is the same
# interpreter without its site packages.
file(REMOVE_RECURSE ${WORK_DIR})
set(no_numpy_dir ${WORK_DIR}/no-numpy)
set(no_numpy ${no_numpy_dir}/python3)
file(WRITE ${no_numpy} "#!/bin/sh\nexec \"${PYTHON}\" -S \"$@\"\n")
file(CHMOD ${no_numpy} PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
execute_process(COMMAND ${no_numpy} -c "import numpy" RESULT_VARIABLE imports OUTPUT_QUIET ERROR_QUIET)
if(imports EQUAL 0)
  message(FATAL_ERROR "the stand-in ${no_numpy} imports numpy: the test would show nothing")
endif()

include(${SOURCE_DIR}/cmake/TovPython.cmake)

# Candidate lists and the interpreter taken from each.
set(cases
  "the first lacks numpy, the next is taken|${no_numpy};${PYTHON}|${PYTHON}"
  "none has numpy|${no_numpy}|"
  "names that are no file are passed over|python3;${WORK_DIR};${WORK_DIR}/missing/python3;${PYTHON}|${PYTHON}")
foreach(row IN LISTS cases)
  string(REPLACE "|" ";;" row "${row}")
  string(REGEX MATCH "^([^;]*);;(.*);;(.*)$" parsed "${row}")
  set(what "${CMAKE_MATCH_1}")
  set(candidates "${CMAKE_MATCH_2}")
  set(expected "${CMAKE_MATCH_3}")
  tov_first_python_with_numpy(found ${candidates})
  if(NOT found STREQUAL expected)
    message(FATAL_ERROR "${what}: took '${found}', expected '${expected}'")
  endif()
endforeach()

# No interpreter with numpy anywhere: the module is left out.
set(path "$ENV{PATH}")
set(ENV{PATH} "${no_numpy_dir}")
set(TOV_PYTHON_HINTS "${no_numpy}")
unset(Python3_EXECUTABLE)
tov_choose_python()
if(TOV_PYTHON_MODULE OR Python3_EXECUTABLE)
  message(FATAL_ERROR "without numpy anywhere the module was kept (${Python3_EXECUTABLE})")
endif()

# The plain configure, with the stand-in first on PATH.
set(ENV{PATH} "${no_numpy_dir}:${path}")
set(build ${WORK_DIR}/plain)
execute_process(COMMAND ${CMAKE_COMMAND} -S ${SOURCE_DIR} -B ${build} -G ${GENERATOR}
    -DCMAKE_BUILD_TYPE=Release -DTOV_BUILD_TESTS=OFF -DTOV_PYTHON_HINTS=${PYTHON}
  RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
if(NOT result EQUAL 0)
  message(FATAL_ERROR "the plain configure failed:\n${out}\n${err}")
endif()
file(STRINGS ${build}/CMakeCache.txt chosen REGEX "^Python3_EXECUTABLE:")
string(REGEX REPLACE "^[^=]*=" "" chosen "${chosen}")
tov_first_python_with_numpy(usable "${chosen}")
if(NOT usable OR chosen STREQUAL no_numpy)
  message(FATAL_ERROR "the plain configure took '${chosen}', which lacks numpy")
endif()
file(GLOB_RECURSE module_files ${build}/src/qx5/*)
if(NOT module_files)
  message(FATAL_ERROR "the plain configure left the Python module out:\n${out}")
endif()
file(REMOVE_RECURSE ${WORK_DIR})
