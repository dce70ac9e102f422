# Runs in CPack's staging tree before the package is made. Debian keeps
# manual pages and the package's changelog compressed with gzip -9n: no name
# or time stamp inside, so the package comes out the same from build to
# build. The changelog belongs to the package alone, not to cmake --install.
find_program(GZIP gzip REQUIRED)
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
file(GLOB_RECURSE files "${root}/*")
list(FILTER files INCLUDE REGEX "/share/man/(.+/)?man[1-9]/[^/]+\\.[1-9]$")
file(GLOB doc_dir "${root}/*/share/doc/vorn")
file(COPY "${CMAKE_CURRENT_LIST_DIR}/changelog" DESTINATION "${doc_dir}")
list(APPEND files "${doc_dir}/changelog")
foreach(file IN LISTS files)
  execute_process(COMMAND ${GZIP} -9nf "${file}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip ${file} failed")
  endif()
endforeach()
