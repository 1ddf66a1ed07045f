# The layers of internal/, one static library each, linking only what lies
# below them. Every layer gets an include root of its own in the build tree
# (build/layers/<layer>/internal/...), holding links to its headers only, and
# sees the roots of the layers it links: a header of a higher layer is not on
# any path a lower layer's compiler searches, so an upward include fails to
# build ("No such file or directory") instead of waiting for a review.
#
# Included by the main build and by the fuzzing build, which set KESTROVA_ROOT
# first, and KESTROVA_BOOST_JSON to what provides Boost.JSON.

set(KESTROVA_LAYER_ROOT ${CMAKE_BINARY_DIR}/layers)
include(${KESTROVA_ROOT}/cmake/generated_headers.cmake)
set(KESTROVA_LAYERS "")
set(KESTROVA_LAYER_DIRS "")

# kestrova_layer(NAME DIRS dir... [DEPENDS layer...] [LIBS library...])
# makes the library kestrova_NAME of the .cpp files of the DIRS (each
# relative to the root, not recursive), its include root with their .hpp
# files, and links it to the layers and libraries named.
function(kestrova_layer name)
  cmake_parse_arguments(PARSE_ARGV 1 LAYER "" "" "DIRS;DEPENDS;LIBS")
  set(target kestrova_${name})
  set(root ${KESTROVA_LAYER_ROOT}/${name})
  set(sources "")
  set(links "")
  foreach(dir ${LAYER_DIRS})
    file(GLOB dir_sources CONFIGURE_DEPENDS ${KESTROVA_ROOT}/${dir}/*.cpp)
    file(GLOB dir_headers CONFIGURE_DEPENDS RELATIVE ${KESTROVA_ROOT} ${KESTROVA_ROOT}/${dir}/*.hpp)
    list(APPEND sources ${dir_sources})
    file(MAKE_DIRECTORY ${root}/${dir})
    foreach(header ${dir_headers})
      list(APPEND links ${root}/${header})
      if(NOT IS_SYMLINK ${root}/${header})
        file(CREATE_LINK ${KESTROVA_ROOT}/${header} ${root}/${header} SYMBOLIC)
      endif()
    endforeach()
  endforeach()
  # A header that moved or went away leaves no link behind.
  file(GLOB_RECURSE present LIST_DIRECTORIES false ${root}/*.hpp)
  foreach(link ${present})
    if(IS_SYMLINK ${link} AND NOT link IN_LIST links)
      file(REMOVE ${link})
    endif()
  endforeach()

  add_library(${target} STATIC ${sources})
  target_include_directories(${target} PUBLIC ${root})
  foreach(layer ${LAYER_DEPENDS})
    target_link_libraries(${target} PUBLIC kestrova_${layer})
  endforeach()
  target_link_libraries(${target} PUBLIC ${LAYER_LIBS})
  if(KESTROVA_LAYERS)
    list(GET KESTROVA_LAYERS 0 first)
    target_precompile_headers(${target} REUSE_FROM kestrova_${first})
  endif()
  set(KESTROVA_LAYERS ${KESTROVA_LAYERS} ${name} PARENT_SCOPE)
  set(KESTROVA_LAYER_DIRS ${KESTROVA_LAYER_DIRS} ${LAYER_DIRS} PARENT_SCOPE)
endfunction()

# The machinery: the plain pieces every layer uses (errors, context, tasks,
# records, locks, text), then the platform's parts.
kestrova_layer(platform
  DIRS internal/platform internal/platform/sync internal/platform/text
  LIBS Boost::headers Threads::Threads)
# Each thread keeps up to 32 freed Asio blocks of each kind (coroutine frames,
# handlers) instead of 2: a request's chain of coroutine frames is then
# recycled whole, not allocated anew for every request.
target_compile_definitions(kestrova_platform PUBLIC BOOST_ASIO_NO_DEPRECATED
                           BOOST_STACKTRACE_USE_ADDR2LINE BOOST_ASIO_RECYCLING_ALLOCATOR_CACHE_SIZE=32)
target_precompile_headers(kestrova_platform PRIVATE <boost/asio/awaitable.hpp> <expected> <string>
                          <vector> <memory> <functional>)
kestrova_layer(platform_env DIRS internal/platform/env DEPENDS platform)
kestrova_layer(platform_log DIRS internal/platform/log DEPENDS platform)
kestrova_layer(platform_json DIRS internal/platform/json DEPENDS platform LIBS ${KESTROVA_BOOST_JSON})
kestrova_layer(platform_cpu DIRS internal/platform/cpu DEPENDS platform)
kestrova_layer(platform_http DIRS internal/platform/http DEPENDS platform platform_env platform_log)
kestrova_layer(platform_router DIRS internal/platform/router DEPENDS platform_http)
kestrova_layer(platform_net DIRS internal/platform/net DEPENDS platform_http)
kestrova_layer(platform_throttle DIRS internal/platform/throttle DEPENDS platform_net)
kestrova_layer(platform_pg DIRS internal/platform/pg DEPENDS platform platform_env platform_log
               LIBS PkgConfig::LIBPQ)
# Mail out: an SMTP relay through libcurl, or a folder.
kestrova_layer(platform_mail DIRS internal/platform/mail DEPENDS platform LIBS CURL::libcurl)
# The metrics observe the server, the pool, the CPU pool, the throttle and
# the mail sender through their observers.
kestrova_layer(platform_metrics DIRS internal/platform/metrics DEPENDS platform_http platform_pg
               platform_cpu platform_throttle platform_mail)

# Tokens and passwords, over the machinery only.
kestrova_layer(pkg DIRS internal/pkg/jwt internal/pkg/password DEPENDS platform platform_json
               LIBS OpenSSL::Crypto PkgConfig::LIBCRYPT)
kestrova_layer(config DIRS internal/config DEPENDS platform_env platform_pg platform_net
               platform_mail)

# The application, from the store up to the HTTP API.
kestrova_layer(database DIRS internal/database DEPENDS platform_pg platform_json)
kestrova_layer(repository DIRS internal/repository DEPENDS database)
kestrova_layer(service DIRS internal/service DEPENDS repository pkg platform_cpu platform_log
               platform_metrics platform_mail)
kestrova_layer(api
  DIRS internal/api internal/api/handlers internal/api/middleware
  DEPENDS service config platform_router platform_throttle
  LIBS ${CMAKE_DL_LIBS})

# Every directory of internal/ with code belongs to exactly one layer.
file(GLOB_RECURSE all_code CONFIGURE_DEPENDS RELATIVE ${KESTROVA_ROOT}
     ${KESTROVA_ROOT}/internal/*.cpp ${KESTROVA_ROOT}/internal/*.hpp)
foreach(file ${all_code})
  get_filename_component(dir ${file} DIRECTORY)
  if(NOT dir IN_LIST KESTROVA_LAYER_DIRS)
    message(FATAL_ERROR "${file}: ${dir} belongs to no layer (cmake/layers.cmake)")
  endif()
endforeach()
list(LENGTH KESTROVA_LAYER_DIRS dir_count)
list(REMOVE_DUPLICATES KESTROVA_LAYER_DIRS)
list(LENGTH KESTROVA_LAYER_DIRS unique_count)
if(NOT dir_count EQUAL unique_count)
  message(FATAL_ERROR "cmake/layers.cmake names a directory in two layers")
endif()

# The headers the build writes land in the include root of their layer.
add_dependencies(kestrova_database kestrova_statements)
add_dependencies(kestrova_platform_metrics kestrova_build_info)
add_dependencies(kestrova_api kestrova_openapi)

# All of internal/, for the process, the tests, the fuzz targets and the
# benchmarks, which sit above every layer.
add_library(kestrova_core INTERFACE)
foreach(layer ${KESTROVA_LAYERS})
  target_link_libraries(kestrova_core INTERFACE kestrova_${layer})
endforeach()
add_custom_target(kestrova_libraries)
foreach(layer ${KESTROVA_LAYERS})
  add_dependencies(kestrova_libraries kestrova_${layer})
endforeach()
