# The packing command's --output as users name it (PACK packs KERNEL, scratch files in WORK):
# an existing output that is no regular file is refused and stays as it was, and so are a
# dangling link (nothing is made where it points) and a loop of links; an output that cannot be
# written is refused before the kernel is read; a symbolic link is followed, its end replaced and
# the link kept; a replaced file keeps its permission bits and becomes a new file (a hard link to
# the old one keeps the old bytes); a new one gets 0666 less the umask.
#   cmake -DPACK=... -DKERNEL=... -DWORK=... -P expect_output_paths.cmake
cmake_minimum_required(VERSION 3.20)
file(REMOVE_RECURSE ${WORK})
file(MAKE_DIRECTORY ${WORK}/folder)
set(ENV{SOURCE_DATE_EPOCH} 0)
set(failures "")

# pack(<output> <status> [<umask> [<kernel>]]): packs <kernel> (KERNEL) into WORK/<output> under
# <umask> (027); out holds what it printed.
function(pack output status)
  set(mask 027)
  set(kernel ${KERNEL})
  if(ARGC GREATER 2)
    set(mask ${ARGV2})
  endif()
  if(ARGC GREATER 3)
    set(kernel ${ARGV3})
  endif()
  execute_process(COMMAND sh -c "umask ${mask} && exec \"$@\"" sh ${PACK} --kernel ${kernel} --output ${WORK}/${output}
                  RESULT_VARIABLE got OUTPUT_VARIABLE printed ERROR_VARIABLE printed TIMEOUT 20)
  message("--output ${output}: exit ${got}\n${printed}")
  if(NOT got STREQUAL "${status}")
    set(failures "${failures}\n  --output ${output}: exit ${got}, not ${status}" PARENT_SCOPE)
  endif()
  set(out "${printed}" PARENT_SCOPE)
endfunction()

# mode_of(<variable> <file>): the file's permission bits in octal, as stat prints them.
function(mode_of variable file)
  execute_process(COMMAND stat -L -c %a ${file} OUTPUT_VARIABLE mode OUTPUT_STRIP_TRAILING_WHITESPACE)
  set(${variable} "${mode}" PARENT_SCOPE)
endfunction()

pack(reference.img 0)
file(SHA256 ${WORK}/reference.img image)

# Refused, each with its reason: the row's name (the output's path in WORK), what it is (a
# test(1) flag, "none" for nothing there), the message, and the kernel packed ("" for KERNEL).
execute_process(COMMAND mkfifo ${WORK}/pipe)
file(CREATE_LINK pipe ${WORK}/link_to_pipe SYMBOLIC)
file(CREATE_LINK missing/image.img ${WORK}/link_into_no_folder SYMBOLIC)
file(CREATE_LINK made_by_link.img ${WORK}/dangling_link SYMBOLIC)
file(CREATE_LINK loop.img ${WORK}/loop.img SYMBOLIC)
set(refused_folder -d "cannot write ${WORK}/folder: it is a directory, not a regular file" "")
set(refused_pipe -p "cannot write ${WORK}/pipe: it is a named pipe, not a regular file" "")
set(refused_link_to_pipe -p "cannot write ${WORK}/link_to_pipe: it leads to ${WORK}/pipe, a named pipe, not a regular file" "")
set(refused_link_into_no_folder -L
    "cannot write ${WORK}/link_into_no_folder: it leads to ${WORK}/missing/image.img, which does not exist" "")
set(refused_dangling_link -L
    "cannot write ${WORK}/dangling_link: it leads to ${WORK}/made_by_link.img, which does not exist" "")
set(refused_loop.img -L "cannot write ${WORK}/loop.img: Too many levels of symbolic links" "")
# Refused before the kernel is read: the kernel named cannot be read, yet the message is the output's.
set(refused_missing/image.img none "cannot write ${WORK}/missing/image.img: its folder does not exist"
    ${WORK}/no_such_kernel.elf)
