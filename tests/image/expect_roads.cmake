# Packs KERNEL with the packing command's defaults plus EXTRA (optional arguments), then passes
# only when the checker finds the image sound and reports "roads: ROADS" (and no other road).
file(REMOVE ${OUTPUT})
string(REPLACE " " ";" extra "${EXTRA}")
execute_process(COMMAND ${PACK} --kernel ${KERNEL} --output ${OUTPUT} ${extra}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the packing command failed")
endif()
execute_process(COMMAND ${CHECK} ${OUTPUT} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the checker refused the packed image")
endif()
if(NOT out MATCHES "\n  roads: ${ROADS}[ \n]")
  message(FATAL_ERROR "the checker does not report \"roads: ${ROADS}\"")
endif()
