# Header-only dependencies come from Debian's /usr/include, but a cross build
# must not put that folder on its include path (glibc's headers would shadow
# the mingw runtime's). A private folder of links exposes just these headers.
set(TALVEX_DEPINC "${CMAKE_BINARY_DIR}/depinc")
file(MAKE_DIRECTORY "${TALVEX_DEPINC}")
foreach(dep fmt nlohmann)
  if(NOT EXISTS "/usr/include/${dep}")
    message(FATAL_ERROR "/usr/include/${dep} is missing: run scripts/install-deps")
  endif()
  file(CREATE_LINK "/usr/include/${dep}" "${TALVEX_DEPINC}/${dep}" SYMBOLIC)
endforeach()
if(EXISTS "${TALVEX_HTTPLIB_DIR}/httplib.h")
  file(CREATE_LINK "${TALVEX_HTTPLIB_DIR}/httplib.h" "${TALVEX_DEPINC}/httplib.h" SYMBOLIC)
else()
  message(FATAL_ERROR "${TALVEX_HTTPLIB_DIR}/httplib.h is missing: run scripts/install-deps")
endif()

add_library(talvex_deps INTERFACE)
target_include_directories(talvex_deps SYSTEM INTERFACE "${TALVEX_DEPINC}")
target_compile_definitions(talvex_deps INTERFACE FMT_HEADER_ONLY=1)

if(WIN32)
  # The static zlib: the programs must not depend on a zlib1.dll.
  set(ZLIB_USE_STATIC_LIBS ON)
endif()
find_package(ZLIB REQUIRED)
find_package(Threads REQUIRED)

if(TALVEX_BUILD_TESTS)
  if(CMAKE_CROSSCOMPILING)
    set(INSTALL_GTEST OFF CACHE BOOL "" FORCE)
    set(BUILD_GMOCK ON CACHE BOOL "" FORCE)
    add_subdirectory(/usr/src/googletest "${CMAKE_BINARY_DIR}/googletest" EXCLUDE_FROM_ALL)
    add_library(talvex_gtest INTERFACE)
    target_link_libraries(talvex_gtest INTERFACE gtest gmock gtest_main)
    target_include_directories(talvex_gtest SYSTEM INTERFACE
      /usr/src/googletest/googletest/include /usr/src/googletest/googlemock/include)
  else()
    find_package(GTest REQUIRED)
    add_library(talvex_gtest INTERFACE)
    target_link_libraries(talvex_gtest INTERFACE GTest::gtest GTest::gmock GTest::gtest_main)
  endif()
endif()
