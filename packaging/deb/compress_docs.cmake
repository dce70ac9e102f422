# Runs in CPack's staging tree before the package is made. Debian keeps
# manual pages and the package's changelog compressed with gzip -9n: no name
# or time stamp inside, so the package comes out the same from build to
# build. The changelog belongs to the package alone, not to cmake --install.
find_program(GZIP gzip REQUIRED)
set(root "${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
file(GLOB_RECURSE files "${root}/*")
list(FILTER files INCLUDE REGEX "/share/man/(.+/)?man[1-9]/[^/]+\\.[1-9]$")
file(GLOB doc_dir "${root}/*/share/doc/vorn")
# A build for another server host has a version of its own, and the
# changelog's latest entry must be that version's.
file(READ "${CMAKE_CURRENT_LIST_DIR}/changelog" changelog)
if(NOT CPACK_PACKAGE_VERSION STREQUAL CPACK_VORN_UPSTREAM_VERSION)
  string(TIMESTAMP date "%a, %d %b %Y %H:%M:%S +0000" UTC)
  string(CONCAT changelog
      "vorn (${CPACK_PACKAGE_VERSION}) unstable; urgency=medium\n\n"
      "  * Built for a site: the sender posts to ${CPACK_VORN_SERVER_HOST}.\n\n"
      " -- ${CPACK_PACKAGE_CONTACT}  ${date}\n\n"
      "${changelog}")
endif()
file(WRITE "${doc_dir}/changelog" "${changelog}")
file(COPY "${CMAKE_CURRENT_LIST_DIR}/lintian-overrides" DESTINATION "${doc_dir}/../../lintian/overrides")
file(RENAME "${doc_dir}/../../lintian/overrides/lintian-overrides" "${doc_dir}/../../lintian/overrides/vorn")
list(APPEND files "${doc_dir}/changelog")
foreach(file IN LISTS files)
  execute_process(COMMAND ${GZIP} -9nf "${file}" RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "gzip ${file} failed")
  endif()
endforeach()
