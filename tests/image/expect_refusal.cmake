# Runs the packing command and passes only when it fails with a message containing EXPECTED
# and leaves no image behind.
file(REMOVE ${OUTPUT})
execute_process(COMMAND ${PACK} --kernel ${KERNEL} --output ${OUTPUT} --part32 ${PART32}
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
