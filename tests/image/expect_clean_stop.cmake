# Stops the packing command during its link, as Ctrl-C (SIGINT) or a kill (SIGTERM) does, and
# passes only when it ends by that signal with the linker ended, its temporary folder gone and no
# image written: a new output stays absent, an existing one keeps its bytes.
#   cmake -DPACK=... -DKERNEL=... -DSTOP_STATUS=... -DWORK=... -P expect_clean_stop.cmake
# The linker is a script that notes the folder the link runs in and its own process number,
# sends the signal to the packing command, then waits as a long link would and notes whether it
# was stopped or finished.
cmake_minimum_required(VERSION 3.20)
file(REMOVE_RECURSE ${WORK})
set(failures "")

# Each row: the signal's name and number, and what the output holds before the run ("" for none).
set(stop_term TERM 15 "")
set(stop_int INT 2 "an image from before")
foreach(stop term int)
  list(GET stop_${stop} 0 signal_name)
  list(GET stop_${stop} 1 signal_number)
  list(GET stop_${stop} 2 before)
  set(dir ${WORK}/${stop})
  file(MAKE_DIRECTORY ${dir}/tmp)
  file(WRITE ${dir}/ld "#!/bin/sh\nexec >/dev/null 2>&1\nls -A \"$TMPDIR\"/orvex-pack.* > ${dir}/seen\n"
                       "echo $$ > ${dir}/ld_pid\n"
                       "trap 'echo stopped > ${dir}/ld_end; kill $waiting; exit 1' TERM INT\n"
                       "sleep 10 & waiting=$!\nkill -${signal_name} $PPID\nwait $waiting\n"
                       "echo finished > ${dir}/ld_end\n")
  file(CHMOD ${dir}/ld PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
  if(before)
    file(WRITE ${dir}/image.img "${before}")
  endif()
  set(ENV{TMPDIR} ${dir}/tmp)
  execute_process(COMMAND ${STOP_STATUS} ${PACK} --kernel ${KERNEL} --output ${dir}/image.img --ld ${dir}/ld
                  OUTPUT_VARIABLE out ERROR_VARIABLE err TIMEOUT 60)
  message("SIG${signal_name}:\n${out}${err}")
  set(problems "")
  if(NOT out MATCHES "ended by signal ${signal_number}\n$")
    list(APPEND problems "it did not end by SIG${signal_name}")
  endif()
  file(STRINGS ${dir}/seen seen)
  if(NOT seen MATCHES "payload.o")
    list(APPEND problems "the link did not run in an orvex-pack.* folder in TMPDIR (the folder held \"${seen}\")")
  endif()
  file(GLOB left ${dir}/tmp/*)
  if(left)
    list(APPEND problems "it left ${left} behind")
  endif()
  file(STRINGS ${dir}/ld_pid ld_pid)
  execute_process(COMMAND kill -KILL ${ld_pid} RESULT_VARIABLE ld_alive OUTPUT_QUIET ERROR_QUIET)
  if(EXISTS ${dir}/ld_end)
    file(STRINGS ${dir}/ld_end ld_end)
  else()
    set(ld_end "")
  endif()
  if(ld_alive EQUAL 0 OR NOT ld_end STREQUAL "stopped")
    list(APPEND problems "the linker was not stopped with it")
  endif()
  file(GLOB images ${dir}/image.img*)
  if(before)
    file(READ ${dir}/image.img now)
    if(NOT images STREQUAL "${dir}/image.img" OR NOT now STREQUAL before)
      list(APPEND problems "the image from before did not stay as it was (now: ${images})")
    endif()
  elseif(images)
    list(APPEND problems "it wrote ${images}")
  endif()
  if(problems)
    string(REPLACE ";" ", " problems "${problems}")
    set(failures "${failures}\n  SIG${signal_name}: ${problems}")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "a stop during the link did not end cleanly:${failures}")
endif()
