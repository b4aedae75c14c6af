# Runs the packing command and passes only when it fails with a message containing EXPECTED
# and leaves no image behind.
# EXTRA (arguments appended to the command line) and EPOCH (SOURCE_DATE_EPOCH) are optional.
file(REMOVE ${OUTPUT})
if(DEFINED EPOCH)
  set(ENV{SOURCE_DATE_EPOCH} "${EPOCH}")
endif()
string(REPLACE " " ";" extra "${EXTRA}")
execute_process(COMMAND ${PACK} --kernel ${KERNEL} --output ${OUTPUT} --part32 ${PART32} ${extra}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}")
if(status EQUAL 0)
  message(FATAL_ERROR "the packing command accepted its faulty input")
endif()
string(FIND "${out}${err}" "${EXPECTED}" found)
if(found EQUAL -1)
  message(FATAL_ERROR "the refusal does not say \"${EXPECTED}\"")
endif()
file(GLOB leftovers ${OUTPUT}*)
if(leftovers)
  message(FATAL_ERROR "the packing command left ${leftovers} behind")
endif()
