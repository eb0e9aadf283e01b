# Installs the python component of RYM_BUILD_DIR into RYM_PREFIX and imports rym from the
# installed package directory alone (the build tree kept off the path).
file(REMOVE_RECURSE ${RYM_PREFIX})
execute_process(
  COMMAND ${CMAKE_COMMAND} --install ${RYM_BUILD_DIR} --prefix ${RYM_PREFIX} --component python
  RESULT_VARIABLE installed)
if(NOT installed EQUAL 0)
  message(FATAL_ERROR "cmake --install of the python component failed")
endif()
set(site ${RYM_PREFIX}/${RYM_PYTHON_INSTALL_DIR})
if(NOT EXISTS ${site}/rym/__init__.py)
  message(FATAL_ERROR "rym/__init__.py is not installed under ${site}")
endif()
execute_process(
  COMMAND ${CMAKE_COMMAND} -E env --unset=PYTHONPATH PYTHONPATH=${site} PYTHONDONTWRITEBYTECODE=1
          ${RYM_PYTHON} -c
          "import rym, sys; assert rym.__file__.startswith(sys.argv[1]), rym.__file__; s = rym.box([0, 0], [1, 1], as_vertices=True); print(rym.worst_case(s, rym.LinearObjective([1, 2])))"
          ${site}
  WORKING_DIRECTORY ${RYM_PREFIX}
  RESULT_VARIABLE imported)
if(NOT imported EQUAL 0)
  message(FATAL_ERROR "the installed rym package does not import")
endif()
