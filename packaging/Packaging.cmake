# Debian packages of the agent, the relay and the viewer (scripts/package builds them):
#   quillmarch-agent   the program in /usr/lib/quillmarch-agent/, its menu entry and icon, the
#                      polkit actions of its administrator-run modes, its units (not enabled)
#   quillmarch-relay   /usr/bin/quillmarch-relay, its hardened service and its settings, the
#                      helpers' web page in /usr/share/quillmarch-relay/web/
#   quillmarch-viewer  /usr/bin/quillmarch-viewer
# One CPack component per package; dpkg-shlibdeps works out the libraries each one needs.

# The agent's executable target. The packaged program folder takes only its file, renamed, so
# the target's own name and output folder do not matter here.
set(QUILLMARCH_PACKAGE_AGENT_TARGET quillmarch-agent)

set(QUILLMARCH_PACKAGE_MAINTAINER "Quillmarch Agent developers <packages@quillmarch.net>"
    CACHE STRING "Maintainer field of the Debian packages")
set(QUILLMARCH_PACKAGE_RELEASE 1 CACHE STRING "Debian revision of the packages")

set(packaging_source "${CMAKE_CURRENT_SOURCE_DIR}/packaging")
set(packaging_binary "${CMAKE_CURRENT_BINARY_DIR}/packaging")
set(agent_folder lib/quillmarch-agent)

# `cmake --install` and cpack build only what they install (scripts/package builds the three
# programs first) instead of every test and benchmark of the tree.
set(CMAKE_SKIP_INSTALL_ALL_DEPENDENCY ON)

# Files made at configure time: the agent's version file, and per package the changelog and
# the man pages, compressed without a timestamp so the packages come out the same each time.
file(MAKE_DIRECTORY "${packaging_binary}")
file(WRITE "${packaging_binary}/version" "${PROJECT_VERSION}\n")
string(TIMESTAMP packaging_date "%a, %d %b %Y %H:%M:%S +0000" UTC)

function(quillmarch_gzip source target)
  execute_process(COMMAND gzip -9n -c "${source}" OUTPUT_FILE "${target}"
                  RESULT_VARIABLE status)
  if(NOT status EQUAL 0)
    message(FATAL_ERROR "Could not compress ${source}")
  endif()
endfunction()

# The files every package carries in /usr/share/doc/<package>/.
function(quillmarch_package_docs component package)
  set(folder "${packaging_binary}/doc/${package}")
  file(MAKE_DIRECTORY "${folder}")
  file(WRITE "${folder}/changelog.Debian"
       "${package} (${PROJECT_VERSION}-${QUILLMARCH_PACKAGE_RELEASE}) unstable; urgency=medium\n\n"
       "  * Package built from the Quillmarch Agent tree.\n\n"
       " -- ${QUILLMARCH_PACKAGE_MAINTAINER}  ${packaging_date}\n")
  quillmarch_gzip("${folder}/changelog.Debian" "${folder}/changelog.Debian.gz")
  install(FILES "${packaging_source}/copyright" "${folder}/changelog.Debian.gz"
          DESTINATION share/doc/${package} PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ
          WORLD_READ COMPONENT ${component})
endfunction()

function(quillmarch_man_page component page)
  get_filename_component(name "${page}" NAME)
  quillmarch_gzip("${packaging_source}/${page}" "${packaging_binary}/${name}.gz")
  install(FILES "${packaging_binary}/${name}.gz" DESTINATION share/man/man1
          PERMISSIONS OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ COMPONENT ${component})
endfunction()

set(readable OWNER_READ OWNER_WRITE GROUP_READ WORLD_READ)
set(runnable OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE WORLD_READ
             WORLD_EXECUTE)

# ---- quillmarch-agent ----------------------------------------------------------------------
install(PROGRAMS "$<TARGET_FILE:${QUILLMARCH_PACKAGE_AGENT_TARGET}>" DESTINATION ${agent_folder}
        RENAME quillmarch-agent PERMISSIONS ${runnable} COMPONENT agent)
install(FILES "${packaging_binary}/version" DESTINATION ${agent_folder} PERMISSIONS ${readable}
        COMPONENT agent)
file(MAKE_DIRECTORY "${packaging_binary}/bin")
file(CREATE_LINK ../lib/quillmarch-agent/quillmarch-agent
     "${packaging_binary}/bin/quillmarch-agent" SYMBOLIC)
