# The headers the build writes for internal/: the statements of the .sql
# files, the build information and the embedded API document, each into the
# include root of its layer. Included by cmake/layers.cmake.

# The statements live in .sql files; the build turns them into named constants.
file(GLOB QUERY_FILES CONFIGURE_DEPENDS ${KESTROVA_ROOT}/internal/database/queries/*.sql)
set(STATEMENTS_HEADER ${KESTROVA_LAYER_ROOT}/database/internal/database/statements.hpp)
add_executable(embed_statements ${KESTROVA_ROOT}/cmake/embed_statements.cpp)
set_target_properties(embed_statements PROPERTIES CXX_COMPILER_LAUNCHER "")
add_custom_command(
  OUTPUT ${STATEMENTS_HEADER}
  COMMAND ${CMAKE_COMMAND} -E make_directory ${KESTROVA_LAYER_ROOT}/database/internal/database
  COMMAND embed_statements ${STATEMENTS_HEADER} ${QUERY_FILES}
  DEPENDS embed_statements ${QUERY_FILES}
  COMMENT "Embedding SQL statements")
add_custom_target(kestrova_statements DEPENDS ${STATEMENTS_HEADER})

# The version and commit the binary reports (kestrova_build_info).
set(KESTROVA_VERSION "1.0.0" CACHE STRING "The version the binary reports")
set(BUILD_INFO_HEADER ${KESTROVA_LAYER_ROOT}/platform_metrics/internal/build_info.hpp)
add_custom_target(kestrova_build_info
  COMMAND ${CMAKE_COMMAND} -DSOURCE_DIR=${KESTROVA_ROOT} -DOUTPUT=${BUILD_INFO_HEADER}
          -DVERSION=${KESTROVA_VERSION} -P ${KESTROVA_ROOT}/cmake/build_info.cmake
  BYPRODUCTS ${BUILD_INFO_HEADER})

# The API document, served by the operations port.
set(OPENAPI_HEADER ${KESTROVA_LAYER_ROOT}/api/internal/api/openapi_document.hpp)
add_custom_command(
  OUTPUT ${OPENAPI_HEADER}
  COMMAND ${CMAKE_COMMAND} -DINPUT=${KESTROVA_ROOT}/docs/openapi.yaml -DOUTPUT=${OPENAPI_HEADER}
          -DNAME=kOpenAPIDocument -DNAMESPACE=kestrova::api
          -P ${KESTROVA_ROOT}/cmake/embed_document.cmake
  DEPENDS ${KESTROVA_ROOT}/docs/openapi.yaml ${KESTROVA_ROOT}/cmake/embed_document.cmake
  COMMENT "Embedding the API document")
add_custom_target(kestrova_openapi DEPENDS ${OPENAPI_HEADER})
