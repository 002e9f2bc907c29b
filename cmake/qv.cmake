# qv_library(<folder> PUBLIC <deps> PRIVATE <deps>): the library qv_<folder> from every
# source in src/<folder>. PUBLIC lists what the folder's headers include (their users
# need it too), PRIVATE what only its sources include. New files are picked up at the
# next build (CONFIGURE_DEPENDS), so nobody edits this list when a module is added.
function(qv_library folder)
  cmake_parse_arguments(ARG "" "" "PUBLIC;PRIVATE" ${ARGN})
  if(ARG_UNPARSED_ARGUMENTS)
    message(FATAL_ERROR "qv_library(${folder}): put ${ARG_UNPARSED_ARGUMENTS} under PUBLIC or PRIVATE")
  endif()
  file(GLOB sources CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/src/${folder}/*.cpp")
  file(GLOB headers CONFIGURE_DEPENDS "${PROJECT_SOURCE_DIR}/src/${folder}/*.h")
  if(sources)
    add_library(qv_${folder} STATIC ${sources} ${headers})
    target_include_directories(qv_${folder} PUBLIC "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(qv_${folder} PUBLIC ${ARG_PUBLIC} PRIVATE ${ARG_PRIVATE})
  else()
    # No sources yet: only what the headers need reaches the users.
    add_library(qv_${folder} INTERFACE)
    target_include_directories(qv_${folder} INTERFACE "${PROJECT_SOURCE_DIR}/src")
    target_link_libraries(qv_${folder} INTERFACE ${ARG_PUBLIC})
  endif()
endfunction()