install(FILES "${packaging_binary}/bin/quillmarch-agent" DESTINATION bin COMPONENT agent)
install(FILES "${packaging_source}/agent/net.quillmarch.Agent.desktop"
        DESTINATION share/applications PERMISSIONS ${readable} COMPONENT agent)
install(FILES "${packaging_source}/agent/net.quillmarch.Agent.svg"
        DESTINATION share/icons/hicolor/scalable/apps PERMISSIONS ${readable} COMPONENT agent)
install(FILES "${packaging_source}/agent/net.quillmarch.agent.policy"
        DESTINATION share/polkit-1/actions PERMISSIONS ${readable} COMPONENT agent)
install(FILES "${packaging_source}/agent/net.quillmarch.agent.service"
        DESTINATION lib/systemd/system PERMISSIONS ${readable} COMPONENT agent)
install(FILES "${packaging_source}/agent/net.quillmarch.agent.screen.service"
        DESTINATION lib/systemd/user PERMISSIONS ${readable} COMPONENT agent)
quillmarch_man_page(agent agent/quillmarch-agent.1)
quillmarch_package_docs(agent quillmarch-agent)

# ---- quillmarch-relay ----------------------------------------------------------------------
install(TARGETS quillmarch-relay RUNTIME DESTINATION bin COMPONENT relay)
install(FILES "${packaging_source}/relay/quillmarch-relay.service"
        DESTINATION lib/systemd/system PERMISSIONS ${readable} COMPONENT relay)
install(FILES "${packaging_source}/relay/relay.conf" DESTINATION /etc/quillmarch-relay
        PERMISSIONS ${readable} COMPONENT relay)
# The accounts (device tokens) and a TLS key go in private/, which only root reads.
install(DIRECTORY DESTINATION /etc/quillmarch-relay/private
        DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE COMPONENT relay)
install(FILES "${packaging_source}/relay/accounts.json" DESTINATION /etc/quillmarch-relay/private
        PERMISSIONS OWNER_READ OWNER_WRITE COMPONENT relay)
install(FILES "${packaging_source}/relay/accounts.json.example"
        DESTINATION share/doc/quillmarch-relay/examples PERMISSIONS ${readable} COMPONENT relay)
# The helpers' web page, served by the relay at "/": the page's own files only, never its tests
# or their tools.
if(EXISTS "${PROJECT_SOURCE_DIR}/web")
  install(DIRECTORY "${PROJECT_SOURCE_DIR}/web/" DESTINATION share/quillmarch-relay/web
          COMPONENT relay FILE_PERMISSIONS ${readable}
          DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ GROUP_EXECUTE
                                WORLD_READ WORLD_EXECUTE
          FILES_MATCHING PATTERN "*.html" PATTERN "*.js" PATTERN "*.mjs" PATTERN "*.css"
          PATTERN "*.svg" PATTERN "*.png"
          PATTERN "test" EXCLUDE PATTERN "e2e" EXCLUDE PATTERN "node_modules" EXCLUDE)
endif()
quillmarch_man_page(relay relay/quillmarch-relay.1)
quillmarch_package_docs(relay quillmarch-relay)

# ---- quillmarch-viewer ---------------------------------------------------------------------
install(TARGETS quillmarch-viewer RUNTIME DESTINATION bin COMPONENT viewer)
quillmarch_man_page(viewer viewer/quillmarch-viewer.1)
quillmarch_package_docs(viewer quillmarch-viewer)

# ---- CPack ---------------------------------------------------------------------------------
set(CPACK_GENERATOR DEB)
set(CPACK_PACKAGE_NAME quillmarch)
set(CPACK_PACKAGE_VENDOR Quillmarch)
set(CPACK_PACKAGE_VERSION "${PROJECT_VERSION}")
set(CPACK_PACKAGING_INSTALL_PREFIX /usr)
set(CPACK_COMPONENTS_ALL agent relay viewer)
set(CPACK_DEB_COMPONENT_INSTALL ON)
set(CPACK_STRIP_FILES ON)
set(CPACK_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS OWNER_READ OWNER_WRITE OWNER_EXECUTE GROUP_READ
    GROUP_EXECUTE WORLD_READ WORLD_EXECUTE)
