# Writes the version and the build id into OUTPUT as the definitions of buildinfo::Version and
# buildinfo::BuildId, leaving the file untouched when they have not changed.
#   cmake -DSOURCE_DIR=... -DOUTPUT=... -DVERSION=... [-DBUILD_ID=...] -P build_info.cmake
if("${BUILD_ID}" STREQUAL "")
    execute_process(COMMAND git -C "${SOURCE_DIR}" rev-parse --short=12 HEAD
                    OUTPUT_VARIABLE BUILD_ID OUTPUT_STRIP_TRAILING_WHITESPACE ERROR_QUIET RESULT_VARIABLE rc)
    if(NOT rc EQUAL 0 OR "${BUILD_ID}" STREQUAL "")
        set(BUILD_ID unknown)
    endif()
endif()
if(NOT "${BUILD_ID}" MATCHES "^[A-Za-z0-9._+~-]+$")
    message(FATAL_ERROR "build id \"${BUILD_ID}\": letters, digits and ._+~- only")
endif()
set(content "// Written by cmake/build_info.cmake at every build.\n#include \"buildinfo/buildinfo.h\"\n\n"
            "std::string_view buildinfo::Version() { return \"${VERSION}\"; }\n"
            "std::string_view buildinfo::BuildId() { return \"${BUILD_ID}\"; }\n")
if(EXISTS "${OUTPUT}")
    file(READ "${OUTPUT}" old)
    if(old STREQUAL content)
        return()
    endif()
endif()
file(WRITE "${OUTPUT}" "${content}")
