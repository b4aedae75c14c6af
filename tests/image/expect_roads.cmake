# Packs KERNEL with the packing command's defaults plus EXTRA (optional arguments), then passes
# only when the checker finds the image sound and reports "roads: ROADS" (and no other road).
include(${CMAKE_CURRENT_LIST_DIR}/run_step.cmake)
file(REMOVE ${OUTPUT})
string(REPLACE " " ";" extra "${EXTRA}")
run_step("the packing command failed" ${PACK} --kernel ${KERNEL} --output ${OUTPUT} ${extra})
run_step("the checker refused the packed image" ${CHECK} ${OUTPUT})
if(NOT step_output MATCHES "\n  roads: ${ROADS}[ \n]")
  message(FATAL_ERROR "the checker does not report \"roads: ${ROADS}\"")
endif()
