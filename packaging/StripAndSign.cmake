# Run by CPack once the packages' files are staged: strips the three programs and signs the
# agent's staged program folder with scripts/sign-bundle, so that the manifest describes
# exactly the files dpkg will lay down.
set(key "$ENV{QUILLMARCH_RELEASE_SIGNING_KEY}")
if(key STREQUAL "")
  set(key "${CPACK_QUILLMARCH_DEVELOPMENT_KEY}")
endif()

file(GLOB_RECURSE staged LIST_DIRECTORIES false "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*")
set(executables "")
foreach(file IN LISTS staged)
  if(file MATCHES "/${CPACK_QUILLMARCH_AGENT_FOLDER}/quillmarch-agent$")
    list(APPEND executables "${file}")
  endif()
endforeach()
if(NOT executables)
  message(FATAL_ERROR "The staged agent was not found under ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()

function(strip_program program)
  if(CPACK_QUILLMARCH_STRIP)
    execute_process(COMMAND "${CPACK_QUILLMARCH_STRIP}" --strip-unneeded --remove-section=.comment
                            --remove-section=.note "${program}" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "Could not strip ${program}")
    endif()
  endif()
endfunction()

foreach(file IN LISTS staged)
  if(file MATCHES "/bin/quillmarch-(relay|viewer)$")
    strip_program("${file}")
  endif()
endforeach()

foreach(executable IN LISTS executables)
  get_filename_component(folder "${executable}" DIRECTORY)
  strip_program("${executable}")
  if(key STREQUAL "" OR NOT EXISTS "${key}")
    message(STATUS "No release signing key: the agent in ${folder} ships unsigned")
  else()
    execute_process(COMMAND "${CPACK_QUILLMARCH_SIGN_BUNDLE}" "${folder}" "${key}"
                    RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "Could not sign ${folder} with ${key}")
    endif()
  endif()
endforeach()
