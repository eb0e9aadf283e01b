# Every installed header compiles alone and includes no internal header: one translation
# unit per header of the file sets (rym and, when built, rym::mpi), each including that
# header and nothing else, built into one object library with warnings as errors (so a
# header that leans on an include it does not make fails the build of the tests), and a
# test that reads each installed header for an include of a detail/ header.

function(rym_check_installed_headers)
  set(check_dir ${PROJECT_BINARY_DIR}/header_check)
  set(sources)
  set(headers ${rym_public_headers})
  if(TARGET rym_mpi)
    list(APPEND headers ${rym_mpi_headers})
  endif()
  foreach(header IN LISTS headers)
    file(RELATIVE_PATH relative ${PROJECT_SOURCE_DIR} ${header})
    string(MAKE_C_IDENTIFIER ${relative} name)
    set(source ${check_dir}/${name}.cpp)
    set(text "// Generated: ${relative} must compile alone.\n#include <${relative}>\n")
    if(EXISTS ${source})
      file(READ ${source} existing)
    else()
      set(existing "")
    endif()
    if(NOT existing STREQUAL text)
      file(WRITE ${source} ${text})
    endif()
    list(APPEND sources ${source})
  endforeach()
  add_library(rym_header_check OBJECT ${sources})
  target_link_libraries(rym_header_check PRIVATE rym::rym)
  if(TARGET rym_mpi)
    target_link_libraries(rym_header_check PRIVATE rym::mpi)
  endif()
  target_compile_options(rym_header_check PRIVATE -Wall -Wextra -Wpedantic -Werror)
  add_test(NAME installed_headers_include_no_internals
           COMMAND ${CMAKE_COMMAND} "-DRYM_HEADERS=${headers}"
                   -P ${PROJECT_SOURCE_DIR}/cmake/RymHeaderInternals.cmake)
endfunction()
