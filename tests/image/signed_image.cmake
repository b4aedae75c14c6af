# Signs IMAGE for Secure Boot as a user would (sbsign, with the build's throw-away KEY and CERT)
# into OUTPUT, and passes only when the signature verifies and the checker finds the signed image
# sound, reporting its certificate table and all three roads.
include(${CMAKE_CURRENT_LIST_DIR}/run_step.cmake)
file(REMOVE ${OUTPUT})
run_step("sbsign failed" ${SBSIGN} --key ${KEY} --cert ${CERT} --output ${OUTPUT} ${IMAGE})
run_step("the signature does not verify" ${SBVERIFY} --cert ${CERT} ${OUTPUT})
run_step("the checker refused the signed image" ${CHECK} ${OUTPUT})
if(NOT step_output MATCHES "\n  signed: a certificate table of 0x[0-9A-F]+ bytes behind the stored image\n"
   OR NOT step_output MATCHES "\n  roads: bios 32bit uefi\n")
  message(FATAL_ERROR "the checker does not report the certificate table and all three roads")
endif()