set(CPACK_PACKAGE_CONTACT "${QUILLMARCH_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_MAINTAINER "${QUILLMARCH_PACKAGE_MAINTAINER}")
set(CPACK_DEBIAN_PACKAGE_RELEASE "${QUILLMARCH_PACKAGE_RELEASE}")
set(CPACK_DEBIAN_FILE_NAME DEB-DEFAULT)
set(CPACK_DEBIAN_PACKAGE_SECTION net)
set(CPACK_DEBIAN_PACKAGE_PRIORITY optional)
set(CPACK_DEBIAN_PACKAGE_SHLIBDEPS ON)
set(CPACK_DEBIAN_PACKAGE_CONTROL_STRICT_PERMISSION ON)

set(CPACK_DEBIAN_AGENT_PACKAGE_NAME quillmarch-agent)
# The Qt platform plugin for X11 is loaded at run time, so shlibdeps cannot see it; pkexec asks
# for the administrator's password for unattended access.
set(CPACK_DEBIAN_AGENT_PACKAGE_DEPENDS "qt6-qpa-plugins, pkexec")
set(CPACK_DEBIAN_AGENT_PACKAGE_RECOMMENDS systemd)
set(CPACK_DEBIAN_AGENT_PACKAGE_CONTROL_EXTRA
    "${packaging_source}/agent/postinst;${packaging_source}/agent/postrm")
set(CPACK_DEBIAN_AGENT_DESCRIPTION
    "screen sharing for remote support, with consent
The person who needs help types the 9-digit code their helper gives them (or
opens the helper's link); after they compare a security-check number and
allow it, the helper sees and controls this desktop through an end-to-end
encrypted channel over a Quillmarch relay. A red bar shows while the screen
is shared. Optional unattended access, installed with an administrator's
password, lets one chosen helper reach the computer later.")

set(CPACK_DEBIAN_RELAY_PACKAGE_NAME quillmarch-relay)
set(CPACK_DEBIAN_RELAY_PACKAGE_RECOMMENDS systemd)
set(CPACK_DEBIAN_RELAY_PACKAGE_CONTROL_EXTRA
    "${packaging_source}/relay/conffiles;${packaging_source}/relay/postinst;${packaging_source}/relay/prerm;${packaging_source}/relay/postrm")
set(CPACK_DEBIAN_RELAY_DESCRIPTION
    "relay between Quillmarch agents and viewers
Pairs each agent that was invited with the helper's viewer, and each
computer with unattended access with its owner's viewer, over WebSocket, and
passes their end-to-end encrypted frames along unread. Ships a hardened
systemd service, not enabled until it is configured.")

set(CPACK_DEBIAN_VIEWER_PACKAGE_NAME quillmarch-viewer)
set(CPACK_DEBIAN_VIEWER_DESCRIPTION
    "command-line viewer for Quillmarch remote support
Makes invites on a Quillmarch relay, shows the security-check number to
compare, and serves the shared screen to a local VNC viewer; also reaches
computers with unattended access.")

# Symbols are bound at start-up, so the relocation tables can be read-only the whole run.
foreach(program ${QUILLMARCH_PACKAGE_AGENT_TARGET} quillmarch-relay quillmarch-viewer)
  target_link_options(${program} PRIVATE LINKER:-z,now)
endforeach()

# After the files are staged and before they are packed, the programs are stripped (CMake's own
# stripping leaves the compiler's notes in) and the agent's program folder is signed, so that the window's update and the upgrade of unattended access accept
# it. The key is the one in QUILLMARCH_RELEASE_SIGNING_KEY when scripts/package runs, else this
# build's development key; a build with neither ships the program unsigned.
find_program(QUILLMARCH_STRIP_PROGRAM NAMES strip)
set(CPACK_QUILLMARCH_STRIP "${QUILLMARCH_STRIP_PROGRAM}")
set(CPACK_QUILLMARCH_SIGN_BUNDLE "${CMAKE_CURRENT_SOURCE_DIR}/scripts/sign-bundle")
set(CPACK_QUILLMARCH_DEVELOPMENT_KEY "${QUILLMARCH_DEVELOPMENT_RELEASE_KEY}")
set(CPACK_QUILLMARCH_AGENT_FOLDER "${agent_folder}")
set(CPACK_PRE_BUILD_SCRIPTS "${packaging_source}/StripAndSign.cmake")

include(CPack)
