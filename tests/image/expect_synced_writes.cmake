# The image reaches the disk before its name does, and the name with its folder after (PACK
# packs KERNEL with FILE_STEPS preloaded, which notes the file steps and can fail an fsync;
# scratch files in WORK): the notes show fsync of the temporary file, its rename over the image,
# then fsync of the folder; an fsync that fails is a failed write, and the image from before stays.
#   cmake -DPACK=... -DKERNEL=... -DFILE_STEPS=... -DWORK=... -P expect_synced_writes.cmake
cmake_minimum_required(VERSION 3.20)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK})
set(ENV{TMPDIR} ${WORK})
set(ENV{LD_PRELOAD} ${FILE_STEPS})
set(ENV{FILE_STEPS_LOG} ${WORK}/steps.log)
set(pack ${PACK} --kernel ${KERNEL} --output ${WORK}/image.img)
set(failures "")

execute_process(COMMAND ${pack} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
file(READ ${WORK}/steps.log steps)
message("exit ${status}\n${out}${steps}")
set(in_order "")
if(steps MATCHES "mkstemp ${WORK}/image\\.img\\.(tmp[A-Za-z0-9]+)\n")
  set(temporary ${WORK}/image.img.${CMAKE_MATCH_1})
  string(FIND "${steps}" "fsync ${temporary}\nclose ${temporary}\nrename ${temporary} ${WORK}/image.img\nopen ${WORK}/\nfsync ${WORK}\n" in_order)
endif()
if(NOT status EQUAL 0 OR in_order STREQUAL "" OR in_order EQUAL -1)
  string(APPEND failures "\n  the image was not synced, renamed, and its folder synced, in that order")
endif()

file(WRITE ${WORK}/image.img "an image from before")
set(ENV{FILE_STEPS_FAIL_FSYNC} image.img.tmp)
execute_process(COMMAND ${pack} RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
message("fsync failing: exit ${status}\n${out}")
file(READ ${WORK}/image.img now)
file(GLOB left ${WORK}/image.img.* ${WORK}/orvex-pack.*)
if(NOT status EQUAL 1 OR NOT out MATCHES "cannot write [^\n]*/image\\.img: Input/output error\n"
   OR NOT now STREQUAL "an image from before" OR left)
  string(APPEND failures "\n  a failing fsync did not fail the write and leave the image from before alone (${left})")
endif()

if(failures)
  message(FATAL_ERROR "the image was not written safely:${failures}")
endif()
