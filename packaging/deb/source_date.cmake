# Read by cpack before it makes the package. dpkg-deb and CPack stamp every
# file of the package with SOURCE_DATE_EPOCH where it is set, and with the
# time of the build where it is not, so two builds of the same sources would
# differ. Unless the builder sets it, it is the time of the last commit, or,
# outside a git clone (a tarball of the sources), the date of the latest
# changelog entry: both are part of the sources.
if(NOT DEFINED ENV{SOURCE_DATE_EPOCH})
  find_program(GIT git)
  if(GIT)
    execute_process(COMMAND ${GIT} -C "${CPACK_VORN_SOURCE_DIR}" log -1 --format=%ct
                    OUTPUT_VARIABLE epoch OUTPUT_STRIP_TRAILING_WHITESPACE
                    RESULT_VARIABLE status ERROR_QUIET)
  endif()
  if(NOT GIT OR NOT status EQUAL 0 OR NOT epoch MATCHES "^[0-9]+$")
    file(STRINGS "${CMAKE_CURRENT_LIST_DIR}/changelog" trailer REGEX "^ -- " LIMIT_COUNT 1)
    string(REGEX REPLACE "^ -- .*>  " "" date "${trailer}")
    execute_process(COMMAND date -d "${date}" +%s OUTPUT_VARIABLE epoch
                    OUTPUT_STRIP_TRAILING_WHITESPACE RESULT_VARIABLE status)
    if(NOT status EQUAL 0 OR NOT epoch MATCHES "^[0-9]+$")
      message(FATAL_ERROR "no time for the package's files: set SOURCE_DATE_EPOCH")
    endif()
  endif()
  set(ENV{SOURCE_DATE_EPOCH} "${epoch}")
endif()
