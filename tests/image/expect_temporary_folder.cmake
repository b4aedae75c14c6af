# Where the link's temporary folder is made (PACK packs KERNEL, scratch files in WORK): in TMPDIR,
# or /tmp when TMPDIR is unset or empty. The linker is a script that notes its output file and
# then runs ld; the folder is gone after the run.
#   cmake -DPACK=... -DKERNEL=... -DWORK=... -P expect_temporary_folder.cmake
cmake_minimum_required(VERSION 3.20)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/tmp)
file(WRITE ${WORK}/ld "#!/bin/sh\nnext=\nfor a; do [ \"$next\" ] && echo \"$a\" > ${WORK}/output; next=; [ \"$a\" = -o ] && next=1; done\n"
                      "exec ld \"$@\"\n")
file(CHMOD ${WORK}/ld PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE)
set(failures "")

# Each row: TMPDIR ("unset" for none), the folder the link's folder is made in.
set(row_unset unset /tmp)
set(row_empty "" /tmp)
set(row_set ${WORK}/tmp ${WORK}/tmp)
foreach(row unset empty set)
  list(GET row_${row} 0 tmpdir)
  list(GET row_${row} 1 folder)
  # (env sets it: CMake's set(ENV{...} "") would unset it)
  set(environment env -u TMPDIR)
  if(NOT tmpdir STREQUAL "unset")
    set(environment env "TMPDIR=${tmpdir}")
  endif()
  file(REMOVE ${WORK}/output)
  execute_process(COMMAND ${environment} ${PACK} --kernel ${KERNEL} --output ${WORK}/${row}.img --ld ${WORK}/ld
                  RESULT_VARIABLE status OUTPUT_VARIABLE out ERROR_VARIABLE out)
  set(linked "")
  if(EXISTS ${WORK}/output)
    file(STRINGS ${WORK}/output linked)
  endif()
  message("TMPDIR ${row}: exit ${status}, linked into ${linked}\n${out}")
  get_filename_component(made ${linked} DIRECTORY)
  if(NOT status EQUAL 0 OR NOT made MATCHES "^${folder}/orvex-pack\\.[A-Za-z0-9]+$" OR EXISTS ${made})
    string(APPEND failures "\n  TMPDIR ${row}: linked into \"${linked}\", not in ${folder}/orvex-pack.XXXXXX, "
           "removed after the run (exit ${status})")
  endif()
endforeach()

if(failures)
  message(FATAL_ERROR "the link's temporary folder was not made where it belongs:${failures}")
endif()
