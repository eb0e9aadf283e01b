# Runs plan_search_example under mpirun and alone (--single-process) and requires the two
# JSON lines to be identical. Run by ctest as `cmake -P`.
# Inputs (-D): RYM_MPIEXEC (the launcher and its arguments, a list), RYM_EXAMPLE,
# RYM_EXAMPLE_ARGS (a list).
foreach(required IN ITEMS RYM_MPIEXEC RYM_EXAMPLE)
  if(NOT DEFINED ${required})
    message(FATAL_ERROR "compare_mpi_example.cmake: ${required} is not set")
  endif()
endforeach()

execute_process(COMMAND ${RYM_MPIEXEC} ${RYM_EXAMPLE} ${RYM_EXAMPLE_ARGS}
                RESULT_VARIABLE status OUTPUT_VARIABLE distributed ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "mpirun failed (${status}):\n${distributed}\n${errors}")
endif()
execute_process(COMMAND ${RYM_EXAMPLE} ${RYM_EXAMPLE_ARGS} --single-process
                RESULT_VARIABLE status OUTPUT_VARIABLE alone ERROR_VARIABLE errors)
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the one-process run failed (${status}):\n${alone}\n${errors}")
endif()
message(STATUS "under mpirun: ${distributed}")
if(NOT distributed STREQUAL alone)
  message(FATAL_ERROR "the distributed answer differs from the one-process answer:\n${alone}")
endif()
string(FIND "${alone}" "\"status\":\"searched\"" at)
if(at EQUAL -1)
  message(FATAL_ERROR "the example did not search")
endif()
