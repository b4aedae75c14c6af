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

# The signature removed again (sbattach, beside sbsign): the unsigned image but for the CheckSum
# sbsign set, which no firmware or loader reads, so it is as sound as before.
get_filename_component(sbsign_dir ${SBSIGN} DIRECTORY)
find_program(SBATTACH sbattach HINTS ${sbsign_dir})
if(SBATTACH)
  set(removed ${OUTPUT}.removed)
  file(COPY_FILE ${OUTPUT} ${removed})
  run_step("sbattach could not remove the signature" ${SBATTACH} --remove ${removed})
  file(READ ${removed} checksum OFFSET 152 LIMIT 4 HEX)
  if(checksum STREQUAL "00000000")
    message(FATAL_ERROR "sbattach --remove left no CheckSum: the case is not the one tested")
  endif()
  run_step("the checker refused the image whose signature was removed" ${CHECK} ${removed})
endif()
