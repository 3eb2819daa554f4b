# SPDX-License-Identifier: Apache-2.0
# What `cmake --install` puts where: ezo, its man page, its completions for
# bash, zsh and fish, the README, the licence terms (packaging/copyright)
# and the changelog. divo-sample and the test and fuzz targets stay in the
# build tree.
include(GNUInstallDirs)

# Directories the install makes are 0755, not 0775 under a umask of 002. A
# stricter umask still takes bits away (mkdir applies it), so
# scripts/package.sh runs with umask 022.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)

install(TARGETS ezo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})
# A stripped install (cmake --install --strip, and the packages) also drops
# the .comment and .note sections, as Debian's dh_strip does: they name the
# compilers and nothing reads them.
install(CODE "
  if(CMAKE_INSTALL_DO_STRIP)
    execute_process(
      COMMAND \"${CMAKE_STRIP}\" --remove-section=.comment --remove-section=.note
              \"\$ENV{DESTDIR}\${CMAKE_INSTALL_PREFIX}/${CMAKE_INSTALL_BINDIR}/ezo\"
      COMMAND_ERROR_IS_FATAL ANY)
  endif()")

# The man page and the changelog are installed gzip-compressed. gzip -n
# leaves out the name and time stamp, so the same file always gives the same
# bytes.
find_program(EZO_GZIP gzip REQUIRED)
function(ezo_compressed target source name)
  add_custom_command(
    OUTPUT ${PROJECT_BINARY_DIR}/${name}.gz
    COMMAND ${CMAKE_COMMAND} -E copy ${source} ${PROJECT_BINARY_DIR}/${name}
    COMMAND ${EZO_GZIP} -9nf ${PROJECT_BINARY_DIR}/${name}
    DEPENDS ${source}
    COMMENT "Compressing ${name}"
    VERBATIM)
  add_custom_target(${target} ALL DEPENDS ${PROJECT_BINARY_DIR}/${name}.gz)
endfunction()
ezo_compressed(ezo-man-page ${PROJECT_SOURCE_DIR}/docs/ezo.1 ezo.1)
ezo_compressed(ezo-changelog ${PROJECT_SOURCE_DIR}/packaging/changelog changelog)
install(FILES ${PROJECT_BINARY_DIR}/ezo.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# Completion for each shell, where the shell looks for what packages bring.
install(FILES ${PROJECT_SOURCE_DIR}/completion/ezo.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME ezo)
install(FILES ${PROJECT_SOURCE_DIR}/completion/_ezo
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES ${PROJECT_SOURCE_DIR}/completion/ezo.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
install(FILES ${PROJECT_SOURCE_DIR}/README.md
              ${PROJECT_SOURCE_DIR}/packaging/copyright
              ${PROJECT_BINARY_DIR}/changelog.gz
        DESTINATION ${CMAKE_INSTALL_DOCDIR})
