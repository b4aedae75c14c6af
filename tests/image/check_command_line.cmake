# The checker as a user runs it (CHECK, on the build's IMAGE, with scratch files in WORK): each
# case must end with its exit status and say its text. A case that runs on past TIMEOUT fails too.
#   cmake -DCHECK=... -DIMAGE=... -DWORK=... -P check_command_line.cmake
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(failures "")

# expect_run(<name> <status> <text> <command...>)
function(expect_run name status text)
  execute_process(COMMAND ${ARGN} RESULT_VARIABLE got OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
  message("${name}: exit ${got}\n${out}${err}")
  string(FIND "${out}${err}" "${text}" found)
  if(NOT got STREQUAL "${status}" OR found EQUAL -1)
    set(failures "${failures}\n  ${name}: wanted exit ${status} and \"${text}\", got exit ${got}" PARENT_SCOPE)
  endif()
endfunction()

expect_run("--help" 0 "usage: orvex-check [--] IMAGE..." ${CHECK} --help)
expect_run("-h" 0 "usage: orvex-check [--] IMAGE..." ${CHECK} -h)
expect_run("an unknown option" 2 "unknown option -x (a file of that name is ./-x)" ${CHECK} -x ${IMAGE})
expect_run("no image" 2 "no image named" ${CHECK})

# Inputs no image can be: refused by their size before they are read into memory, and an input
# that cannot be held is the tool's message, not an abort.
expect_run("an endless device" 1 "/dev/zero holds more than the 0x" ${CHECK} /dev/zero)
execute_process(COMMAND truncate -s 8G ${WORK}/sparse.img)
expect_run("a huge sparse file" 1 "sparse.img holds 0x200000000 bytes, more than the 0x" ${CHECK} ${WORK}/sparse.img)
file(REMOVE ${WORK}/sparse.img)
expect_run("an input beyond the memory limit" 1 "/dev/zero: out of memory while checking it"
           sh -c "ulimit -v 262144 && exec \"$0\" /dev/zero" ${CHECK})
expect_run("a directory" 1 "cannot read ${WORK}: Is a directory (the image must be a file)" ${CHECK} ${WORK})

# 1000 bytes of noise written into the compressed kernel, every header left as it was: the boot
# would halt with "LZMA data is corrupt", so the check must refuse it.
file(READ ${IMAGE} offset_bytes OFFSET 584 LIMIT 4 HEX)  # packed_kernel_offset, at 0x248
string(REGEX REPLACE "(..)(..)(..)(..)" "0x\\4\\3\\2\\1" packed_kernel_offset "${offset_bytes}")
math(EXPR noise_at "0x4000 + ${packed_kernel_offset} + 0x400")
string(RANDOM LENGTH 1000 ALPHABET "!#$%&()*+,-./0123456789:<=>?@ABCDEFGHIJKLMNOPQRSTUVWXYZ^_abcdefghijklmnopqrstuvwxyz{|}~"
       RANDOM_SEED 17 noise)
file(WRITE ${WORK}/noise.bin "${noise}")
file(COPY_FILE ${IMAGE} ${WORK}/damaged.img)
execute_process(COMMAND dd if=${WORK}/noise.bin of=${WORK}/damaged.img bs=1 seek=${noise_at} conv=notrunc status=none
                RESULT_VARIABLE dd_status)
if(NOT dd_status EQUAL 0)
  message(FATAL_ERROR "dd could not write the noise into the copy")
endif()
expect_run("noise in the compressed kernel" 1 "the compressed kernel does not decode: \"LZMA data is corrupt\""
           ${CHECK} ${WORK}/damaged.img)
expect_run("the sound image beside it" 0 "  kernel: 0x" ${CHECK} ${IMAGE})
# A damaged image is not excused by a sound one named after it.
expect_run("a damaged image, then a sound one" 1 "the compressed kernel does not decode" ${CHECK} ${WORK}/damaged.img ${IMAGE})
expect_run("a sound image, then a damaged one" 1 "the compressed kernel does not decode" ${CHECK} ${IMAGE} ${WORK}/damaged.img)

if(failures)
  message(FATAL_ERROR "the checker broke these cases:${failures}")
endif()
