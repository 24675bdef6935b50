# run(COMMAND...): runs a command and stops the script with its output unless it succeeds; its
# standard output is left in run_output.
function(run)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE result OUTPUT_VARIABLE out ERROR_VARIABLE err)
  if(NOT result EQUAL 0)
    message(FATAL_ERROR "failed (${result}): ${ARGN}\n${out}\n${err}")
  endif()
  set(run_output "${out}" PARENT_SCOPE)
endfunction()

# expect_output(EXPECTED WHAT COMMAND...): runs a command and stops the script unless it
# succeeds and prints exactly EXPECTED; WHAT names it in the message.
function(expect_output expected what)
  run(${ARGN})
  if(NOT run_output STREQUAL expected)
    message(FATAL_ERROR "${what} said: ${run_output}")
  endif()
endfunction()
