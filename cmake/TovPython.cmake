# The Python module needs an interpreter with numpy and its C headers. The
# first python3 on PATH may have neither (a version manager's shim, a virtual
# environment): when Python3_EXECUTABLE is not given, every python3 on PATH is
# tried in PATH order, then those of TOV_PYTHON_HINTS, and the first that
# imports numpy and has Python.h is taken. Without one the module is not built
# and one line says how to build it; a Python3_EXECUTABLE given on the command
# line is taken as it is and must do (find_package fails otherwise).

set(TOV_PYTHON_HINTS /usr/bin/python3 CACHE STRING "Interpreters tried after those on PATH for the Python module")

# The interpreter check: numpy imports and the interpreter's Python.h exists.
set(TOV_PYTHON_PROBE
  "import os, sysconfig, numpy; raise SystemExit(not os.path.isfile(os.path.join(sysconfig.get_paths()['include'], 'Python.h')))")

# The first of the candidates (files, tried in order) that passes the check,
# or an empty text.
function(tov_first_python_with_numpy out)
  foreach(candidate IN LISTS ARGN)
    if(NOT IS_ABSOLUTE "${candidate}" OR IS_DIRECTORY "${candidate}" OR NOT EXISTS "${candidate}")
      continue()
    endif()
    execute_process(COMMAND "${candidate}" -c "${TOV_PYTHON_PROBE}" RESULT_VARIABLE result
      OUTPUT_QUIET ERROR_QUIET TIMEOUT 60)
    if(result EQUAL 0)
      set(${out} "${candidate}" PARENT_SCOPE)
      return()
    endif()
  endforeach()
  set(${out} "" PARENT_SCOPE)
endfunction()

# Every python3 on PATH, in PATH order, then the hints.
function(tov_python_candidates out)
  set(candidates "")
  string(REPLACE ":" ";" path_dirs "$ENV{PATH}")
  foreach(dir IN LISTS path_dirs)
    if(dir)
      list(APPEND candidates "${dir}/python3")
    endif()
  endforeach()
  list(APPEND candidates ${TOV_PYTHON_HINTS})
  list(REMOVE_DUPLICATES candidates)
  set(${out} "${candidates}" PARENT_SCOPE)
endfunction()

# Sets TOV_PYTHON_MODULE (ON when the module can be built) and, when found
# here, Python3_EXECUTABLE in the cache.
macro(tov_choose_python)
  set(TOV_PYTHON_MODULE ON)
  if(NOT Python3_EXECUTABLE)
    tov_python_candidates(tov_candidates)
    tov_first_python_with_numpy(tov_found ${tov_candidates})
    if(tov_found)
      set(Python3_EXECUTABLE "${tov_found}" CACHE FILEPATH "Python interpreter (with numpy) of the Python module")
      message(STATUS "Python module: ${tov_found}")
    else()
      set(TOV_PYTHON_MODULE OFF)
      message(NOTICE "The Python module qx5 is not built: no python3 with numpy and its headers was found "
        "(to build it: -DPython3_EXECUTABLE=/path/to/python3 of an interpreter with numpy)")
    endif()
  endif()
endmacro()
