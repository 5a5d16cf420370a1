# Script of the install test (see CMakeLists.txt next to it).
file(REMOVE_RECURSE ${WORK_DIR})
set(prefix ${WORK_DIR}/prefix)

function(run)
  execute_process(COMMAND ${ARGV} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGV}\n${out}\n${err}")
  endif()
  set(last_output "${out}" PARENT_SCOPE)
endfunction()

run(${CMAKE_COMMAND} --install ${BUILD_DIR} --prefix ${prefix})

foreach(header tov/core/Export.h tov/core/IoDevice.h tov/core/IoImageFileDevice.h tov/core/ParallelFor.h)
  if(NOT EXISTS ${prefix}/include/${header})
    message(FATAL_ERROR "not installed: include/${header}")
  endif()
endforeach()

run(${CMAKE_COMMAND} -S ${APP_SOURCE} -B ${WORK_DIR}/app -G ${GENERATOR}
  -DCMAKE_CXX_COMPILER=${CXX} -DCMAKE_BUILD_TYPE=${BUILD_TYPE} -DCMAKE_PREFIX_PATH=${prefix}
  "-DCMAKE_CXX_FLAGS=${APP_FLAGS}" "-DCMAKE_EXE_LINKER_FLAGS=${APP_FLAGS}")
run(${CMAKE_COMMAND} --build ${WORK_DIR}/app)
run(${WORK_DIR}/app/tov_install_app ${WORK_DIR})
if(NOT last_output MATCHES "ok")
  message(FATAL_ERROR "unexpected output: ${last_output}")
endif()

# Only what is marked for export leaves the library.
file(GLOB libraries ${prefix}/lib*/libtov.so)
find_program(NM nm)
if(NM AND libraries)
  list(GET libraries 0 library)
  run(${NM} -DC --defined-only ${library})
  if(NOT last_output MATCHES "Tov::StringConversions::wstring_to_utf8")
    message(FATAL_ERROR "an exported function is missing from ${library}")
  endif()
  if(last_output MATCHES "Tov::detail::copyPlaneToComponent")
    message(FATAL_ERROR "an internal function is exported from ${library}")
  endif()
endif()
