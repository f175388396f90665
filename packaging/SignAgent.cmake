# Run by CPack once the packages' files are staged: strips the agent's executable and signs the
# staged program folder with scripts/sign-bundle, so that the manifest describes exactly the
# files dpkg will lay down.
set(key "$ENV{QUILLMARCH_RELEASE_SIGNING_KEY}")
if(key STREQUAL "")
  set(key "${CPACK_QUILLMARCH_DEVELOPMENT_KEY}")
endif()

file(GLOB_RECURSE executables LIST_DIRECTORIES false
     "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/*/${CPACK_QUILLMARCH_AGENT_FOLDER}/quillmarch-agent")
if(NOT executables)
  file(GLOB_RECURSE executables LIST_DIRECTORIES false
       "${CPACK_TEMPORARY_INSTALL_DIRECTORY}/${CPACK_QUILLMARCH_AGENT_FOLDER}/quillmarch-agent")
endif()
if(NOT executables)
  message(FATAL_ERROR "The staged agent was not found under ${CPACK_TEMPORARY_INSTALL_DIRECTORY}")
endif()

foreach(executable IN LISTS executables)
  get_filename_component(folder "${executable}" DIRECTORY)
  if(CPACK_QUILLMARCH_STRIP)
    execute_process(COMMAND "${CPACK_QUILLMARCH_STRIP}" --strip-unneeded --remove-section=.comment
                            --remove-section=.note "${executable}" RESULT_VARIABLE status)
    if(NOT status EQUAL 0)
      message(FATAL_ERROR "Could not strip ${executable}")
    endif()
  endif()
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
