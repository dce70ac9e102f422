# Runs in CPack's staging tree, after CPack has stripped the program. The
# .comment section names the compilers of every object linked in, the C++
# runtime's among them; Debian's packages leave it out.
find_program(OBJCOPY objcopy REQUIRED)
file(GLOB binaries "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/bin/vorn")
foreach(binary IN LISTS binaries)
  execute_process(COMMAND ${OBJCOPY} --remove-section=.comment "${binary}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "objcopy ${binary} failed")
  endif()
endforeach()
