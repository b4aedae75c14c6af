# Runs the packing command as `orvex-pack HELP --kernel ... --output OUTPUT --no-such-option`
# (HELP is --help or -h) and passes only when it answers at once: its usage on standard output,
# nothing on standard error, exit status 0, the option behind it never read and no image.
file(REMOVE ${OUTPUT})
execute_process(COMMAND ${PACK} ${HELP} --kernel ${KERNEL} --output ${OUTPUT} --no-such-option
                RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE err)
message("${out}${err}")
if(NOT status EQUAL 0)
  message(FATAL_ERROR "orvex-pack ${HELP} exited with ${status}, not 0")
endif()
if(NOT out MATCHES "^usage: orvex-pack --kernel KERNEL.elf --output IMAGE" OR NOT out MATCHES "\n  --part32 DIR ")
  message(FATAL_ERROR "orvex-pack ${HELP} does not print its usage and options on standard output")
endif()
if(NOT err STREQUAL "")
  message(FATAL_ERROR "orvex-pack ${HELP} wrote to standard error")
endif()
if(EXISTS ${OUTPUT})
  message(FATAL_ERROR "orvex-pack ${HELP} wrote an image")
endif()
