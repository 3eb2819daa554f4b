# SPDX-License-Identifier: Apache-2.0
# What `cmake --install` puts where: ezo, its man page, its completions for
# bash, zsh and fish, the README and the licence. divo-sample and the test and fuzz
# targets stay in the build tree.
include(GNUInstallDirs)

# Directories the install makes are 0755, not 0775 under a umask of 002.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)

install(TARGETS ezo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
install(FILES ${PROJECT_SOURCE_DIR}/docs/ezo.1 DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# Completion for each shell, where the shell looks under the prefix: bash's
# and fish's directories for what packages bring are the same under /usr and
# /usr/local; Debian's zsh reads packages' completions from
# /usr/share/zsh/vendor-completions, the local system's from
# /usr/local/share/zsh/site-functions.
if(CMAKE_INSTALL_PREFIX STREQUAL "/usr")
  set(ezo_zsh_completions ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
else()
  set(ezo_zsh_completions ${CMAKE_INSTALL_DATADIR}/zsh/site-functions)
endif()
install(FILES ${PROJECT_SOURCE_DIR}/completion/ezo.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME ezo)
install(FILES ${PROJECT_SOURCE_DIR}/completion/_ezo DESTINATION ${ezo_zsh_completions})
install(FILES ${PROJECT_SOURCE_DIR}/completion/ezo.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
install(FILES ${PROJECT_SOURCE_DIR}/README.md ${PROJECT_SOURCE_DIR}/LICENSE DESTINATION ${CMAKE_INSTALL_DOCDIR})
