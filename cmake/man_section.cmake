# Writes a help2man include file: a section named SECTION holding the output of PROGRAM with
# ARGS (a ;-list) as preformatted text. Inputs: PROGRAM, ARGS, SECTION, OUTPUT.
execute_process(COMMAND ${PROGRAM} ${ARGS} OUTPUT_VARIABLE text RESULT_VARIABLE failed)
if(failed)
  message(FATAL_ERROR "${PROGRAM} ${ARGS} failed: ${failed}")
endif()
string(REPLACE "\\" "\\e" text "${text}")
string(REGEX REPLACE "(^|\n)([.'])" "\\1\\\\&\\2" text "${text}")
file(WRITE ${OUTPUT} "[${SECTION}]\n.nf\n${text}.fi\n")
