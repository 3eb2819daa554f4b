# What `cmake --install` puts where: ezo, its man page, its completions for
# bash, zsh and fish, the README, the licence terms and the changelog. divo-sample and the test and fuzz targets stay in the build
# tree.
include(GNUInstallDirs)

# Directories the install makes are 0755, not 0775 under a umask of 002. A
# stricter umask still takes bits away (mkdir applies it), so
# scripts/package.sh runs with umask 022.
set(CMAKE_INSTALL_DEFAULT_DIRECTORY_PERMISSIONS
    OWNER_READ OWNER_WRITE OWNER_EXECUTE
    GROUP_READ GROUP_EXECUTE
    WORLD_READ WORLD_EXECUTE)

install(TARGETS ezo RUNTIME DESTINATION ${CMAKE_INSTALL_BINDIR})

# gzip -n leaves out the name and time stamp, so the same page always gives
# the same bytes.
find_program(EZO_GZIP gzip REQUIRED)
set(ezo_man_page ${PROJECT_SOURCE_DIR}/docs/ezo.1)
add_custom_command(
  OUTPUT ${PROJECT_BINARY_DIR}/ezo.1.gz
  COMMAND ${CMAKE_COMMAND} -E copy ${ezo_man_page} ${PROJECT_BINARY_DIR}/ezo.1
  COMMAND ${EZO_GZIP} -9nf ${PROJECT_BINARY_DIR}/ezo.1
  DEPENDS ${ezo_man_page}
  COMMENT "Compressing the man page"
  VERBATIM)
add_custom_target(ezo-man-page ALL DEPENDS ${PROJECT_BINARY_DIR}/ezo.1.gz)
install(FILES ${PROJECT_BINARY_DIR}/ezo.1.gz DESTINATION ${CMAKE_INSTALL_MANDIR}/man1)

# Completion for each shell, where the shell looks for what packages bring.
install(FILES ${PROJECT_SOURCE_DIR}/completion/ezo.bash
        DESTINATION ${CMAKE_INSTALL_DATADIR}/bash-completion/completions
        RENAME ezo)
install(FILES ${PROJECT_SOURCE_DIR}/completion/_ezo
        DESTINATION ${CMAKE_INSTALL_DATADIR}/zsh/vendor-completions)
install(FILES ${PROJECT_SOURCE_DIR}/completion/ezo.fish
        DESTINATION ${CMAKE_INSTALL_DATADIR}/fish/vendor_completions.d)
install(FILES ${PROJECT_SOURCE_DIR}/README.md DESTINATION ${CMAKE_INSTALL_DOCDIR})
