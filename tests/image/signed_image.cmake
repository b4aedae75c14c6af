# Signs IMAGE for Secure Boot as a user would (sbsign, with the build's throw-away KEY and CERT)
# into OUTPUT, and passes only when the signature verifies and the checker finds the signed image
# sound, reporting its certificate table and all three roads.
file(REMOVE ${OUTPUT})
execute_process(COMMAND ${SBSIGN} --key ${KEY} --cert ${CERT} --output ${OUTPUT} ${IMAGE}
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "sbsign failed")
endif()
execute_process(COMMAND ${SBVERIFY} --cert ${CERT} ${OUTPUT} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the signature does not verify")
endif()
execute_process(COMMAND ${CHECK} ${OUTPUT} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "the checker refused the signed image")
endif()
if(NOT out MATCHES "\n  signed: a certificate table of 0x[0-9A-F]+ bytes behind the stored image\n"
   OR NOT out MATCHES "\n  roads: bios 32bit uefi\n")
  message(FATAL_ERROR "the checker does not report the certificate table and all three roads")
endif()
