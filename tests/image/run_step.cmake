# run_step(<failure> <command...>): runs one step of a command-line test, shows what it printed
# and fails the test with <failure> when it exits non-zero; its standard output is left in
# step_output.
function(run_step failure)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
  message("${out}${err}")
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "${failure}")
  endif()
  set(step_output "${out}" PARENT_SCOPE)
endfunction()