# /dev/stdout, here the pipe that the output is read from, is a link of /proc to no path.
file(CREATE_LINK /dev/stdout ${WORK}/link_to_stdout SYMBOLIC)
set(refused_link_to_stdout -L "cannot write ${WORK}/link_to_stdout: it leads to a named pipe, not a regular file" "")
set(refusals folder pipe link_to_pipe link_into_no_folder dangling_link loop.img missing/image.img link_to_stdout)
# A device node can be made only by root: the build's /dev/null itself is never named.
execute_process(COMMAND mknod ${WORK}/device c 1 3 RESULT_VARIABLE mknod_status OUTPUT_QUIET ERROR_QUIET)
if(mknod_status EQUAL 0)
  set(refused_device -c "cannot write ${WORK}/device: it is a character device, not a regular file" "")
  list(APPEND refusals device)
endif()
foreach(refused ${refusals})
  list(GET refused_${refused} 0 kind)
  list(GET refused_${refused} 1 expected)
  list(GET refused_${refused} 2 kernel)
  if(NOT kernel)
    set(kernel ${KERNEL})
  endif()
  pack(${refused} 1 027 ${kernel})
  string(FIND "${out}" "${expected}" found)
  if(kind STREQUAL "none")
    execute_process(COMMAND test ! -e ${WORK}/${refused} RESULT_VARIABLE still)
  else()
    execute_process(COMMAND test ${kind} ${WORK}/${refused} RESULT_VARIABLE still)
  endif()
  if(found EQUAL -1 OR NOT still EQUAL 0)
    set(failures "${failures}\n  --output ${refused}: not refused with \"${expected}\" and left as it was")
  endif()
endforeach()
file(GLOB left ${WORK}/folder/* ${WORK}/*.tmp* ${WORK}/made_by_link.img* ${WORK}/missing)
if(left)
  set(failures "${failures}\n  the refusals left ${left} behind")
endif()

# Written: the row's name, what it holds before (a link's text, else a file of that mode, "" for
# nothing), the umask, the mode of the image after.
file(WRITE ${WORK}/linked.img "an image from before")
file(CHMOD ${WORK}/linked.img FILE_PERMISSIONS OWNER_READ OWNER_WRITE)
file(CREATE_LINK linked.img ${WORK}/link_to_image SYMBOLIC)
set(written_new "" 027 640)
set(written_new_under_umask_002 "" 002 664)
set(written_kept_mode 604 027 604)
set(written_group_writable 664 022 664)
set(written_link_to_image linked.img 027 600)
foreach(written new new_under_umask_002 kept_mode group_writable)
  list(GET written_${written} 0 before)
  if(before)
    file(WRITE ${WORK}/${written} "an image from before")
    execute_process(COMMAND chmod ${before} ${WORK}/${written})
  endif()
endforeach()
# The old image stays under another hard link: the replaced one is a new file.
file(CREATE_LINK ${WORK}/kept_mode ${WORK}/hard_link_to_kept_mode)
foreach(written new new_under_umask_002 kept_mode group_writable link_to_image)
  list(GET written_${written} 0 link)
  list(GET written_${written} 1 mask)
  list(GET written_${written} 2 mode)
  if(NOT IS_SYMLINK ${WORK}/${written})
    set(link "")
  endif()
  pack(${written} 0 ${mask})
  mode_of(got_mode ${WORK}/${written})
  if(EXISTS ${WORK}/${written})
    file(SHA256 ${WORK}/${written} got)
  else()
    set(got "")
  endif()
  if(link AND IS_SYMLINK ${WORK}/${written})
    file(READ_SYMLINK ${WORK}/${written} got_link)
  else()
    set(got_link "")
  endif()
  if(NOT got STREQUAL image OR NOT got_mode STREQUAL mode OR NOT got_link STREQUAL link)
    string(APPEND failures "\n  --output ${written}: wanted the image with mode ${mode} through the link \"${link}\", "
           "got mode ${got_mode} through \"${got_link}\"")
  endif()
endforeach()
file(READ ${WORK}/hard_link_to_kept_mode old)
if(NOT old STREQUAL "an image from before")
  set(failures "${failures}\n  replacing kept_mode wrote into the file itself: its other hard link changed")
endif()
file(GLOB left ${WORK}/*.tmp*)
if(left)
  set(failures "${failures}\n  the writes left ${left} behind")
endif()
file(REMOVE ${WORK}/device)

if(failures)
  message(FATAL_ERROR "the packing command mistreated these outputs:${failures}")
endif()
