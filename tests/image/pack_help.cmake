# Runs the packing command as `orvex-pack HELP --kernel ... --output OUTPUT --no-such-option`
# (HELP is --help or -h) and passes only when it answers at once: its usage on standard output,
# nothing on standard error, exit status 0, the option behind it never read and no image; the
# help names the environment, the linker it needs and what becomes of links and hard links.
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
# What the README's "The packing command" documents is named in the help too.
foreach(named "SOURCE_DATE_EPOCH" "TMPDIR" "/tmp when unset or empty" "\"builder\" for an unset or empty USER"
        "GNU ld 2.39 or later" "SIGHUP" "another hard link" "A dangling link is refused")
  string(FIND "${out}" "${named}" found)
  if(found EQUAL -1)
    message(FATAL_ERROR "orvex-pack ${HELP} does not say \"${named}\"")
  endif()
endforeach()
if(NOT err STREQUAL "")
  message(FATAL_ERROR "orvex-pack ${HELP} wrote to standard error")
endif()
if(EXISTS ${OUTPUT})
  message(FATAL_ERROR "orvex-pack ${HELP} wrote an image")
endif()
